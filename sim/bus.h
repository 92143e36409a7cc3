// SPDX-License-Identifier: MIT
// One virtual bus: a pseudo-terminal (with an optional symlink) whose master
// side the simulator reads and writes, the devices on it, the record of the
// host's bytes, and the queue of bytes going back, paced at line speed when
// line timing is on.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "faults.h"
#include "frame.h"
#include "tap.h"

namespace zqsim {

// Bytes queued towards the host, not to start before `not_before` (nor, with
// line timing, before `gap` after the bytes ahead of them have ended).
struct Segment {
  Segment(Bytes b, Clock::time_point at, std::chrono::nanoseconds after = {})
      : bytes(std::move(b)), not_before(at), gap(after) {}
  Bytes bytes;
  Clock::time_point not_before;
  std::chrono::nanoseconds gap{0};
  size_t sent = 0;
  bool started = false;
  Clock::time_point start;
  bool echo = false; // the host's own bytes coming back: not on the line again
};

struct Bus {
  Bus() = default;
  ~Bus(); // closes the pty and removes the symlink
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  int number = 0;
  int master = -1;
  int slave = -1; // held open for the bus's whole life, never read
  std::string slave_path, link_path, name;
  std::vector<Device> devices;
  FrameParser rx;
  Clock::time_point last_rx{};
  Clock::time_point rx_wire_end{};
  Bytes log;
  std::deque<Segment> out;
  Clock::time_point tx_end{};
  bool timing = false;
  int fixed_baud = 0;
  bool echo = false;      // every byte the host writes goes straight back
  int last_host_baud = 0; // the host's speed at the last read
  bool blocked = false;   // the pty buffer was full on the last write
  // A USB serial bridge between the line and the host (0: none): bytes from
  // the line are held until the latency has passed since the last one came
  // in, or until kAdapterBuffer of them are held, then go to the host at once.
  std::chrono::milliseconds adapter_latency{0};
  Bytes adapter_held;
  Clock::time_point adapter_last_in{};
  Bytes to_host; // released by the bridge, waiting for room in the pty
  std::optional<Script> script;
  Tap tap; // every byte on the line, for a listen-only reader

  // The speed the host set on its end (1,000,000 if it cannot be read).
  int host_baud() const;
  // The line speed in effect: the fixed one, else the host's.
  int baud() const;
  std::chrono::nanoseconds byte_time() const;
  Device *find(int id);
  // Devices, recorded and queued bytes, partial input, script, timing,
  // echo and the bytes waiting for the tap.
  void clear_state();
  // Queues the echo of the host's bytes that reached the simulator at `at`:
  // ahead of every reply that has not started going out yet.
  void queue_echo(Bytes bytes, Clock::time_point at);
};

// The receive buffer of the simulated USB serial bridge, in bytes.
constexpr size_t kAdapterBuffer = 62;

// Opens bus `number`: a raw pty at 1 Mbit/s; with a link pattern ("%d" = the
// number) a symlink to it, parent folders created; named by the name
// pattern, else the link, else the pty. Null with a reason on failure.
std::unique_ptr<Bus> open_bus(int number, const std::string &link_pattern,
                              const std::string &name_pattern, std::string &error);

// Reads what the host wrote, records it (and echoes it, if the bus echoes;
// and puts it on the tap as it crosses the line)
// and hands each complete frame to `on_frame` with the time it was complete
// (after its wire time when line timing is on) and the host's speed then and
// at the read before.
using FrameHandler =
    std::function<void(const Bytes &frame, Clock::time_point done, HostSpeed host)>;
void read_bus(Bus &bus, const FrameHandler &on_frame);

// Writes the queued bytes that are due (through the bridge, if the bus has
// one) and those due on the tap; sets `wake` (if earlier) to when more will
// be.
void pump_output(Bus &bus, Clock::time_point now, std::optional<Clock::time_point> &wake);

} // namespace zqsim
