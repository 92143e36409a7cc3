// SPDX-License-Identifier: MIT
// A bus's tap: a second pseudo-terminal that carries every byte on the line,
// the host's and the devices', in line order, as a listen-only adapter wired
// to the bus would. Whoever reads it can never hold up the bus: the bytes
// wait in a bounded buffer, the oldest dropped (and counted) when it is full,
// and nothing is kept while nobody has the tap open.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "frame.h"

namespace zqsim {

using Clock = std::chrono::steady_clock;

// Bytes the simulator holds for a tap whose reader does not keep up.
constexpr size_t kTapBuffer = 64 * 1024;

class Tap {
public:
  Tap() = default;
  ~Tap();
  Tap(const Tap &) = delete;
  Tap &operator=(const Tap &) = delete;

  // Opens the pty (raw). False with a reason on failure.
  bool open(std::string &error);
  const std::string &path() const { return path_; }

  // Bytes on the line: byte i has crossed it at first + i * byte_time.
  void put(const uint8_t *bytes, size_t n, Clock::time_point first,
           std::chrono::nanoseconds byte_time = {});
  // Writes the bytes whose time has come; sets `wake` (if earlier) to when
  // more will be, or when to try again if the reader is behind.
  void pump(Clock::time_point now, std::optional<Clock::time_point> &wake);
  // Forgets the bytes not written yet and the count of dropped ones.
  void clear();
  // Bytes dropped because the reader fell more than kTapBuffer behind.
  uint64_t dropped() const { return dropped_; }

private:
  bool listener_present();

  int master_ = -1;
  std::string path_;
  std::deque<std::pair<Clock::time_point, uint8_t>> pending_;
  uint64_t dropped_ = 0;
  bool written_ = false; // bytes written since the last listener left
};

} // namespace zqsim
