// SPDX-License-Identifier: MIT
// The port record and the small helpers every part of the core shares: the
// caller's status word, the clock in milliseconds and the write deadline.
#pragma once

#include "zqlib.h"

#include "echo.h"
#include "link.h"
#include "packet.h"
#include "platform.h"

#include <atomic>
#include <cstdint>

struct ComPort {
  std::atomic<std::uint32_t> baudrate;      // divisor of every reply budget
  std::atomic<std::uint32_t> timeOutOffset; // ms added to every reply budget
  std::atomic<zq::sys::Handle> handle;      // kInvalidHandle until opened
  zq::sys::MutexStorage ioLock;             // one send, one receive or a speed change
  zq::sys::MutexStorage transactionLock;    // one whole request/reply exchange
  const char *path = nullptr;               // the whole path, stored after the record
  zq::sys::SavedLine saved{};               // the line's settings found at open
  std::uint32_t pointer = 0;                // which caller's pointer names it
  std::atomic<std::int32_t> users{0};       // calls in progress on the port
  // The end of the last reception's budget (plus the read's slack). Under
  // ioLock.
  zq::sys::Ticks receptionEnd = 0;
  // The ID of the last packet sent; after a reception that ran out of time,
  // the ID it waited for, the end of that reception's own budget (without
  // the widening below), and until when that device's late reply may still
  // come (lateUntil 0: none pending). Under ioLock.
  std::uint8_t sentId = 0;
  bool sentAwaitsReply = false; // to its ID, or a group read's replies
  std::uint8_t lateId = 0;
  zq::sys::Ticks lateFrom = 0;
  zq::sys::Ticks lateUntil = 0;
  // IDs whose last timeout was followed by silence for the whole listening
  // window of the lateness bound: a device taken to be absent, whose next
  // timeouts are listened out for the learnt lateness only (one bit per
  // ID; `lateWhole`: the pending listening is the whole window). Under
  // ioLock.
  std::uint8_t silentIds[32]{};
  bool lateWhole = false;
  // The pending listening ends early only at a sound reply from lateId
  // (bytes that were not its reply were seen already), not at any bytes.
  bool lateReply = false;
  // How late the line has been seen to be: the most by which bytes arrived
  // after the end of a reception's own budget, in whole ms rounded up, at
  // most packet::kMaxLatenessMs; 0 until anything was late. It widens the
  // budget of every exchange and the listening after a timeout. Written
  // under ioLock, read before it.
  std::atomic<std::uint32_t> lateness{0};
  // After bytes that were no sound reply: when they ended, and the end of
  // that reception's budget, past which the next send does not wait for
  // the line to fall silent (quietUntil 0: no wait). Under ioLock.
  zq::sys::Ticks quietFrom = 0;
  zq::sys::Ticks quietUntil = 0;
  // What the line has shown of its echo, and the last packet sent. Under
  // ioLock.
  zq::Echo echo;
  // The line's backend (a serial device or a network link), set at open,
  // and a network link's state.
  const zq::LineOps *ops = nullptr;
  zq::NetLink net;
  // While the line is recorded (capture.h): the port's own backend, under
  // the recording one in `ops`, and the port's interface in the file.
  const zq::LineOps *recorded = nullptr;
  std::uint32_t captureIf = 0;
  // The round trip a network link adds to every reply, in whole ms rounded
  // up, at most zq::kMaxRoundTripMs; 0 on a serial device. Measured at open
  // and at each speed change, and kept current from the replies.
  std::atomic<std::uint32_t> roundTrip{0};
};

