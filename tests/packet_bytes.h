// SPDX-License-Identifier: MIT
// Byte strings and packets, for tests. A failed comparison of two Bytes
// prints them in hex, as the tests write them: "FF FF 01 02 01 FB" vs
// "FF FF 01 02 00 FC".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zqtest {

struct Bytes : std::vector<std::uint8_t> {
  using std::vector<std::uint8_t>::vector;
  Bytes() = default;
  Bytes(std::vector<std::uint8_t> bytes) : std::vector<std::uint8_t>(std::move(bytes)) {}
};

// "FF FF 01": `n` bytes in hex, separated by spaces.
inline std::string hex(const std::uint8_t *bytes, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Found by GoogleTest's printer.
inline void PrintTo(const Bytes &bytes, std::ostream *out) {
  *out << '"' << hex(bytes.data(), bytes.size()) << '"';
}

// One byte string after another.
inline Bytes operator+(Bytes a, const std::vector<std::uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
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
