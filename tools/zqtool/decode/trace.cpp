// SPDX-License-Identifier: MIT
#include "trace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "listen_port.h"
#include "os.h"
#include "trace_decode.h"

namespace zqtool {

namespace {

using Clock = std::chrono::steady_clock;

struct TraceArgs {
  double gap_ms = 10;
  double duration = 0; // seconds, 0: until Ctrl-C
};

const char kFooter[] =
    R"(Listens only: nothing is ever sent. Each packet is shown with the time of its
first byte (seconds since the start), instruction or status (told by its place
in the exchange), ID, instruction or error bits, parameters, the registers it
names (by the register map, with their values where it carries them) and a
checksum verdict. Bytes between packets come out as garbage, a packet cut
short as partial: nothing heard is left out.

A silence longer than --gap ends an exchange: a packet cut short comes out
then, and the next packet is taken for an instruction. A reply later than the
gap is therefore shown as an instruction: raise --gap for slow devices (but
keep it below the host's reply timeout).

With --json, one JSON object per line, flushed line by line (shape:
docs/zqtool.md). Ctrl-C (or --duration) ends it: what is held comes out, and
the exit status is 0.

Example:
  zqsim --devices 1,2,3            # READY ... bus1=/dev/pts/7 tap1=/dev/pts/8
  zqtool trace --port /dev/pts/8 --json

Global options (--port, --baud, --map, --json) go before or after the
subcommand; exit statuses: zqtool --help.)";

void print(const std::vector<trace::Event> &events, const Context &ctx, bool json) {
  for (const trace::Event &e : events) {
    if (json)
      fmt::print("{}\n", e.to_json(ctx.map).dump());
    else
      fmt::print("{}\n", e.to_text(ctx.map));
  }
  if (!events.empty())
    std::fflush(stdout);
}

int run_trace(Context &ctx, const TraceArgs &args, bool json) {
  os::clear_last_error();
  const int fd = open_listen_port(ctx.settings.port, ctx.settings.baud);
  if (fd < 0) {
    auto why = os::open_failure(ctx.settings.port, ctx.settings.baud);
    throw ToolError(kExitPort, fmt::format("cannot open {}: {}", ctx.settings.port, why.reason),
                    why.reason, std::move(why.hint));
  }
  os::catch_interrupts();
  const auto start = Clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  trace::Decoder decoder(args.gap_ms / 1000);
  int rc = kExitOk;
  std::uint8_t buf[4096];
  while (!os::interrupted()) {
    int wait_ms = static_cast<int>(args.gap_ms) + 1;
    if (args.duration > 0) {
      const double left = args.duration - seconds();
      if (left <= 0)
        break;
      wait_ms = std::min(wait_ms, static_cast<int>(left * 1000) + 1);
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
      rc = kExitFailed;
      break;
    }
    if (ready <= 0) { // silent (or interrupted): what is held comes out
      print(decoder.flush(), ctx, json);
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      print(decoder.feed(buf, static_cast<std::size_t>(n), seconds()), ctx, json);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fmt::print(stderr, "zqtool: {} went away\n", ctx.settings.port);
      rc = kExitFailed;
      break;
    }
  }
  print(decoder.flush(), ctx, json);
  close(fd);
  return rc;
}

} // namespace

void add_trace_command(CLI::App &app, Context &ctx, std::function<int()> &run) {
  auto args = std::make_shared<TraceArgs>();
  auto *cmd = app.add_subcommand(
      "trace", "Decode the packets a listening port hears (a simulator's tap, a listener)");
  cmd->add_option("--gap", args->gap_ms, "Silence that ends an exchange, in ms [10]")
      ->type_name("MS")
      ->check(CLI::Range(0.1, 10000.0).description(""));
  cmd->add_option("--duration", args->duration, "Stop after this many seconds [Ctrl-C]")
      ->type_name("S")
      ->check(CLI::Range(0.001, 1e9).description(""));
  cmd->set_version_flag("--version", "zqtool " ZQTOOL_VERSION);
  cmd->footer(kFooter);
  cmd->callback([&ctx, &run, args] {
    // One JSON object per event: not the one document the other commands
    // print at the end.
    const bool json = ctx.settings.json;
    ctx.settings.json = false;
    run = [&ctx, args, json] { return run_trace(ctx, *args, json); };
  });
}

} // namespace zqtool
