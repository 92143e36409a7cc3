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

namespace zqsim {

using Clock = std::chrono::steady_clock;

// Bytes queued towards the host, not to start before `not_before`.
struct Segment {
  Segment(Bytes b, Clock::time_point at) : bytes(std::move(b)), not_before(at) {}
  Bytes bytes;
  Clock::time_point not_before;
  size_t sent = 0;
  bool started = false;
  Clock::time_point start;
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
  std::optional<Script> script;

  // The speed the host set on its end (1,000,000 if it cannot be read).
  int host_baud() const;
  // The line speed in effect: the fixed one, else the host's.
  int baud() const;
  std::chrono::nanoseconds byte_time() const;
  Device *find(int id);
  // Devices, recorded and queued bytes, partial input, script, timing and
  // echo.
  void clear_state();
  // Queues the echo of the host's bytes that reached the simulator at `at`:
  // ahead of every reply that has not started going out yet.
  void queue_echo(Bytes bytes, Clock::time_point at);
};

// Opens bus `number`: a raw pty at 1 Mbit/s; with a link pattern ("%d" = the
// number) a symlink to it, parent folders created; named by the name
// pattern, else the link, else the pty. Null with a reason on failure.
std::unique_ptr<Bus> open_bus(int number, const std::string &link_pattern,
                              const std::string &name_pattern, std::string &error);

// Reads what the host wrote, records it (and echoes it, if the bus echoes)
// and hands each complete frame to `on_frame` with the time it was complete
// (after its wire time when line timing is on) and the host's speed then and
// at the read before.
using FrameHandler =
    std::function<void(const Bytes &frame, Clock::time_point done, HostSpeed host)>;
void read_bus(Bus &bus, const FrameHandler &on_frame);

// Writes the queued bytes that are due; sets `wake` (if earlier) to when
// more will be.
void pump_output(Bus &bus, Clock::time_point now, std::optional<Clock::time_point> &wake);

} // namespace zqsim
