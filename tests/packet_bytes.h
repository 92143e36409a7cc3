// SPDX-License-Identifier: MIT
// Byte strings and packets, for tests. A failed comparison of two Bytes
// prints them in hex, as the tests write them: "FF FF 01 02 01 FB" vs
// "FF FF 01 02 00 FC".
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace zqtest {

struct Bytes : std::vector<std::uint8_t> {
  using std::vector<std::uint8_t>::vector;
  Bytes() = default;
  Bytes(std::vector<std::uint8_t> bytes) : std::vector<std::uint8_t>(std::move(bytes)) {}
};

// Found by GoogleTest's printer.
inline void PrintTo(const Bytes &bytes, std::ostream *out) {
  static const char digits[] = "0123456789ABCDEF";
  *out << '"';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    *out << (i > 0 ? " " : "") << digits[bytes[i] >> 4] << digits[bytes[i] & 15];
  }
  *out << '"';
}

// A packet with its checksum: FF FF id len=params+2 code params... chk.
inline Bytes packet(std::uint8_t id, std::uint8_t code, const Bytes &params = {}) {
  Bytes out;
  out.reserve(params.size() + 6);
  for (std::uint8_t b : {std::uint8_t{0xFF}, std::uint8_t{0xFF}, id,
                         static_cast<std::uint8_t>(params.size() + 2), code}) {
    out.push_back(b);
  }
  for (std::uint8_t b : params) {
    out.push_back(b);
  }
  unsigned sum = 0;
  for (std::size_t i = 2; i < out.size(); ++i) {
    sum += out[i];
  }
  out.push_back(static_cast<std::uint8_t>(~sum));
  return out;
}

} // namespace zqtest
