// SPDX-License-Identifier: MIT
// The sweep over speeds and IDs that `scan --sweep` and the console's Sweep
// share: a broadcast ping at each speed finds the speeds in use, then each ID
// is pinged at those speeds only, with a budget sized from the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "probe.h"
#include "zqlib.hpp"

namespace zqtool {

struct SweepPlan {
  std::vector<int> ids;   // in the order asked
  std::vector<int> bauds; // in the order tried
  // Every ID at every speed with the whole reply timeout, as a ping: no
  // broadcast first, no shortened budget (slow; a reference).
  bool every_id = false;
};

// A device found: where, and its ping's probe (first reply's status,
// second reply).
struct SweepDevice {
  int id;
  int baud;
  Probe probe;
};

// What the sweep is doing, for a progress display.
struct SweepStep {
  int baud;
  int id;            // the ID asked; -1 during the broadcast ping
  std::size_t found; // devices found so far
  std::size_t done;  // of `total` (ID, speed) pairs settled
  std::size_t total; // IDs × speeds
  double fraction;   // 0..1 of the predicted time
};

struct SweepHooks {
  // True ends the sweep early (Ctrl-C).
  std::function<bool()> stop;
  std::function<void(const SweepStep &)> progress;
  // A device found, while the port is still at its speed (to ask it more).
  std::function<void(const SweepDevice &)> found;
  // Each ping's outcome, the broadcast's as ID 0xFE.
  std::function<void(int id, zq::Status status)> pinged;
};

struct SweepResult {
  std::vector<SweepDevice> devices;     // by speed in the order tried, then by ID
  std::vector<int> in_use;              // the speeds whose IDs were asked
  std::vector<std::uint32_t> budget_ms; // each one's reply budget per ID
  std::vector<int> refused;             // speeds the port did not take
  bool complete = true;                 // false when stopped early
};

// The sweep; the port is left at the last speed tried.
SweepResult sweep(zq::Port &port, const SweepPlan &plan, const SweepHooks &hooks = {});

// The largest return delay a device may be set to: 254 × 2 µs.
inline constexpr double kMaxReturnDelayMs = 0.508;

} // namespace zqtool