namespace zq {

inline bool silent(const ComPort *port, std::uint8_t id) noexcept {
  return (port->silentIds[id / 8] >> (id % 8) & 1) != 0;
}
inline void set_silent(ComPort *port, std::uint8_t id, bool on) noexcept {
  const auto bit = static_cast<std::uint8_t>(1u << (id % 8));
  port->silentIds[id / 8] = static_cast<std::uint8_t>(on ? port->silentIds[id / 8] | bit
                                                         : port->silentIds[id / 8] & ~bit);
}

// Clock ticks per second, read once when the library is loaded.
extern sys::Ticks sysfreq;

// The clock's ticks for a budget in milliseconds.
inline sys::Ticks ticks(std::uint64_t ms) noexcept {
  return packet::ms_to_ticks(ms, sysfreq);
}

// Writes to a caller's status word that may be absent.
class Status {
public:
  explicit Status(std::uint16_t *word) noexcept : word_(word) {}
  void assign(unsigned bits) noexcept {
    if (word_ != nullptr) {
      *word_ = static_cast<std::uint16_t>(bits);
    }
  }
  void add(unsigned bits) noexcept {
    if (word_ != nullptr) {
      *word_ = static_cast<std::uint16_t>(*word_ | bits);
    }
  }

private:
  std::uint16_t *word_;
};

inline std::uint32_t speed_of(const ComPort *port) noexcept {
  return port->baudrate.load(std::memory_order_relaxed);
}

inline std::uint32_t offset_of(const ComPort *port) noexcept {
  return port->timeOutOffset.load(std::memory_order_relaxed);
}

inline sys::Handle handle_of(const ComPort *port) noexcept {
  return port->handle.load(std::memory_order_relaxed);
}

// What the port has learnt of its line's lateness, in ms (see ComPort).
inline std::uint32_t lateness_of(const ComPort *port) noexcept {
  return port->lateness.load(std::memory_order_relaxed);
}

// The round trip a network link adds to each reply, in ms (see ComPort).
inline std::uint32_t round_trip_of(const ComPort *port) noexcept {
  return port->roundTrip.load(std::memory_order_relaxed);
}

// The reply budget of an exchange that puts `wire_bytes` bytes on the line,
// plus a network link's round trip, widened by the line's learnt lateness
// `late` (ms).
inline std::uint32_t timeout_for(const ComPort *port, std::uint32_t wire_bytes,
                                 std::uint32_t late = 0) noexcept {
  const std::uint32_t offset = offset_of(port) + round_trip_of(port);
  const std::uint32_t own = packet::reply_timeout_ms(
      offset >= offset_of(port) ? offset : offset_of(port), speed_of(port), wire_bytes);
  return own + late >= own ? own + late : own; // a wrapped budget is not widened
}

// On a network line the bytes come through a server that passes them on
// as it gets to them: a pause in their arrival is no pause on the line,
// which is taken as silent there only after this much more.
inline constexpr std::uint32_t kNetQuietMs = 30;

// The quiet margin at the port's speed (see packet::quiet_margin_us), and
// on a network line the server's share.
inline sys::Ticks quiet_margin(const ComPort *port) noexcept {
  const sys::Ticks line = packet::us_to_ticks(packet::quiet_margin_us(speed_of(port)), sysfreq);
  return port->net.scheme == telnet::Scheme::kNone ? line : line + ticks(kNetQuietMs);
}

// Deadline for writing `n` bytes at the port's speed: their wire time twice
// over plus a generous margin. A line without flow control takes bytes at
// its pace; only a device that stopped reading runs into this.
inline sys::Ticks write_deadline(const ComPort *port, std::uint32_t n) noexcept {
  constexpr std::uint32_t kWriteMarginMs = 100;
  const std::uint64_t baud = speed_of(port);
  const std::uint64_t wire_ms = (static_cast<std::uint64_t>(n) * 10 * 1000 + baud - 1) / baud;
  return sys::now() + ticks(2 * wire_ms + kWriteMarginMs);
}

// Lets the bytes written so far leave before the output is purged (close,
// speed change): bounded by the wire time of the largest packet plus the
// margin, far more than any write of the library leaves queued.
inline void drain_output(ComPort *port) noexcept {
  port->ops->drain(port, write_deadline(port, 2 * packet::kMaxInstructionSize));
}

} // namespace zq
