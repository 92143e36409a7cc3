// SPDX-License-Identifier: MIT
// Learning a line's echo from the bytes after each send, and asking the
// line when those bytes cannot tell (see echo.h for the rules).
#include "echo.h"

#include "line.h"

namespace zq::echo {
namespace {

namespace pk = packet;

// What came back within the listening window after a packet was sent.
enum class Heard {
  kEcho,    // the packet, byte for byte
  kSilence, // nothing at all
  kOther,   // anything else: noise, a collision, a reply
  kPortFailed,
};

// Listens for the echo of `packet`, sent already, for as long as a reply
// budget for its bytes: the port's offset plus their wire time, plus the
// read's slack.
Heard listen(ComPort *port, const std::uint8_t *packet, std::uint32_t size) noexcept {
  std::uint8_t back[pk::kMaxInstructionSize];
  std::uint32_t got = 0;
  const sys::Ticks until = pk::header_read_deadline(sys::now(), timeout_for(port, size), sysfreq);
  if (!port->ops->read(port, back, size, until, false, &got)) {
    return Heard::kPortFailed;
  }
  if (got == 0) {
    return Heard::kSilence;
  }
  return got == size && std::memcmp(back, packet, size) == 0 ? Heard::kEcho : Heard::kOther;
}

// The line gave a packet back.
void echoes(Echo &echo) noexcept {
  echo.line = Line::kEchoing;
  echo.echoed = true;
}

// Learns from what came back after a packet no device answers.
void learn(Echo &echo, Heard heard) noexcept {
  if (heard == Heard::kEcho) {
    echoes(echo);
  } else if (heard == Heard::kSilence) {
    echo.line = Line::kClean;
  }
}

// The packet sent came back whole where a reply could be the same bytes,
// on a line not known to echo: its echo if a further packet follows within
// the budget. If none does: on a line that has echoed, its echo with the
// reply lost; on a line that never did and was found clean, the device's
// answer; otherwise the line is asked.
Verdict settle(Reception &r, Echo &echo) noexcept {
  std::uint8_t next[pk::kHeaderSize];
  const std::uint32_t got = r.read_more(next, pk::kHeaderSize, false);
  if (got > 0) {
    echoes(echo);
    r.restart(next, got);
    if (got == pk::kHeaderSize) {
      return Verdict::kHeaderNext;
    }
    r.fail(STATUS_TIMEOUT);
    return Verdict::kFailed;
  }
  if (echo.echoed) {
    r.restart();
    r.fail(STATUS_TIMEOUT);
    return Verdict::kFailed;
  }
  if (echo.line == Line::kClean) {
    return Verdict::kReply;
  }
  ComPort *port = r.port();
  if (!write_packet(port, kProbe, sizeof kProbe)) {
    r.restart();
    r.fail(STATUS_PORT);
    return Verdict::kFailed;
  }
  const Heard heard = listen(port, kProbe, sizeof kProbe);
  learn(echo, heard);
  if (heard == Heard::kSilence) {
    return Verdict::kReply; // the bytes were the device's answer
  }
  // The request's echo, and no device behind it; or a line that answers
  // its question with noise, which no value may come from.
  r.restart();
  r.fail(heard == Heard::kEcho ? STATUS_TIMEOUT : STATUS_INVALID, heard != Heard::kEcho);
  return Verdict::kFailed;
}

} // namespace

void before_send(ComPort *port) noexcept {
  Echo &echo = port->echo;
  if (!echo.due) {
    return;
  }
  echo.due = false;
  // After a packet to one ID a device's reply may follow, which teaches
  // nothing here; on a line that echoes, its echo comes first.
  if (echo.line == Line::kEchoing ||
      (echo.line == Line::kUnknown && echo.sent[2] == BROADCAST_ID)) {
    learn(echo, listen(port, echo.sent, echo.sentSize));
  }
}

void sent(ComPort *port, const std::uint8_t *packet, std::uint32_t size) noexcept {
  Echo &echo = port->echo;
  echo.due = true;
  std::memcpy(echo.sent, packet, size);
  echo.sentSize = size;
}

Verdict judge(Reception &r, ReadResult result) noexcept {
  using Result = ReadResult;
  Echo &echo = r.port()->echo;
  const std::uint8_t *bytes = r.bytes();
  const bool echoing = echo.line == Line::kEchoing;
  if (result == Result::kInvalid && echo.repeats(bytes, pk::kHeaderSize)) {
    // A header no reply can have, repeating the request's: its echo when
    // the rest repeats it too.
    std::uint8_t rest[pk::kMaxInstructionSize];
    const std::uint32_t n = echo.sentSize - pk::kHeaderSize;
    if (r.read_more(rest, n, true) != n || std::memcmp(rest, echo.sent + pk::kHeaderSize, n) != 0) {
      r.fail(STATUS_INVALID, true);
      return Verdict::kFailed;
    }
    echoes(echo);
    r.restart();
    return Verdict::kEchoTaken;
  }
  if (result != Result::kSound) {
    // Where the echo should be, damage of the echo; otherwise no reply.
    if (echoing) {
      r.status().assign(0); // its "error byte" is the request's instruction
      r.fail(STATUS_INVALID, true);
    } else {
      r.fail(result);
    }
    return Verdict::kFailed;
  }
  if (!echo.repeats_whole(bytes, r.got())) {
    // A sound reply where the echo would be: a line that echoes returns
    // the request first, so this one does not, or no longer does.
    echo.line = echoing ? Line::kUnknown : Line::kClean;
    return Verdict::kReply;
  }
  if (echoing || !pk::echo_passes_as_reply(echo.sent, echo.sentSize)) {
    echoes(echo);
    r.restart();
    return Verdict::kEchoTaken;
  }
  return settle(r, echo);
}

} // namespace zq::echo
