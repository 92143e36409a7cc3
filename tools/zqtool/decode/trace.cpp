// SPDX-License-Identifier: MIT
#include "trace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>

#include "capture_read.h"
#include "commands.h"
#include "listen_port.h"
#include "os.h"
#include "pcapng.h"
#include "trace_decode.h"

namespace zqtool {

namespace {

using Clock = std::chrono::steady_clock;

// Prints the packets heard on a listening port, or held in a capture file, as text or as one JSON
// object a line. The command's callback only stores which of the two to run; the work starts when
// the caller invokes run. Both ways feed bytes to a trace::Decoder and hand its events to print,
// which asks TraceMaps for the map to name registers with. Events must reach print in the order
// heard, since TraceMaps learns an ID's model from replies as they pass. On a live port,
// CaptureWriter can store the raw bytes alongside.
struct TraceArgs {
  double gap_ms = 10;
  double duration = 0; // seconds, 0: until Ctrl-C
  std::string read;    // a capture to decode instead of a port
  std::string write;   // a capture to write what the port hears to
};

// What a listening port hears, written as a capture (pcapng, src/pcapng.h):
// each chunk read, its time on the monotonic clock, direction unknown.
// Stops at the library's own bound on a capture (64 MiB), and says so.
class CaptureWriter {
public:
  // Empties an existing file, then writes the section header and the interface description in one
  // go: pcapng wants both ahead of the first packet, and the packets refer to this interface as
  // number 0.
  CaptureWriter(const std::string &path, const std::string &port) : path_(path) {
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_)
      throw ToolError(kExitUsage, fmt::format("cannot write the capture {}", path));
    std::uint8_t block[zq::pcapng::kMaxSectionHeaderSize + zq::pcapng::kMaxInterfaceSize];
    std::uint32_t n = zq::pcapng::section_header(block, "zqtool trace");
    n += zq::pcapng::interface_description(block + n, port.c_str());
    put(block, n);
  }
  void chunk(const std::uint8_t *data, std::size_t n) {
    const auto us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
    std::uint8_t block[zq::pcapng::enhanced_packet_size(zq::pcapng::kMaxChunk)];
    // The block buffer holds one packet of at most kMaxChunk bytes, so a longer read is split. All
    // its pieces carry the same time, taken once above.
    while (n > 0) {
      const auto piece =
          static_cast<std::uint32_t>(std::min<std::size_t>(n, zq::pcapng::kMaxChunk));
      put(block,
          zq::pcapng::enhanced_packet(block, 0, us, zq::pcapng::Direction::kUnknown, data, piece));
      data += piece;
      n -= piece;
    }
  }

private:
  void put(const std::uint8_t *block, std::uint32_t n) {
    // Once stopped, the writer stays stopped and the trace goes on without it. Resuming would
    // leave a gap in the capture, or put blocks after a broken one.
    if (stopped_)
      return;
    // The limit is tested before writing, so reaching it leaves the file ending on a whole block
    // and the stream still good, which is how the message tells the two reasons apart. The flush
    // after each block lets the file be read while the trace runs.
    if (written_ + n > kLimit || !out_.write(reinterpret_cast<const char *>(block), n) ||
        !out_.flush()) {
      stopped_ = true;
      fmt::print(stderr, "zqtool: the capture {} stopped at {} bytes ({})\n", path_, written_,
                 out_ ? "its size limit" : "it cannot be written");
      return;
    }
    written_ += n;
  }

  static constexpr std::uint64_t kLimit = 64ull << 20;
  std::string path_;
  std::ofstream out_;
  std::uint64_t written_ = 0;
  bool stopped_ = false;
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

--write FILE also writes what the port hears to FILE as a capture (pcapng,
which Wireshark opens; direction unknown on a tap; at most 64 MiB).
--read FILE decodes a capture instead of a port (one the library recorded
with ZQLIB_CAPTURE or zqtool --capture, one --write made, or one the
console downloaded), with the direction of each packet where the capture
knows it. See docs/capture.md.

Example:
  zqsim --devices 1,2,3            # READY ... bus1=/dev/pts/7 tap1=/dev/pts/8
  zqtool trace --port /dev/pts/8 --json
  zqtool trace --port /dev/pts/8 --write line.pcapng
  zqtool trace --read line.pcapng --json

Global options (--port, --baud, --map, --json) go before or after the
subcommand; exit statuses: zqtool --help.)";

// Which map names an ID's registers: a listener asks no device its model,
// so the common layout (or --map) serves an ID until a reply carrying its
// model number (0x00..0x01) is heard, and that model's map from then on
// (the reply itself included). One per port of a capture.
class TraceMaps {
public:
  explicit TraceMaps(Context &ctx) : ctx_(ctx) {}

