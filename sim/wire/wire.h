// SPDX-License-Identifier: MIT
// Packets as bytes: the checksum, building a packet, and the hex text that
// the control channel, the tests and the benchmarks write bytes in. Pure
// code, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zqsim {

using Bytes = std::vector<uint8_t>;

// ~(sum of bytes) & 0xFF: the packet checksum over ID, LEN, INSTR/ERR, params.
uint8_t checksum(const uint8_t *bytes, size_t n);

// FF FF id len=params+2 code params... chk, with a correct checksum; `code`
// is the instruction of a request or the error byte of a reply.
Bytes make_packet(uint8_t id, uint8_t code, const uint8_t *params, size_t n);
inline Bytes make_packet(uint8_t id, uint8_t code, const Bytes &params) {
  return make_packet(id, code, params.data(), params.size());
}

// Two upper-case hex digits a byte, `separator` between bytes:
// to_hex(bytes, 3, " ") == "FF FF 01".
std::string to_hex(const uint8_t *bytes, size_t n, std::string_view separator = "");
inline std::string to_hex(const Bytes &bytes, std::string_view separator = "") {
  return to_hex(bytes.data(), bytes.size(), separator);
}

// Hex digits, two a byte, in words separated by white space ("FF FF 01",
// "FFFF01"); nothing if a word has an odd count or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

} // namespace zqsim
