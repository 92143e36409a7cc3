// SPDX-License-Identifier: MIT
#include "serve.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>

#include "os.h"
#include "serve_console.h"
#include "serve_http.h"
#include "serve_httplib.h"
#include "serve_tap.h"

namespace zqtool {

namespace {

// Adds the serve subcommand and runs it: it opens the device port and an optional tap, binds the
// HTTP server, prints the URL with its token and then waits for an interrupt. Parsing only stores
// the command in the caller's run function. A poller thread drives the console and another runs
// the server, while the main thread sleeps until the interrupt flag is raised. They share the hub,
// the console and an atomic stop flag, all locals of cmd_serve(), so both threads are joined
// before it returns.
struct ServeArgs {
  std::string listen = "127.0.0.1:8080";
  bool read_only = false;
  double rate = 50;
  std::string tap;  // a listening port whose traffic the trace shows
  int tap_baud = 0; // 0: the port's speed
};

// The host is held without the brackets of a V6 address; port 0 asks for a free port.
struct Listen {
  std::string host;
  int port;
};

// "HOST:PORT" or "[V6]:PORT".
Listen parse_listen(const std::string &text) {
  // The last colon separates the port, since a V6 host has colons of its own. Without a colon the
  // host stays empty and the text is refused.
  const auto colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto port =
      colon == std::string::npos ? std::nullopt : parse_number(text.substr(colon + 1), 0, 65535);
  if (host.empty() || !port)
    throw ToolError(kExitUsage, fmt::format("--listen {}: give HOST:PORT, e.g. 127.0.0.1:8080 "
                                            "(port 0 takes a free one)",
                                            text));
  return {host, static_cast<int>(*port)};
}

std::string random_token() {
  std::random_device rd;
  std::string token;
  // Four 32-bit values, each padded to eight digits, so the token is always 32 hex digits long;
  // 0x1f contributes "0000001f".
  for (int i = 0; i < 4; ++i)
    token += fmt::format("{:08x}", rd());
  return token;
}

int cmd_serve(Context &ctx, const ServeArgs &args) {
  const Listen listen = parse_listen(args.listen);
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(args.rate > 0 && args.rate <= 1000))
    throw ToolError(kExitUsage, "--rate must be above 0 and at most 1000 Hz");
  // Declared before the console, the tap and the server, which are all handed it, so it is
  // destroyed after them.
  serve::Hub hub;
  serve::Console console(open_port(ctx.settings), ctx.settings, ctx.map, hub, args.rate);
  serve::Guard guard{random_token(), {listen.host, "localhost"}, args.read_only};
  serve::Tap tap;
  if (!args.tap.empty()) {
    const int baud = args.tap_baud > 0 ? args.tap_baud : ctx.settings.baud;
    // open_failure() reads the system's last error, so one left by an earlier call must not be
    // taken for the tap's.
    os::clear_last_error();
    if (!tap.open(args.tap, baud)) {
      auto why = os::open_failure(args.tap, baud);
      throw ToolError(kExitPort, fmt::format("cannot open the tap {}: {}", args.tap, why.reason),
                      why.reason, std::move(why.hint));
    }
    console.trace_from_tap(args.tap);
  }

  httplib::Server server;
  serve::install_routes(server, console, hub, guard);
  // Both ways of binding give -1 on failure, so one test covers them. Binding comes before any
  // thread starts: a throw past a running, unjoined std::thread would end the process.
  const int port = listen.port == 0
                       ? server.bind_to_any_port(listen.host)
                       : (server.bind_to_port(listen.host, listen.port) ? listen.port : -1);
  if (port <= 0)
    throw ToolError(kExitFailed, fmt::format("cannot listen on {}", args.listen),
                    "the address is in use or not this machine's");

  // The workers leave Ctrl-C and SIGTERM to this thread, which stops them.
  os::catch_interrupts();
  // A new thread inherits the signal mask of its creator, so the signals are blocked before the
  // threads are made and unblocked in this one afterwards.
  sigset_t signals, old;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, &old);
  std::atomic<bool> stop{false};
  std::thread poller([&] { console.poll(stop); });
  if (!args.tap.empty())
    tap.start(console.map(), hub, console.started());
  // listen_after_bind() blocks until the server is stopped, hence a thread of its own.
  std::thread http([&] { server.listen_after_bind(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // parse_listen() took the brackets off, and a URL needs them to tell a V6 host from the port.
  const bool v6 = listen.host.find(':') != std::string::npos;
  const std::string url = fmt::format(
      "http://{}:{}/?token={}", v6 ? "[" + listen.host + "]" : listen.host, port, guard.token);
  fmt::print("{}\n", url);
  // Into a pipe stdout is fully buffered, and a program waiting for the URL would not see it while
  // the server runs.
  std::fflush(stdout);
  if (!ctx.settings.quiet)
    fmt::print(stderr, "zqtool: serving {} at {} bit/s; Ctrl-C stops\n", ctx.settings.port,
               ctx.settings.baud);
  ctx.out["url"] = url;

  while (!os::interrupted())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both loops must be told to end before the joins, which would otherwise wait forever. The hub
  // is closed ahead of the server because each open page holds a connection for its events.
  stop = true;
  hub.close();
  server.stop();
  http.join();
  poller.join();
  return kExitOk;
}

} // namespace

void add_serve_command(CLI::App &app, Context &ctx, std::function<int()> &run) {
  // The options write into this object when the command line is parsed, after this function has
  // returned, so the callback shares its ownership.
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
  // The range starts at 1, so a speed of 0 can only mean that the option was not given.
  cmd->add_option("--tap-baud", args->tap_baud, "The tap's line speed [--baud]")
      ->type_name("N")
      ->check(CLI::Range(1, 100000000).description(""))
      ->needs(tap);
  cmd->set_version_flag("--version", "zqtool " ZQTOOL_VERSION);
  cmd->footer("Prints the console's URL, with a random token, on a line of its own when ready;\n"
              "requests without the token, with a Host other than the listen address or\n"
              "localhost, or writes from another origin are refused. Ctrl-C stops it.\n\n"
              "On a remote machine keep the default loopback address and tunnel:\n"
              "  ssh -L 8080:127.0.0.1:8080 robot   then open the URL on this side.\n\n"
              "Examples:\n  zqtool --port /dev/ttyUSB0 serve\n"
              "  zqtool serve --listen 127.0.0.1:0 --read-only\n"
              "  zqtool --port /dev/pts/7 serve --tap /dev/pts/8   (a simulator's bus and tap)\n\n"
              "Global options (--port, --baud, --offset, --map, --json, --quiet) go before\n"
              "or after the subcommand; exit statuses: zqtool --help.");
  // Parsing only records what to run. The context is held by reference and must outlive the stored
  // function.
  cmd->callback([&ctx, &run, args] { run = [&ctx, args] { return cmd_serve(ctx, *args); }; });
}

} // namespace zqtool
