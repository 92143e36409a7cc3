// SPDX-License-Identifier: MIT
// Sending one instruction packet and receiving one status packet.
#include "line.h"

#include <algorithm>
#include <utility>

namespace zq {

namespace pk = packet;

namespace {

// Reads and drops what the line brings until it has been silent up to
// `silent_until` (bytes already waiting count, even when that has passed),
// which moves to `quiet` ticks after each arrival; never past `bound`. When
// the first byte came, or 0 if none did. The caller holds ioLock.
sys::Ticks settle(ComPort *port, sys::Ticks silent_until, sys::Ticks quiet,
                  sys::Ticks bound) noexcept {
  sys::Ticks first = 0;
  for (;;) {
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    if (!port->ops->read(port, &byte, 1, std::min(silent_until, bound), false, &got) || got == 0) {
      return first;
    }
    port->ops->discard_input(port); // the rest of what came with it
    const sys::Ticks now = sys::now();
    if (first == 0) {
      first = now;
    }
    if (now >= bound) {
      return first;
    }
    silent_until = now + quiet;
  }
}

// Bytes were seen at `at`, after the end at `from` of a reception's own
// budget: the line is at least that late.
void learn_lateness(ComPort *port, sys::Ticks at, sys::Ticks from) noexcept {
  const std::uint32_t late = pk::lateness_ms(at - from, sysfreq);
  if (late > lateness_of(port)) {
    port->lateness.store(late, std::memory_order_relaxed);
  }
}

// After bytes that were no sound reply, whose device may still be talking:
// the next send first lets the line fall silent, within the budget of the
// reception that met them; a sound reception before then ends the wait.
void hold_back(ComPort *port) noexcept {
  port->quietFrom = sys::now();
  port->quietUntil = port->receptionEnd;
}

} // namespace

Reception::Reception(ComPort *port, std::uint8_t *buffer, std::uint32_t size, std::uint32_t timeout,
                     std::uint32_t widened, Status &st) noexcept
    : port_(port), buffer_(buffer), size_(size), st_(st) {
  const sys::Ticks t0 = sys::now();
  deadline_ = t0 + ticks(timeout);
  ownEnd_ = deadline_ - ticks(std::min(widened, timeout));
  headerDeadline_ = pk::header_read_deadline(t0, timeout, sysfreq);
  port->receptionEnd = headerDeadline_;
}

bool Reception::read_header() noexcept {
  std::uint32_t n = 0;
  const bool ok = port_->ops->read(port_, buffer_, pk::kHeaderSize, headerDeadline_, false, &n);
  got_ = n;
  return ok && n == pk::kHeaderSize;
}

Reception::Result Reception::read_rest() noexcept {
  // A header completed within the read's slack is already too late.
  if (sys::now() > deadline_) {
    learn_lateness(port_, sys::now(), ownEnd_);
    return Result::kTimeout;
  }
  if (!pk::header_acceptable(buffer_, size_)) {
    return Result::kInvalid;
  }
  st_.add(buffer_[4]);
  const std::uint32_t rest = pk::announced_size(buffer_) - pk::kHeaderSize;
  std::uint32_t n = 0;
  const bool ok =
      port_->ops->read(port_, buffer_ + pk::kHeaderSize, rest,
                       pk::body_read_deadline(sys::now(), deadline_, sysfreq), true, &n);
  got_ += n;
  if (!ok || n < rest) {
    return Result::kTimeout;
  }
  if (sys::now() > deadline_) {
    st_.add(STATUS_TIMEOUT); // late but complete: reported, not failed
    learn_lateness(port_, sys::now(), ownEnd_);
  }
  return pk::reply_checksum_ok(buffer_) ? Result::kSound : Result::kChecksum;
}

std::uint32_t Reception::read_more(std::uint8_t *out, std::uint32_t n, bool arrived) noexcept {
  std::uint32_t n_read = 0;
  port_->ops->read(port_, out, n, headerDeadline_, arrived, &n_read);
  return n_read;
}

void Reception::restart(const std::uint8_t *header, std::uint32_t n) noexcept {
  st_.assign(0);
  for (std::uint32_t i = 0; i < n; ++i) {
    buffer_[i] = header[i];
  }
  got_ = n;
}

bool Reception::fail(unsigned bit, bool early) noexcept {
  st_.add(bit);
  if (early) {
    hold_back(port_);
  } else if (bit == STATUS_TIMEOUT && port_->sentAwaitsReply) {
    // A device that has not answered in full within its budget may still
    // answer, or send the rest of its reply: that must not pass for the
    // answer to the next request to it. (Bytes taken for the start of a
    // reply may have been the tail of an earlier one.) Nothing tells a late
    // device from an absent one, so it is listened for up to the lateness
    // bound, plus the quiet margin; once that heard nothing, only as long as
    // the line has been seen to be late.
    const std::uint8_t id = port_->sentId;
    port_->lateId = id;
    port_->lateFrom = ownEnd_;
    port_->lateWhole = !silent(port_, id);
    const std::uint32_t listen = port_->lateWhole ? pk::kMaxLatenessMs : lateness_of(port_);
    port_->lateUntil = sys::now() + quiet_margin(port_) + ticks(listen);
  }
  return false;
}

bool Reception::fail(Result result) noexcept {
  switch (result) {
  case Result::kInvalid:
    return fail(STATUS_INVALID, true);
  case Result::kChecksum:
    return fail(STATUS_CHECKSUM, true);
  default:
    return fail(STATUS_TIMEOUT);
  }
}

void hold_line(ComPort *port) noexcept {
  sys::LockGuard io(port->ioLock);
  hold_back(port);
}

bool write_packet(ComPort *port, const std::uint8_t *packet, std::uint32_t n) noexcept {
  // Unread input goes, so that the next reception sees only what answers
  // this packet.
  port->ops->discard_input(port);
  std::uint32_t written = 0;
  return port->ops->write(port, packet, n, write_deadline(port, n), &written) && written == n;
}

bool change_speed(ComPort *port, std::int32_t baudrate) noexcept {
  sys::LockGuard io(port->ioLock);
  drain_output(port);
  if (!port->ops->set_speed(port, baudrate)) {
    return false;
  }
  port->baudrate.store(static_cast<std::uint32_t>(baudrate), std::memory_order_relaxed);
  return true;
}

namespace {

// Builds and writes one instruction packet. Takes ioLock.
bool send_packet(ComPort *port, std::uint8_t id, std::uint8_t instruction,
                 const std::uint8_t *params, std::uint32_t n, Status &st) noexcept {
  sys::LockGuard io(port->ioLock);
  st.assign(0);
  std::uint8_t packet[pk::kMaxInstructionSize];
  const std::uint32_t size = pk::build_instruction(packet, id, instruction, params, n);

  // After bytes that were no sound reply, their device may still be
  // talking: what it still sends must not pass for the next reply, nor
  // collide with this request.
  if (port->quietUntil != 0) {
    const sys::Ticks quiet = quiet_margin(port);
    settle(port, port->quietFrom + quiet, quiet, std::exchange(port->quietUntil, 0));
  }
  // The device whose last reception ran out of time may still answer it:
  // before it is asked again, its late reply is let in and dropped, and
  // teaches the port how late its line is (a late reply from another ID is
  // refused by the ID check).
  if (port->lateUntil != 0) {
    const sys::Ticks now = sys::now();
    if (now >= port->lateUntil) {
      port->lateUntil = 0;
    } else if (id == port->lateId) {
      const sys::Ticks quiet = quiet_margin(port);
      const sys::Ticks heard = settle(port, port->lateUntil, quiet, port->lateUntil + quiet);
      if (heard != 0) {
        learn_lateness(port, heard, port->lateFrom);
      }
      if (heard != 0 || port->lateWhole) {
        set_silent(port, id, heard == 0);
      }
      port->lateUntil = 0;
    }
  }
  echo::before_send(port);
  if (!write_packet(port, packet, size)) {
    st.assign(STATUS_PORT); // failed, or the device stopped taking bytes
    return false;
  }
  port->sentId = id;
  port->sentAwaitsReply = id <= pk::kMaxReplyId || pk::is_group_read(id, instruction);
  echo::sent(port, packet, size);
  return true;
}

// The first packet of a reception, its echo judged, then the reply.
bool receive(Reception &r) noexcept {
  Echo &echo = r.port()->echo;
  // Right after a send the first packet may be that send's echo, whatever
  // the port believes of its line (on a line found clean, only a packet
  // that repeats the send is looked at twice).
  bool judge = std::exchange(echo.due, false);
  bool echo_taken = false;
  bool header_ready = false;
  for (;;) {
    if (!header_ready && !r.read_header()) {
      return r.fail(STATUS_TIMEOUT);
    }
    header_ready = false;
    const Reception::Result result = r.read_rest();
    if (result == Reception::Result::kTimeout || (result != Reception::Result::kSound && !judge)) {
      return r.fail(result);
    }
    if (!judge) {
      break;
    }
    judge = false;
    switch (echo::judge(r, result)) {
    case echo::Verdict::kReply:
      return (r.bytes()[4] & RX_ERROR_MASK) == 0;
    case echo::Verdict::kHeaderNext:
      header_ready = true;
      [[fallthrough]];
    case echo::Verdict::kEchoTaken:
      echo_taken = true;
      continue;
    case echo::Verdict::kFailed:
      return false;
    }
  }
  // An echo is not a reply, even twice: the request again after its echo is
  // a fault of the line.
  if (echo_taken && echo.repeats_whole(r.bytes(), r.got())) {
    r.status().assign(0); // its "error byte" is the request's instruction
    return r.fail(STATUS_INVALID, true);
  }
  return (r.bytes()[4] & RX_ERROR_MASK) == 0;
}

} // namespace

bool transmit(ComPort *port, std::uint8_t id, std::uint8_t instruction, const std::uint8_t *params,
              std::uint32_t n, Status &st) noexcept {
  // Never ID 0xFF, at most 143 parameters, and parameters to read when n > 0.
  if (id == 0xFF) {
    st.assign(STATUS_BAD_ID);
    return false;
  }
  if (n > pk::kMaxParams) {
    st.assign(STATUS_LENGTH);
    return false;
  }
  if (n > 0 && params == nullptr) {
    st.assign(STATUS_INVALID);
    return false;
  }
  return send_packet(port, id, instruction, params, n, st);
}

bool receive_packet(ComPort *port, std::uint8_t *buffer, std::uint32_t size,
                    std::uint32_t *received, std::uint32_t timeout, Status &st,
                    std::uint32_t widened) noexcept {
  sys::LockGuard io(port->ioLock);
  st.assign(0);
  Reception r(port, buffer, size, timeout, widened, st);
  const bool ok = receive(r);
  if (ok) {
    port->quietUntil = 0; // a sound reply: the line is in order again
  }
  if (received != nullptr) {
    *received = r.got();
  }
  return ok;
}

} // namespace zq