  DeviceMap of(std::size_t port, const trace::Event &e) {
    // A map the user gave serves every ID, and an event without an ID has no model to look up.
    if (!e.id || ctx_.maps.given())
      return ctx_.maps.for_model(std::nullopt);
    // The port is part of the key, because the same ID on two ports of a capture can be two
    // different devices.
    const auto key = std::make_pair(port, *e.id);
    // Only a status with a good checksum is believed, and only if a span for this ID starts at
    // address 0 and carries at least two bytes in full. The low byte comes first: 0x51, 0x0A gives
    // 0x0A51.
    if (e.kind == "status" && e.checksum_ok)
      for (const trace::Span &s : e.spans)
        if (s.id == e.id && s.address == 0 && s.length >= 2 &&
            s.data.size() == static_cast<std::size_t>(s.length))
          models_[key] = s.data[0] | s.data[1] << 8;
    const auto seen = models_.find(key);
    return ctx_.maps.for_model(seen == models_.end() ? std::nullopt
                                                     : std::optional<int>(seen->second));
  }

private:
  Context &ctx_;
  std::map<std::pair<std::size_t, int>, int> models_;
};

void print(const std::vector<trace::Event> &events, TraceMaps &maps, bool json,
           std::size_t port = 0) {
  for (const trace::Event &e : events) {
    // Asked for every event, in text mode too, because this call is also what records a model
    // number.
    const DeviceMap m = maps.of(port, e);
    if (json) {
      auto line = e.to_json(*m.map);
      if (m.model) { // the ID's model, as heard
        line["model_number"] = *m.model;
        line["map"] = m.map->model;
        if (const std::string note = m.note(); !note.empty())
          line["note"] = note;
      }
      fmt::print("{}\n", line.dump());
    } else {
      fmt::print("{}\n", e.to_text(*m.map));
    }
  }
  // One flush per batch gets the lines to a reader at the other end of a pipe at once, where
  // stdout would otherwise hold them back.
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
  // Opened only after the port, so a port that cannot be opened leaves an existing capture file as
  // it was.
  std::optional<CaptureWriter> capture;
  if (!args.write.empty())
    capture.emplace(args.write, ctx.settings.port);
  os::catch_interrupts();
  const auto start = Clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  trace::Decoder decoder(args.gap_ms / 1000);
  TraceMaps maps(ctx);
  int rc = kExitOk;
  std::uint8_t buf[4096];
  while (!os::interrupted()) {
    // The cast drops the fraction and the 1 makes up for it: 10 ms waits 11, past the gap, and 0.1
    // ms waits 1 rather than 0, which would make the loop spin.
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
      print(decoder.flush(), maps, json);
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (capture)
        capture->chunk(buf, static_cast<std::size_t>(n));
      // Stamped just after the read, in seconds since the start; the decoder needs these times to
      // tell where a silence ended an exchange.
      print(decoder.feed(buf, static_cast<std::size_t>(n), seconds()), maps, json);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fmt::print(stderr, "zqtool: {} went away\n", ctx.settings.port);
      rc = kExitFailed;
      break;
    }
  }
  // Reached however the loop ended, so a packet cut short by Ctrl-C or a lost port is still
  // printed.
  print(decoder.flush(), maps, json);
  close(fd);
  return rc;
}

// Decodes a capture file: each port's bytes through a decoder of its own,
// times from the capture's first chunk.
int read_trace(Context &ctx, const TraceArgs &args, bool json) {
  capture::Capture cap;
  try {
    cap = capture::read(args.read);
  } catch (const std::runtime_error &e) {
    throw ToolError(kExitUsage, fmt::format("{}: {}", args.read, e.what()));
  }
  // Indexed by a chunk's port, so that bytes of two interleaved ports are never joined into one
  // packet.
  std::vector<trace::Decoder> decoders(cap.ports.size(), trace::Decoder(args.gap_ms / 1000));
  const double start = cap.chunks.empty() ? 0 : cap.chunks.front().time;
  TraceMaps maps(ctx);
  for (const capture::Chunk &c : cap.chunks)
    print(decoders[c.port].feed(c.bytes.data(), c.bytes.size(), c.time - start, c.direction), maps,
          json, c.port);
  // What is still held comes out port by port after all the chunks, so these last events need not
  // be in order of time across ports.
  for (std::size_t p = 0; p < decoders.size(); ++p)
    print(decoders[p].flush(), maps, json, p);
  return kExitOk;
}

} // namespace

void add_trace_command(CLI::App &app, Context &ctx, std::function<int()> &run) {
  // Shared, because the options write into it during parsing and the stored run reads it later,
  // both after this function has returned.
  auto args = std::make_shared<TraceArgs>();
  auto *cmd = app.add_subcommand(
      "trace", "Decode the packets a listening port hears (a simulator's tap, a listener)");
  cmd->add_option("--gap", args->gap_ms, "Silence that ends an exchange, in ms [10]")
      ->type_name("MS")
      ->check(CLI::Range(0.1, 10000.0).description(""));
  cmd->add_option("--duration", args->duration, "Stop after this many seconds [Ctrl-C]")
      ->type_name("S")
      ->check(CLI::Range(0.001, 1e9).description(""));
  auto *read = cmd->add_option("--read", args->read, "Decode a capture file instead of a port")
                   ->type_name("FILE");
  cmd->add_option("--write", args->write, "Also write what the port hears to a capture file")
      ->type_name("FILE")
      ->excludes(read);
  cmd->set_version_flag("--version", "zqtool " ZQTOOL_VERSION);
  cmd->footer(kFooter);
  cmd->callback([&ctx, &run, args] {
    // One JSON object per event: not the one document the other commands
    // print at the end.
    const bool json = ctx.settings.json;
    // Must follow the copy above: run takes its JSON choice from that copy, as the setting itself
    // is off by then.
    ctx.settings.json = false;
    run = [&ctx, args, json] {
      return args->read.empty() ? run_trace(ctx, *args, json) : read_trace(ctx, *args, json);
    };
  });
}

} // namespace zqtool
