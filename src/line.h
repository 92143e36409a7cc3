// SPDX-License-Identifier: MIT
// Packets on the line: sending one instruction packet, and receiving one
// status packet under its deadline (header, then the body it announces,
// then the checksum), with the echo hooks of echo.h in between.
#pragma once

#include "port.h"

#include <cstdint>

namespace zq {

// One reception in progress: the caller's buffer, the deadlines of its
// budget and the bytes placed so far. Built and used under ioLock.
class Reception {
public:
  // `widened`: the ms by which the port widened `timeout` for its line's
  // lateness (0 for a caller's own budget).
  Reception(ComPort *port, std::uint8_t *buffer, std::uint32_t size, std::uint32_t timeout,
            std::uint32_t widened, Status &st) noexcept;

  using Result = ReadResult;

  // Reads the 5-byte header into the buffer by the header deadline.
  bool read_header() noexcept;
  // From a header in the buffer: refuses a late or unacceptable one, reports
  // the error byte, reads the body it announces and checks the checksum.
  Result read_rest() noexcept;
  // Reads `n` bytes into `out` by the header deadline (bytes that follow
  // what was read, or the start of a further packet); the count read.
  std::uint32_t read_more(std::uint8_t *out, std::uint32_t n, bool arrived) noexcept;

  // Forgets what was read: the next packet is the reply. `header`: its first
  // `n` bytes, already read, go to the buffer's start.
  void restart(const std::uint8_t *header = nullptr, std::uint32_t n = 0) noexcept;

  // Ends the reception with `bit`; `early`: before its budget ran out, on
  // bytes that were no sound reply, whose device may still be talking.
  bool fail(unsigned bit, bool early = false) noexcept;
  bool fail(Result result) noexcept;

  ComPort *port() const noexcept { return port_; }
  const std::uint8_t *bytes() const noexcept { return buffer_; }
  std::uint32_t size() const noexcept { return size_; }
  std::uint32_t got() const noexcept { return got_; }
  Status &status() const noexcept { return st_; }

private:
  ComPort *port_;
  std::uint8_t *buffer_;
  std::uint32_t size_;
  Status &st_;
  sys::Ticks deadline_;       // the end of the budget
  sys::Ticks headerDeadline_; // the budget plus the read's slack
  sys::Ticks ownEnd_;         // the end of the budget before any widening
  std::uint32_t got_ = 0;     // bytes in the buffer
};

// After a reply that was not the one asked for, whose device may still be
// answering: the next send first lets the line fall silent, within the
// budget of the reception that just ended. `other_device`: the reply came
// from another ID, so the device asked may still answer too, and the next
// send to it listens for that reply first. Takes ioLock.
void hold_line(ComPort *port, bool other_device) noexcept;

// Checks a packet against the packet layer's rules and sends it. Takes ioLock.
bool transmit(ComPort *port, std::uint8_t id, std::uint8_t instruction, const std::uint8_t *params,
              std::uint32_t n, Status &st) noexcept;

// Receives one status packet into `buffer` within `timeout` ms; `received`
// (may be null) gets the bytes placed; `widened`: the part of `timeout` that
// widens an exchange's budget for the line's learnt lateness. Bytes that
// arrive after the budget (less that part) teach the port its lateness.
// Takes ioLock.
bool receive_packet(ComPort *port, std::uint8_t *buffer, std::uint32_t size,
                    std::uint32_t *received, std::uint32_t timeout, Status &st,
                    std::uint32_t widened = 0) noexcept;

// Lets the last packet leave at the old speed, then changes the line's.
// Takes ioLock.
bool change_speed(ComPort *port, std::int32_t baudrate) noexcept;

// Drops unread input and writes `n` bytes; false when the device failed or
// stopped taking bytes. The caller holds ioLock.
bool write_packet(ComPort *port, const std::uint8_t *packet, std::uint32_t n) noexcept;

} // namespace zq
