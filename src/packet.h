// SPDX-License-Identifier: MIT
// Pure packet logic: building instruction packets, checksums, judging a
// status packet's header and the reply-time arithmetic. No I/O, no state, so
// it can be tested and fuzzed without a port.
#pragma once

#include <cstdint>

namespace zq::packet {

inline constexpr std::uint8_t kPreamble = 0xFF;
inline constexpr std::uint8_t kMaxReplyId = 0xFD;
inline constexpr std::uint8_t kBroadcastId = 0xFE;
inline constexpr std::uint8_t kSyncRead = 0x82;
inline constexpr std::uint8_t kBulkRead = 0x92;

// A group read: a broadcast instruction that the devices it names answer
// one after another.
constexpr bool is_group_read(std::uint8_t id, std::uint8_t instruction) noexcept {
  return id == kBroadcastId && (instruction == kSyncRead || instruction == kBulkRead);
}

inline constexpr std::uint32_t kMaxParams = 143;
inline constexpr std::uint32_t kOverhead = 6; // FF FF ID LEN INSTR/ERR ... CHK
inline constexpr std::uint32_t kMaxInstructionSize = kMaxParams + kOverhead; // 149
inline constexpr std::uint32_t kHeaderSize = 5;                              // FF FF ID LEN ERR

// Complement of the low 8 bits of the sum of `count` bytes.
constexpr std::uint8_t checksum(const std::uint8_t *bytes, std::uint32_t count) noexcept {
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    sum += bytes[i];
  }
  return static_cast<std::uint8_t>(~sum);
}

// Writes FF FF id n+2 instruction params... checksum into `out` (room for
// n + 6 bytes, n <= kMaxParams) and returns the packet size.
constexpr std::uint32_t build_instruction(std::uint8_t *out, std::uint8_t id,
                                          std::uint8_t instruction, const std::uint8_t *params,
                                          std::uint32_t n) noexcept {
  out[0] = kPreamble;
  out[1] = kPreamble;
  out[2] = id;
  out[3] = static_cast<std::uint8_t>(n + 2);
  out[4] = instruction;
  for (std::uint32_t i = 0; i < n; ++i) {
    out[5 + i] = params[i];
  }
  out[5 + n] = checksum(out + 2, n + 3);
  return n + kOverhead;
}

// Total size of the status packet a header announces: LEN + 4.
constexpr std::uint32_t announced_size(const std::uint8_t *header) noexcept {
  return static_cast<std::uint32_t>(header[3]) + 4;
}

// A status packet header is accepted when it starts with FF FF, carries a
// device ID (0..253), announces at least the byte it already holds past LEN
// (LEN >= 1) and the whole packet fits `buffer_size`.
constexpr bool header_acceptable(const std::uint8_t *header, std::uint32_t buffer_size) noexcept {
  return header[0] == kPreamble && header[1] == kPreamble && header[2] <= kMaxReplyId &&
         header[3] >= 1 && announced_size(header) <= buffer_size;
}

// True when the last byte of a complete status packet matches the checksum
// of ID, LEN, the error byte and the parameters.
constexpr bool reply_checksum_ok(const std::uint8_t *packet) noexcept {
  const std::uint32_t len = packet[3];
  return checksum(packet + 2, len + 1) == packet[len + 3];
}

// True when `bytes` hold, anywhere among them, a whole status packet from
// `id` whose checksum matches.
constexpr bool holds_status_from(const std::uint8_t *bytes, std::uint32_t n,
                                 std::uint8_t id) noexcept {
  for (std::uint32_t i = 0; i + kHeaderSize <= n; ++i) {
    const std::uint8_t *p = bytes + i;
    if (p[0] == kPreamble && p[1] == kPreamble && p[2] == id && p[3] >= 1 &&
        announced_size(p) <= n - i && reply_checksum_ok(p)) {
      return true;
    }
  }
  return false;
}

// Reply budget in whole milliseconds for an exchange that puts `wire_bytes`
// bytes (request plus reply) on the line: offset + bytes x 10 bits / speed,
// truncated. The result keeps the low 32 bits, so a huge offset (a negative
// one taken as unsigned) wraps in a defined way. Integer arithmetic gives the
// exact truncation on every build, whatever its floating-point unit does
// (x87 keeps extra precision, and user-mode emulators of it have been seen to
// lose its registers to a signal).
constexpr std::uint32_t reply_timeout_ms(std::uint32_t offset, std::uint32_t baudrate,
                                         std::uint32_t wire_bytes) noexcept {
  const std::uint64_t wire_ms = static_cast<std::uint64_t>(wire_bytes) * 10000u / baudrate;
  return static_cast<std::uint32_t>(offset + wire_ms);
}

