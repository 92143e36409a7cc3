// SPDX-License-Identifier: MIT
#include "serve.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include "os.h"
#include "serve_console.h"
#include "serve_gate.h"
#include "serve_http.h"
#include "serve_httplib.h"
#include "serve_tap.h"

namespace zqtool {

namespace {

// Runs the serve subcommand: parsed options become a listening socket, a list of accepted Host
// names and a token, and then worker threads. The address, rate, device port, tap and bind are
// checked before the first thread starts, so a failure there can simply be thrown. One thread
// polls the devices for the plots and another serves HTTP; both work on the console and hub that
// live on cmd_serve's stack. The calling thread prints the URLs, waits for an interrupt, then
// tells the workers to stop and joins them before those objects are destroyed.
struct ServeArgs {
  std::string listen = "127.0.0.1:8080";
  bool read_only = false;
  double rate = 50;
  std::string tap;                      // a listening port whose traffic the trace shows
  // The option's range starts at 1, so 0 can only mean that --tap-baud was not given.
  int tap_baud = 0;                     // 0: the port's speed
  std::vector<std::string> allow_hosts; // more names the page may be opened at
};

struct Listen {
  std::string host;
  int port;
};

// "HOST:PORT" or "[V6]:PORT".
Listen parse_listen(const std::string &text) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and 8080, and the brackets are then stripped to "::1".
  const auto colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto port =
      colon == std::string::npos ? std::nullopt : parse_number(text.substr(colon + 1), 0, 65535);
  // Text without a colon and text such as ":8080" both end here with an empty host; there is no
  // default for either half.
  if (host.empty() || !port)
    throw ToolError(kExitUsage, fmt::format("--listen {}: give HOST:PORT, e.g. 127.0.0.1:8080 "
                                            "(port 0 takes a free one)",
                                            text));
  return {host, static_cast<int>(*port)};
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool wildcard(const std::string &host) {
  return host == "0.0.0.0" || host == "::";
}

// The machine's own interface addresses, as found now: IPv4 ones, and the
// IPv6 ones (not link-local, which need a zone) when `v6`.
std::vector<std::string> own_addresses(bool v6) {
  // On failure the list is empty rather than an error, so serving goes on with the other names.
  std::vector<std::string> found;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return found;
  for (const ifaddrs *i = list; i; i = i->ifa_next) {
    // An interface may have no address at all (a null ifa_addr), so this test must come before the
    // family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
      continue;
    const int family = i->ifa_addr->sa_family;
    char text[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, text,
                sizeof text);
    else if (family == AF_INET6 && v6) {
      const auto *a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr))
        continue;
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    // The text stays empty for other address families, and for IPv6 when `v6` is false. An address
    // carried by two interfaces is listed once.
    if (*text && std::find(found.begin(), found.end(), text) == found.end())
      found.emplace_back(text);
  }
  freeifaddrs(list);
  return found;
}

std::string own_host_name() {
  char name[256] = "";
  // One byte is held back because gethostname need not terminate a name it cuts off; the zeroed
  // buffer then still ends in a null.
  if (gethostname(name, sizeof name - 1) != 0)
    return "";
  return lower(name);
}

// Puts an IPv6 address back in brackets, as a URL needs to tell its colons from the port's: "::1"
// becomes "[::1]", while "robot.lab" stays as it is.
std::string url_host(const std::string &host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Four 32-bit draws make 128 bits, written as 32 hex digits. The zero padding keeps the length
// fixed: a draw of 0x1F adds "0000001f".
std::string random_token() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 4; ++i)
    token += fmt::format("{:08x}", rd());
  return token;
}

