// SPDX-License-Identifier: MIT
// Packets on the wire: taking a frame apart, and cutting the host's byte
// stream into frames (the checksum and building a packet are in wire.h).
// Pure code, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "wire.h"

namespace zqsim {

// The most parameters an instruction packet may carry (LEN = params + 2).
constexpr size_t kMaxInstructionParams = 143;

// A complete frame taken apart: FF FF id len code params... chk.
struct Packet {
  uint8_t id = 0;
  uint8_t code = 0;
  Bytes params;
  bool checksum_ok = false;
};
Packet decode(const Bytes &frame);

// Cuts the host's bytes into frames. Syncs on FF FF; an ID of FF slides the
// sync by one byte (a longer preamble); a LEN below 2 or above the largest
// instruction drops one byte and resyncs.
class FrameParser {
public:
  // Takes one byte; returns the frame it completes, if it completes one.
  std::optional<Bytes> push(uint8_t byte);
  // Bytes held that do not make a frame yet.
  const Bytes &pending() const { return pending_; }
  void clear() { pending_.clear(); }

private:
  Bytes pending_;
};

} // namespace zqsim