// True when a sent packet, coming back unchanged on a line that echoes,
// could pass for the reply to itself: a status packet of the same bytes
// would be accepted. Not so for a packet to the broadcast ID (no reply
// carries it), a write (its reply has no parameters, the write at least
// two) or a read of other than 2 bytes (its reply is count + 6 bytes long,
// the read 8). Pings, resets, word reads and other instructions: it could.
constexpr bool echo_passes_as_reply(const std::uint8_t *sent, std::uint32_t size) noexcept {
  constexpr std::uint8_t kRead = 0x02;
  constexpr std::uint8_t kWrite = 0x03;
  if (size < kOverhead || sent[2] == kBroadcastId || sent[4] == kWrite) {
    return false;
  }
  return sent[4] != kRead || (size == 8 && sent[6] == 2);
}

// ---- Time -------------------------------------------------------------------
// Deadlines are points on the platform's monotonic tick clock; these convert
// the library's millisecond budgets into ticks without overflow for any
// 32-bit budget and any tick rate up to 2^32 per second.

using Ticks = std::int64_t;

// Slack every read gets beyond its budget, in milliseconds: a byte that
// completes the count right at the budget's end must still be read.
inline constexpr std::uint32_t kReadSlackMs = 1;

// No single read waits longer than this (about 24.8 days): serial drivers do
// not all honour larger timeout constants, and all builds must behave alike.
inline constexpr std::uint64_t kMaxReadMs = 0x7FFFFFFF;

constexpr Ticks ms_to_ticks(std::uint64_t ms, Ticks ticks_per_second) noexcept {
  return static_cast<Ticks>(ms / 1000) * ticks_per_second +
         static_cast<Ticks>(ms % 1000) * ticks_per_second / 1000;
}

constexpr Ticks us_to_ticks(std::uint64_t us, Ticks ticks_per_second) noexcept {
  return static_cast<Ticks>(us / 1000000) * ticks_per_second +
         static_cast<Ticks>(us % 1000000) * ticks_per_second / 1000000;
}

// How long a line must have been silent before a device that sent bytes
// which were no sound reply (noise, a reply of another length, a reply past
// its budget) can be taken to have finished: the wire time of two of the
// largest status packets (LEN 255: 259 bytes) at the line's speed, plus the
// longest return delay a device may be set to (0.51 ms) and 1 ms for the
// host's own latency. About 6.7 ms at 1 Mbit/s, 92 ms at 57,600 bit/s.
inline constexpr std::uint32_t kLargestStatusPacket = 259;
constexpr std::uint64_t quiet_margin_us(std::uint32_t baudrate) noexcept {
  return (2ull * kLargestStatusPacket * 10 * 1000000 + baudrate - 1) / baudrate + 1510;
}

// The most a port learns of its line's lateness (bytes arriving after a
// reception's budget): its budgets and its listening after a timeout widen
// by at most this much. A reply later than its budget by more than this plus
// the listening margin is beyond what the port can tell from a new one.
inline constexpr std::uint32_t kMaxLatenessMs = 100;

// Whole milliseconds of `t` ticks, rounded up, at most kMaxLatenessMs; 0 for
// none.
constexpr std::uint32_t lateness_ms(Ticks t, Ticks ticks_per_second) noexcept {
  if (t <= 0) {
    return 0;
  }
  const Ticks per_ms = ticks_per_second / 1000;
  const Ticks ms = per_ms > 0 ? (t + per_ms - 1) / per_ms : kMaxLatenessMs;
  return ms < static_cast<Ticks>(kMaxLatenessMs) ? static_cast<std::uint32_t>(ms) : kMaxLatenessMs;
}

// Deadline of the header read of a reception that starts at `t0` with a
// budget of `timeout_ms`: the budget plus the slack, capped.
constexpr Ticks header_read_deadline(Ticks t0, std::uint32_t timeout_ms,
                                     Ticks ticks_per_second) noexcept {
  std::uint64_t ms = static_cast<std::uint64_t>(timeout_ms) + kReadSlackMs;
  ms = ms < kMaxReadMs ? ms : kMaxReadMs;
  return t0 + ms_to_ticks(ms, ticks_per_second);
}

// Deadline of the body read, started at `t1`: what is left until the
// reception's `deadline` plus the slack, at least the slack, capped.
constexpr Ticks body_read_deadline(Ticks t1, Ticks deadline, Ticks ticks_per_second) noexcept {
  const Ticks slack = ms_to_ticks(kReadSlackMs, ticks_per_second);
  const Ticks cap = ms_to_ticks(kMaxReadMs, ticks_per_second);
  Ticks limit = deadline - t1 + slack;
  limit = limit < slack ? slack : limit;
  limit = limit > cap ? cap : limit;
  return t1 + limit;
}

} // namespace zq::packet
