// SPDX-License-Identifier: MIT
// The line below the exchange: a serial device, or a network link to a
// server that forwards one (RFC 2217 or raw TCP). The kind is chosen once,
// at open, from the port's name; the layers above call the port's
// backend and never ask which kind of line they have.
#pragma once

#include "platform.h"
#include "telnet.h"

#include <atomic>
#include <cstdint>

struct ComPort;

namespace zq {

// One kind of line: the platform's serial calls, with the same contracts
// (platform.h), on the port's own line.
struct LineOps {
  bool (*query)(ComPort *port) noexcept;
  bool (*set_speed)(ComPort *port, std::int32_t baudrate) noexcept;
  void (*discard_input)(ComPort *port) noexcept;
  bool (*drain)(ComPort *port, sys::Ticks deadline) noexcept;
  bool (*write)(ComPort *port, const std::uint8_t *data, std::uint32_t n, sys::Ticks deadline,
                std::uint32_t *written) noexcept;
  bool (*read)(ComPort *port, std::uint8_t *data, std::uint32_t n, sys::Ticks deadline,
               bool arrived, std::uint32_t *got) noexcept;
  void (*close)(ComPort *port) noexcept;
};

// What a network line keeps between calls, inside the port record. Under
// ioLock once the port is open, but `gone`, which ZQ_Active also reads and
// sets without it.
struct NetLink {
  telnet::Scheme scheme = telnet::Scheme::kNone;
  std::atomic<bool> gone{false}; // the server closed or reset the connection
  bool purgeDue = false;         // the server's input purge goes ahead of the next packet
  telnet::Decoder decoder;
  telnet::Options options;
  std::uint32_t speed = 0;    // the line speed the server last confirmed
  std::uint32_t answered = 0; // a bit per com-port command answered since asked
  std::uint32_t answer[16] = {};
  // Data bytes received ahead of the read that wants them: one receive
  // takes all that has come (a whole reply), not a header at a time.
  std::uint8_t ahead[256] = {};
  std::uint16_t aheadAt = 0;
  std::uint16_t aheadEnd = 0;
  // The link's round trips last seen (at open, at speed changes, and from
  // each packet to the first bytes that came after it), the port's
  // roundTrip their median: one slow reply moves it not at all.
  sys::Ticks trips[7] = {};
  std::uint8_t tripAt = 0;
  sys::Ticks sentAt = 0; // when the last packet's wire time ends; 0 once bytes came after it
};

// The bound on the round trip a network link adds to every reply budget.
inline constexpr std::uint32_t kMaxRoundTripMs = 1000;

// Opens the line `name` names at `baudrate`: sets the port's backend and
// handle. False, with the system's reason set, when it cannot be opened.
bool line_open(ComPort *port, const char *name, std::int32_t baudrate) noexcept;

// The network backend; opens the link `a` names (line_open's contract).
bool net_open(ComPort *port, const telnet::Address &a, std::int32_t baudrate) noexcept;

} // namespace zq
