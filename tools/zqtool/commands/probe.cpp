// SPDX-License-Identifier: MIT
#include "probe.h"

#include <fmt/format.h>

#include "cli_helpers.h"

namespace zqtool {

namespace {

// Pings one ID and judges from the bytes that come back whether a device answers and whether a
// second one shares the ID. The time to wait is worked out from the port's offset and speed; one
// reception then settles the answer, and only after an answer does a second reception listen for
// more.
constexpr std::uint8_t kPing = 0x01;
constexpr std::uint32_t kStatusPacket = 6; // a ping's reply

// The budget of one reply: the offset plus the wire time of `bytes`, at
// least 1 ms.
std::uint32_t budget_ms(std::uint32_t offset, int baud, std::uint32_t bytes) {
  // Whole-number division drops the fraction, so the 1 added covers it: 12 bytes at 57600 give
  // 120000 / 57600 = 2, then 3 ms plus the offset. A speed of 0 or less counts as 1, which avoids
  // dividing by zero.
  return offset + bytes * 10000u / static_cast<std::uint32_t>(baud > 0 ? baud : 1) + 1u;
}

std::uint32_t budget_ms(const zq::Port &port, std::uint32_t bytes) {
  return budget_ms(static_cast<std::uint32_t>(port.timeout_offset()), port.baudrate(), bytes);
}

} // namespace

std::uint32_t ping_budget_ms(const zq::Port &port) {
  return budget_ms(port, 6 + kStatusPacket);
}

std::uint32_t ping_budget_ms(std::uint32_t offset, int baud) {
  return budget_ms(offset, baud, 6 + kStatusPacket);
}

Probe probe(const zq::Port &port, std::uint8_t id) {
  return probe(port, id, budget_ms(port, 6 + kStatusPacket), budget_ms(port, kStatusPacket));
}

Probe probe(const zq::Port &port, std::uint8_t id, std::uint32_t budget, std::uint32_t listen_ms) {
  Probe p;
  p.status = zq::Status{ZQ_STATUS_TIMEOUT};
  const double t0 = zq::now_ms();
  const auto sent = port.send_packet(id, kPing, {});
  if (!sent) {
    p.status = sent.status();
    return p;
  }
  std::uint8_t reply[MAX_PARAMS + 6];
  const auto first = port.receive_packet(reply, budget);
  p.ms = zq::now_ms() - t0;
  p.status = first.status();
  // Counts bytes even when the reception failed, so noise or a broken reply still shows as heard.
  p.heard = first.value() > 0;
  if (first.value() >= 3 && reply[0] == 0xFF && reply[1] == 0xFF && reply[2] < BROADCAST_ID)
    p.from = reply[2];
  p.answers = first.ok() && first.value() >= 3 && reply[2] == id;
  if (!p.answers) {
    if (first.ok())
      p.status.bits |= ZQ_STATUS_ID_MISMATCH;
    return p;
  }
  // A second device at the ID answers after the first (or into it): any
  // bytes that follow are its reply.
  std::uint8_t more[MAX_PARAMS + 6];
  const auto second = port.receive_packet(more, listen_ms);
  // Neither the status nor the ID is checked here, since two colliding replies may leave only
  // garbage. A late reply to an earlier ping would count too.
  p.duplicate = second.value() > 0;
  return p;
}

void refuse_shared_ids(const zq::Port &port, const std::vector<int> &ids, const std::string &what) {
  for (int id : ids)
    if (probe(port, static_cast<std::uint8_t>(id)).duplicate)
      throw ToolError(kExitFailed, fmt::format("{}: {}; give one of them another ID (disconnect "
                                               "the others first)",
                                               duplicate_text(id), what));
}

} // namespace zqtool
