// SPDX-License-Identifier: MIT
// Status and instruction packets as byte vectors, for tests.
#pragma once

#include <cstdint>
#include <vector>

namespace zqtest {

using Bytes = std::vector<std::uint8_t>;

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