int cmd_serve(Context &ctx, const ServeArgs &args) {
  const Listen listen = parse_listen(args.listen);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // Console::poll divides by the rate, so 0 must not get through.
  if (!(args.rate > 0 && args.rate <= 1000))
    throw ToolError(kExitUsage, "--rate must be above 0 and at most 1000 Hz");
  serve::Hub hub;
  // Declared after the hub it publishes to, and so destroyed before it.
  serve::Console console(open_port(ctx.settings), ctx.settings, ctx.map, hub, args.rate);
  // A map given by the user applies to each device; only without one are maps chosen by model
  // number.
  if (!ctx.maps.given())
    console.use_models(ModelMaps::load(user_models_dir()));
  // The names the page may be opened at: the listen address, localhost,
  // the machine's own name, and on every interface (0.0.0.0, ::) its own
  // addresses; and the names given. Any other Host is refused, so a page
  // of another site whose name is made to lead here reaches nothing.
  std::vector<std::string> urls_at; // where the page opens, the first printed first
  const std::string name = own_host_name();
  if (wildcard(listen.host)) {
    if (!name.empty())
      urls_at.push_back(name);
    for (const std::string &a : own_addresses(listen.host == "::"))
      urls_at.push_back(a);
  } else
    urls_at.push_back(lower(listen.host));
  for (const std::string &h : args.allow_hosts)
    urls_at.push_back(lower(h));
  serve::Guard guard{random_token(), {}, args.read_only};
  guard.hosts = urls_at;
  // Added to the accepted hosts only, not to the printed URLs. A name may appear twice in the
  // list, and the machine's name is empty when it could not be read.
  for (const std::string &h : {lower(listen.host), std::string("localhost"), name})
    if (!h.empty())
      guard.hosts.push_back(h);
  serve::Tap tap;
  if (!args.tap.empty()) {
    const int baud = args.tap_baud > 0 ? args.tap_baud : ctx.settings.baud;
    os::clear_last_error();
    if (!tap.open(args.tap, baud)) {
      auto why = os::open_failure(args.tap, baud);
      throw ToolError(kExitPort, fmt::format("cannot open the tap {}: {}", args.tap, why.reason),
                      why.reason, std::move(why.hint));
    }
    // Set before any worker thread runs, because Console::trace looks at the tap's name without
    // taking a lock.
    console.trace_from_tap(args.tap);
  }

  serve::Handlers server;
  serve::install_routes(server, console, hub, guard);
  serve::Gate gate(server, guard);
  // With port 0 the system picks a free port, so the URLs below must use this result and not
  // listen.port. Binding before the threads start also matters for the throw: destroying a
  // std::thread that is still joinable ends the program.
  const int port = gate.bind(listen.host, listen.port);
  if (port <= 0)
    throw ToolError(kExitFailed, fmt::format("cannot listen on {}", args.listen),
                    "the address is in use or not this machine's");

  // The workers leave Ctrl-C and SIGTERM to this thread, which stops them.
  os::catch_interrupts();
  // A new thread inherits the signal mask of the one that creates it. Both signals are blocked
  // while the workers are started and the old mask is put back afterwards, so delivery falls to
  // this thread.
  sigset_t signals, old;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, &old);
  std::atomic<bool> stop{false};
  std::thread poller([&] { console.poll(stop); });
  if (!args.tap.empty())
    tap.start(console.map(), hub, console.started());
  std::thread http([&] { gate.run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // Every URL that opens the page, one a line, the first as before.
  std::vector<std::string> urls;
  for (const std::string &h : urls_at) {
    std::string url = fmt::format("http://{}:{}/?token={}", url_host(h), port, guard.token);
    // An --allow-host that repeats the listen address or the machine's name would give the same
    // URL again.
    if (std::find(urls.begin(), urls.end(), url) == urls.end())
      urls.push_back(std::move(url));
  }
  for (const std::string &url : urls)
    fmt::print("{}\n", url);
  // Standard output is fully buffered when it is a pipe, so a program waiting for the URL would
  // see nothing while the server runs.
  std::fflush(stdout);
  if (!ctx.settings.quiet)
    fmt::print(stderr, "zqtool: serving {} at {} bit/s; Ctrl-C stops\n", ctx.settings.port,
               ctx.settings.baud);
  ctx.out["url"] = urls.front();
  ctx.out["urls"] = urls;

  // Ctrl-C and SIGTERM wait here (blocked in every thread but this one).
  while (!os::interrupted())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The stop requests come before the joins, as neither worker returns by itself. Both hold
  // references to locals of this function, so returning without the joins would leave them using
  // destroyed objects.
  stop = true;
  hub.close();
  gate.stop();
  http.join();
  poller.join();
  return kExitOk;
}

} // namespace

void add_serve_command(CLI::App &app, Context &ctx, std::function<int()> &run) {
  // Shared ownership, because the options write into these fields during parsing and the command
  // reads them later, after this function has returned. The lambdas below keep the object alive.
  auto args = std::make_shared<ServeArgs>();
  auto *cmd = app.add_subcommand("serve", "Serve the console: a page with the devices, their "
                                          "registers, live plots and a packet trace");
  cmd->add_option("--listen", args->listen,
                  "HOST:PORT to listen on [127.0.0.1:8080]; port 0\ntakes a free one")
      ->type_name("ADDR");
  cmd->add_flag("--read-only", args->read_only, "Refuse every write to a device");
  cmd->add_option("--rate", args->rate, "Plot samples per second at most [50]")->type_name("HZ");
  auto *tap = cmd->add_option("--tap", args->tap,
                              "A listening port (a simulator's tap, a listener on\n"
                              "the bus): the trace shows all it hears")
                  ->type_name("PORT");
  cmd->add_option("--tap-baud", args->tap_baud, "The tap's line speed [--baud]")
      ->type_name("N")
      ->check(CLI::Range(1, 100000000).description(""))
      ->needs(tap);
  cmd->add_option("--allow-host", args->allow_hosts,
                  "Another name the page may be opened at (the machine's\n"
                  "own addresses and name are taken already); repeatable")
      ->type_name("NAME")
      ->allow_extra_args(false);
  cmd->set_version_flag("--version", "zqtool " ZQTOOL_VERSION);
  cmd->footer("Prints the console's URLs, with a random token, one a line, when ready;\n"
              "requests without the token, with a Host other than the listen address,\n"
              "localhost, the machine's name or (listening on 0.0.0.0 or ::) its own\n"
              "addresses, or one given with --allow-host, and writes from another\n"
              "origin are refused. Ctrl-C stops it.\n\n"
              "On a remote machine keep the default loopback address and tunnel:\n"
              "  ssh -L 8080:127.0.0.1:8080 robot   then open the URL on this side.\n\n"
              "Examples:\n  zqtool --port /dev/ttyUSB0 serve\n"
              "  zqtool serve --listen 127.0.0.1:0 --read-only\n"
              "  zqtool serve --listen 0.0.0.0:8080 --allow-host robot.lab   (served to the LAN)\n"
              "  zqtool --port /dev/pts/7 serve --tap /dev/pts/8   (a simulator's bus and tap)\n\n"
              "Global options (--port, --baud, --offset, --map, --json, --quiet) go before\n"
              "or after the subcommand; exit statuses: zqtool --help.");
  // Parsing only stores the work in `run`; the caller starts it once parsing is done. `ctx` is
  // captured by reference and must outlive that call.
  cmd->callback([&ctx, &run, args] { run = [&ctx, args] { return cmd_serve(ctx, *args); }; });
}

} // namespace zqtool
