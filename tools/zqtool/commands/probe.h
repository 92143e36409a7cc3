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
  bool heard = false;     // any bytes came back (a reply, another ID's, noise)
  int from = -1;          // the ID a packet came back from (-1: none could be read)
  zq::Status status;      // of the first reply (timeout when none came)
  double ms = 0;          // the first reply's round trip
};

// The budget of one reply to a ping: the offset plus the wire time of a
// request and a reply, at least 1 ms; at the port's offset and speed, or
// at `offset` and `baud`.
std::uint32_t ping_budget_ms(const zq::Port &port);
std::uint32_t ping_budget_ms(std::uint32_t offset, int baud);

// Pings `id` and listens on for the timeout offset after the reply.
Probe probe(const zq::Port &port, std::uint8_t id);

// The same with budgets of the caller's: `budget_ms` for the reply, then
// `listen_ms` for a second one.
Probe probe(const zq::Port &port, std::uint8_t id, std::uint32_t budget_ms,
            std::uint32_t listen_ms);

// Probes each of `ids` and fails (a ToolError, exit status 1) when more than
// one device answers at any of them: `what` says what would go wrong.
void refuse_shared_ids(const zq::Port &port, const std::vector<int> &ids, const std::string &what);

} // namespace zqtool
