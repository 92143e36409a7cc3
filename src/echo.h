// SPDX-License-Identifier: MIT
// What a port knows of its line's echo. Some hosts reach a single-wire bus
// through a circuit that ties transmit and receive together, so every byte
// the host sends comes straight back before any device answers. A port
// starts not knowing its line and learns from the bytes that arrive right
// after a send:
//
// - bytes that differ from the packet sent and make an accepted reply: the
//   line is clean, for good (a line that echoes returns the request first);
// - the packet sent, coming back where no reply could be (the broadcast ID,
//   a write, a read of other than 2 bytes): the line echoes;
// - the packet sent, coming back where a reply could be the same bytes (a
//   ping answered with error byte 0x01 is byte for byte the ping): the line
//   echoes if a further packet follows within the budget; if nothing does,
//   the line is asked once with a packet no device answers (kProbe): its
//   echo comes back or it does not;
// - on a line taken to echo, a sound reply where the echo should be: the
//   line is unknown again (an adapter swapped, or the line was taught wrong).
//
// Whatever the port believes of its line, the first packet after a send that
// repeats the packet sent byte for byte is never taken as the answer while a
// further packet follows within the budget: that one is the reply, and the
// line echoes. A port that has ever seen its line echo never takes the
// packet sent for an answer at all (its echo, with the reply lost, or an
// echo a surprise made it doubt); only a line that never echoed, and was
// found clean by the replies or by the question, may have a device whose
// reply is the request's own bytes (a ping answered with error byte 0x01).
//
// The receive path (line.cpp) calls the hooks below at these points; the
// state lives in the port record under its ioLock.
#pragma once

#include "packet.h"

#include <cstdint>
#include <cstring>

struct ComPort;

namespace zq {

class Reception;

// How far a packet read from the line got: sound, or where it failed.
enum class ReadResult : std::uint8_t { kSound, kTimeout, kInvalid, kChecksum };

enum class Line : std::uint8_t {
  kUnknown, // nothing learnt yet
  kEchoing, // every packet sent comes back first
  kClean,   // nothing sent comes back
};

struct Echo {
  Line line = Line::kUnknown;
  bool echoed = false; // the line has echoed a packet since the port opened
  bool due = false;    // the last packet's echo (if the line has one) not yet taken
  std::uint32_t sentSize = 0;
  std::uint8_t sent[packet::kMaxInstructionSize]{};

  // `bytes` repeat the first `n` bytes of the packet sent last.
  bool repeats(const std::uint8_t *bytes, std::uint32_t n) const noexcept {
    return n <= sentSize && std::memcmp(bytes, sent, n) == 0;
  }
  bool repeats_whole(const std::uint8_t *bytes, std::uint32_t n) const noexcept {
    return n == sentSize && repeats(bytes, n);
  }
};

// The question put to a line that could not be told apart otherwise: a
// broadcast sync write with start address 0, data length 0 and no device
// entries. No device acts on it or answers it.
inline constexpr std::uint8_t kProbe[] = {0xFF, 0xFF, 0xFE, 0x04, 0x83, 0x00, 0x00, 0x7A};

namespace echo {

// Before a send: the echo of the last packet, when no reception took it off
// the line (a broadcast write), is let in and learnt from, so that it cannot
// pass for the next packet's echo. The caller holds ioLock.
void before_send(ComPort *port) noexcept;

// After a send: `packet` is the one whose echo is due now.
void sent(ComPort *port, const std::uint8_t *packet, std::uint32_t size) noexcept;

// What the first packet after a send turned out to be.
enum class Verdict {
  kReply,      // a reply: the packet in the buffer is the answer
  kEchoTaken,  // the echo, taken off the line: the reply comes next
  kHeaderNext, // the echo, and the header of the next packet is in the buffer
  kFailed,     // the reception failed; its bit is in the status word
};

// Judges the first packet of a reception after a send, as read so far with
// `result` (not a timeout): a sound packet, a damaged one, or a header that
// no reply can have (the rest of an echo is read here).
Verdict judge(Reception &r, ReadResult result) noexcept;

} // namespace echo
} // namespace zq
