// SPDX-License-Identifier: MIT
// Byte strings and packets, for tests: the simulator's own packet building
// and hex text (wire.h) in the tests' terms. A failed comparison of two
// Bytes prints them in hex, as the tests write them: "FF FF 01 02 01 FB" vs
// "FF FF 01 02 00 FC".
#pragma once

#include "wire.h"

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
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
  return zqsim::to_hex(bytes, n, " ");
}

// "FF FF 01" -> {0xFF, 0xFF, 0x01}. Text that is not hex is a fault of the
// test itself: it throws, which fails the test.
inline Bytes hex(std::string_view text) {
  auto bytes = zqsim::from_hex(text);
  if (!bytes) {
    throw std::invalid_argument("not hex: " + std::string(text));
  }
  return Bytes(std::move(*bytes));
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
  return Bytes(zqsim::make_packet(id, code, params));
}

} // namespace zqtest
