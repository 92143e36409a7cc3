// SPDX-License-Identifier: MIT
// The console's ear on the line: a listening port (a simulator's tap, or an
// adapter wired to the bus as a listener) read on a thread of its own,
// decoded as `zqtool trace` decodes it, and published as trace events. It
// never touches the bus's port, so it cannot hold up the bus work or the
// HTTP server. A busy line is shown up to a rate the pages can take: the
// packets beyond it are counted, and the count comes out as one "skipped"
// entry, so that they neither crowd the samples out of the event ring nor
// swamp the page.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "register_map.h"
#include "serve_hub.h"

namespace zqtool::serve {

class Tap {
public:
  // Opens `path` to listen only; false (errno set) if it cannot.
  bool open(const std::string &path, int baud);

  // Starts the reader: what it hears goes to `hub` as "trace" events, with
  // times counted from `start`. When the port goes away, one "tap" event
  // says so and the reader ends.
  void start(const RegisterMap &map, Hub &hub, std::chrono::steady_clock::time_point start);

  ~Tap();

private:
  // Longest silence before what is held comes out (a packet cut short).
  static constexpr double kGap = 0.010;
  // Trace entries a second at most (and at most this many at once).
  static constexpr double kMaxRate = 1000;

  void run(const RegisterMap &map, Hub &hub, std::chrono::steady_clock::time_point start);

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace zqtool::serve
