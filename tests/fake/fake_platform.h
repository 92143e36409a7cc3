// SPDX-License-Identifier: MIT
// The in-memory platform: a manual clock, device bytes scripted with their
// arrival times, and a record of everything the core did to the line. The
// core linked against it (zqlib_core) runs exactly as on a port, but time
// moves only when the core waits, so timing rules can be tested to the tick.
#pragma once

#include "packet_bytes.h"
#include "platform.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zq::fake {

using Bytes = zqtest::Bytes;
using sys::Ticks;

// The fake clock runs in nanoseconds.
inline constexpr Ticks kTicksPerSecond = 1000000000;
// Milliseconds as ticks, rounded (x87 arithmetic on i386 would otherwise
// cut 20.9 ms to 20899999 ns).
constexpr Ticks ms(double m) {
  return static_cast<Ticks>(m * 1000000.0 + 0.5);
}

// What the core did, in order, with the clock at that moment.
struct Event {
  enum Kind { kOpen, kSetSpeed, kDiscardInput, kDrain, kWrite, kRead, kSleep, kClose } kind;
  Ticks at;
  Bytes bytes;            // kWrite: the bytes; kRead: what the read returned
  Ticks deadline = 0;     // kRead, kWrite, kDrain, kSleep: the deadline passed
  std::int64_t value = 0; // kOpen, kSetSpeed: the speed
};

// Runs the library's load hook (what the shared library's constructor does)
// once per program.
void load_library();

// Back to a fresh line: clock at `start`, nothing scripted, nothing recorded.
void reset(Ticks start = ms(1000));

Ticks clock();
void advance(Ticks by);

// `bytes` become readable at absolute time `at`.
void arrive(Ticks at, const Bytes &bytes);
// Called after every write with the bytes and the clock; may script replies.
void on_write(std::function<void(const Bytes &, Ticks)> responder);
// Writes take no bytes at all (a device that stopped reading).
void stall_writes(bool stalled);
// The device is gone: the `after`-th read from now on (0: the next one) and
// every read after it fail with EIO, until reset() or a call with after < 0.
// From the first failure on, the line's settings cannot be read either.
void fail_reads(int after = 0);
// The same for writes.
void fail_writes(int after = 0);
// serial_open fails with ENOENT for paths that start with "missing".
inline constexpr const char *kMissingPrefix = "missing";

const std::vector<Event> &events();
std::vector<Bytes> writes();
// Scripted bytes not yet read by the core (closing the port drops them).
std::size_t unread();

} // namespace zq::fake
