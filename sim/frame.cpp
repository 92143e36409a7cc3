// SPDX-License-Identifier: MIT
#include "frame.h"

namespace zqsim {

uint8_t checksum(const uint8_t *bytes, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += bytes[i];
  return static_cast<uint8_t>(~sum & 0xFF);
}

Bytes make_packet(uint8_t id, uint8_t code, const Bytes &params) {
  Bytes p;
  p.reserve(params.size() + 6);
  for (uint8_t b :
       {uint8_t{0xFF}, uint8_t{0xFF}, id, static_cast<uint8_t>(params.size() + 2), code})
    p.push_back(b);
  for (uint8_t b : params)
    p.push_back(b);
  p.push_back(checksum(p.data() + 2, p.size() - 2));
  return p;
}

Packet decode(const Bytes &frame) {
  Packet p;
  p.id = frame[2];
  p.code = frame[4];
  p.params.assign(frame.begin() + 5, frame.end() - 1);
  p.checksum_ok = checksum(frame.data() + 2, frame.size() - 3) == frame.back();
  return p;
}

std::optional<Bytes> FrameParser::push(uint8_t byte) {
  Bytes &rx = pending_;
  rx.push_back(byte);
  for (;;) {
    if (!rx.empty() && rx[0] != 0xFF) {
      rx.erase(rx.begin());
      continue;
    }
    if (rx.size() >= 2 && rx[1] != 0xFF) {
      rx.erase(rx.begin());
      continue;
    }
    if (rx.size() >= 3 && rx[2] == 0xFF) { // a longer preamble: slide along
      rx.erase(rx.begin());
      continue;
    }
    if (rx.size() >= 4 && (rx[3] < 2 || rx[3] > kMaxInstructionParams + 2)) {
      rx.erase(rx.begin());
      continue;
    }
    if (rx.size() < 4 || rx.size() < 4u + rx[3])
      return std::nullopt;
    Bytes frame(rx.begin(), rx.begin() + 4 + rx[3]);
    rx.erase(rx.begin(), rx.begin() + 4 + rx[3]);
    return frame;
  }
}

} // namespace zqsim
