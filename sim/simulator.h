// SPDX-License-Identifier: MIT
// The simulator: virtual buses on pseudo-terminals, the devices on them and
// the control channel, all served by one poll loop on one thread.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"

namespace zqsim {

class Control;

// A device put on every bus at start.
// The longest latency a simulated USB serial bridge may have.
constexpr int kMaxAdapterLatencyMs = 10'000;
// How often a simulator that watches its stalls looks at its lines at least.
constexpr int kStallWatchMs = 2;

struct DeviceSpec {
  int id = 0;
  int baud = 0;  // 0: the default speed (Options::baud)
  int model = 0; // 0: the common model (kModelNumber)
};

struct Options {
  int buses = 1;
  int control_port = 0;
  std::string link_pattern; // symlink per bus, "%d" = bus number (from 1)
  std::string name_pattern; // name reported for each bus, "%d" = bus number
  std::vector<DeviceSpec> devices;
  // Line speed of devices given none; 0: they answer at any speed.
  int baud = 0;
  bool line_timing = false;   // on every bus from the start
  bool echo = false;          // on every bus from the start
  int adapter_latency_ms = 0; // a USB serial bridge's latency on every bus
  // Devices with these IDs (at start and added later) have no group reads.
  std::vector<int> without_group_read;
  bool exit_on_stdin_eof = false;
};

class Simulator {
public:
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // Opens the control socket and the buses. False with a reason on failure.
  bool start(std::string &error);
  // "READY control=127.0.0.1:PORT bus1=NAME bus2=NAME ... tap1=PTY ..."
  std::string ready_line() const;
  int control_port() const;

  // Serves until *stop becomes non-zero (set from a signal handler; ppoll
  // runs with `poll_mask`, which should let those signals in) or stdin ends.
  void run(volatile std::sig_atomic_t *stop, const sigset_t *poll_mask);

  // For the control requests.
  const std::vector<std::unique_ptr<Bus>> &buses() const { return buses_; }
  bool add_bus(std::string &error);
  void reset_all();
  // A new device on `bus` at `baud` (0: the default speed).
  void add_device(Bus &bus, int id, int baud, int model = 0);
  // Watching how long the machine holds the simulator up: while on, it
  // looks at its lines at least every kStallWatchMs and keeps the longest
  // time between two looks; turning it on starts again from zero.
  void watch_stalls(bool on);
  bool watching_stalls() const { return watchStalls_; }
  std::chrono::nanoseconds longest_stall() const { return longestStall_; }

private:
  void serve_frame(Bus &bus, const Bytes &frame, Clock::time_point done, HostSpeed host);

  Options options_;
  std::vector<std::unique_ptr<Bus>> buses_;
  std::unique_ptr<Control> control_;
  bool watchStalls_ = false;
  std::chrono::nanoseconds longestStall_{0};
};

} // namespace zqsim
