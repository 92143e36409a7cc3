// SPDX-License-Identifier: MIT
#include "frame.h"

namespace zqsim {

// Indexes without checking, so the frame needs at least 6 bytes; FrameParser::push ensures that by
// refusing a LEN below 2.
Packet decode(const Bytes &frame) {
  Packet p;
  p.id = frame[2];
  p.code = frame[4];
  p.params.assign(frame.begin() + 5, frame.end() - 1);
  // Leaves out the two FF bytes and the checksum itself: a 6-byte frame sums 3 bytes, id, LEN and
  // code.
  p.checksum_ok = checksum(frame.data() + 2, frame.size() - 3) == frame.back();
  return p;
}

std::optional<Bytes> FrameParser::push(uint8_t byte) {
  Bytes &rx = pending_;
  rx.push_back(byte);
  // Dropping a byte shifts all the others, so each drop starts the checks again from the first
  // byte.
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
