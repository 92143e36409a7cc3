// Pure packet logic: building instruction packets, checksums, judging a
// status packet's header and the reply-time arithmetic. No I/O, no state, so
// it can be tested and fuzzed without a port.
#pragma once

#include <cstdint>

namespace zq::packet {

inline constexpr std::uint8_t kPreamble = 0xFF;
inline constexpr std::uint8_t kBroadcastId = 0xFE;
inline constexpr std::uint8_t kMaxReplyId = 0xFD;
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

// Reply budget in whole milliseconds for an exchange that puts `wire_bytes`
// bytes (request plus reply) on the line: offset + bytes x 10 bits / speed,
// in double, truncated. The result keeps the low 32 bits, so a huge offset
// (a negative one taken as unsigned) wraps in a defined way.
constexpr std::uint32_t reply_timeout_ms(std::uint32_t offset, std::uint32_t baudrate,
                                         std::uint32_t wire_bytes) noexcept {
  const double ms = static_cast<double>(offset) +
                    static_cast<double>(wire_bytes) * 10000.0 / static_cast<double>(baudrate);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

// Total time limit for one read, from a budget in milliseconds with half a
// millisecond of rounding already added. Every read must end: a zero limit
// would mean "no limit", so the limit is at least 1 ms; and it never wraps
// past the largest 32-bit value.
constexpr std::uint32_t read_limit_ms(double ms) noexcept {
  constexpr double kMax = 4294967294.0;
  if (!(ms >= 1.0)) {
    return 1;
  }
  if (ms >= kMax) {
    return static_cast<std::uint32_t>(kMax);
  }
  return static_cast<std::uint32_t>(ms);
}

} // namespace zq::packet
