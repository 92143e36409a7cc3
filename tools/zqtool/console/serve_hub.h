// SPDX-License-Identifier: MIT
// The console's live events (samples, trace entries, notices) in one ring
// shared by every browser: each event is formatted once, and each stream
// reads on from its own position, so a slow or vanished browser costs the
// others nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace zqtool::serve {

class Hub {
public:
  explicit Hub(std::size_t capacity = 8192) : capacity_(capacity) {}

  // Adds one event (a Server-Sent Events "event:" name and its JSON data)
  // and wakes the streams.
  void publish(const std::string &event, const std::string &data);

  // The events from `next` on, as one SSE text, waiting up to `wait` for
  // the first; `next` moves past them. Events that already left the ring
  // are reported as one "gap" event with their count. Empty when none came.
  std::string take(std::uint64_t &next, std::chrono::milliseconds wait);

  // The position a new stream starts from: only what comes from now on.
  std::uint64_t end() const;

  // The streams open now: the poller reads the bus only while someone looks.
  void join() { ++listeners_; }
  void leave() { --listeners_; }
  int listeners() const { return listeners_; }

  // Wakes every waiting stream for good (the server is stopping).
  void close();
  bool closed() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> ring_; // formatted events, the oldest first
  std::uint64_t first_ = 0;      // the sequence number of ring_.front()
  std::size_t capacity_;
  bool closed_ = false;
  std::atomic<int> listeners_{0};
};

} // namespace zqtool::serve
