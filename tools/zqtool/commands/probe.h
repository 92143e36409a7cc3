// SPDX-License-Identifier: MIT
// A ping that also listens for a second reply: how many devices answer at an
// ID, from what the line shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zqlib.hpp"

namespace zqtool {

struct Probe {
  bool answers = false;   // a sound reply came
  bool duplicate = false; // a second reply followed it: two devices share the ID
  zq::Status status;      // of the first reply (timeout when none came)
  double ms = 0;          // the first reply's round trip
};

// Pings `id` and listens on for the timeout offset after the reply.
Probe probe(const zq::Port &port, std::uint8_t id);

// Probes each of `ids` and fails (a ToolError, exit status 1) when more than
// one device answers at any of them: `what` says what would go wrong.
void refuse_shared_ids(const zq::Port &port, const std::vector<int> &ids, const std::string &what);

} // namespace zqtool
