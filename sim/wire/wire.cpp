// SPDX-License-Identifier: MIT
#include "wire.h"

namespace zqsim {

uint8_t checksum(const uint8_t *bytes, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += bytes[i];
  return static_cast<uint8_t>(~sum & 0xFF);
}

// LEN counts the code and the checksum besides the parameters, so n may be at most 253 for it to
// fit its byte.
Bytes make_packet(uint8_t id, uint8_t code, const uint8_t *params, size_t n) {
  Bytes p;
  p.reserve(n + 6);
  for (uint8_t b : {uint8_t{0xFF}, uint8_t{0xFF}, id, static_cast<uint8_t>(n + 2), code})
    p.push_back(b);
  p.insert(p.end(), params, params + n);
  // The sum skips the two FF bytes and is taken before the checksum itself is appended: ID 1, code
  // 1 and no parameters give 01+02+01 = 04, so FB.
  p.push_back(checksum(p.data() + 2, p.size() - 2));
  return p;
}

std::string to_hex(const uint8_t *bytes, size_t n, std::string_view separator) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * (2 + separator.size()));
  for (size_t i = 0; i < n; ++i) {
    if (i > 0)
      out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  Bytes out;
  size_t i = 0;
  while (i < text.size()) {
    if (space(text[i])) {
      ++i;
      continue;
    }
    // Checked before the pair is read, so text[i + 1] is never past the end; "FFF" fails at its
    // third digit.
    if (i + 1 >= text.size() || space(text[i + 1]))
      return std::nullopt; // an odd count of digits in a word
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
  }
  // Empty or all-blank text ends here with an empty vector, which callers can tell from nullopt.
  return out;
}

} // namespace zqsim
