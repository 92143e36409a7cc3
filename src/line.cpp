// SPDX-License-Identifier: MIT
// Sending one instruction packet and receiving one status packet.
#include "line.h"

#include <algorithm>
#include <utility>

namespace zq {

namespace pk = packet;

namespace {

// What a settle heard: when its first byte came (0 if none did), and
// whether a whole sound status packet from the awaited ID was among them.
struct Heard {
  sys::Ticks first = 0;
  bool reply = false;
};

// Reads and drops what the line brings until it has been silent up to
// `silent_until` (bytes already waiting count, even when that has passed),
// which moves to `quiet` ticks after each arrival; never past `bound`. With
// `awaited`, bytes that were not yet its sound reply keep the wait up to
// `silent_until` as given: only the reply, or the bound, ends it early. The
// caller holds ioLock.
Heard settle(ComPort *port, sys::Ticks silent_until, sys::Ticks quiet, sys::Ticks bound,
             const std::uint8_t *awaited = nullptr) noexcept {
  Heard heard;
  const sys::Ticks await_until = silent_until;
  // The newest bytes, as long as the largest status packet at least.
  std::uint8_t seen[2 * pk::kLargestStatusPacket];
  std::uint32_t n = 0;
  for (;;) {
    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    if (!port->ops->read(port, &byte, 1, std::min(silent_until, bound), false, &got) || got == 0) {
      return heard;
    }
    if (awaited == nullptr || heard.reply) {
      port->ops->discard_input(port); // the rest of what came with it
    } else {
      if (n == sizeof seen) {
        constexpr std::uint32_t keep = pk::kLargestStatusPacket - 1;
        std::copy(seen + n - keep, seen + n, seen);
        n = keep;
      }
      seen[n++] = byte;
      std::uint32_t more = 0;
      port->ops->read(port, seen + n, sizeof seen - n, 0, true, &more); // what came with it
      n += more;
      heard.reply = pk::holds_status_from(seen, n, *awaited);
    }
    const sys::Ticks now = sys::now();
    if (heard.first == 0) {
      heard.first = now;
    }
    if (now >= bound) {
      return heard;
    }
    silent_until =
        awaited == nullptr || heard.reply ? now + quiet : std::max(await_until, now + quiet);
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

// The reception waiting for `id`'s reply ends, at the end `own_end` of its
// own budget or before it; its device may still answer it. Nothing tells a
// late device from an absent one, so the next send to it listens for its
// reply up to the lateness bound, plus the quiet margin; once such a
// listening heard nothing, only as long as the line has been seen to be
// late. `whole_reply`: only a sound reply from it ends the listening
// early (bytes that were no reply of its were seen already); otherwise any
// bytes do.
void await_late(ComPort *port, std::uint8_t id, sys::Ticks own_end, bool whole_reply) noexcept {
  port->lateId = id;
  port->lateFrom = own_end;
  port->lateWhole = !silent(port, id);
  port->lateReply = whole_reply;
  const std::uint32_t listen = port->lateWhole ? pk::kMaxLatenessMs : lateness_of(port);
  port->lateUntil = sys::now() + quiet_margin(port) + ticks(listen);
}

// The device a single request went to, if it still owes its reply.
bool owes_reply(const ComPort *port) noexcept {
  return port->sentAwaitsReply && port->sentId <= pk::kMaxReplyId;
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
    // Bytes that were not its reply (noise, another ID, the request's
    // echo): the device asked has yet to answer, and may do so after the
    // line falls quiet. A packet from it with a broken checksum was its
    // reply.
    const bool its_own = bit == STATUS_CHECKSUM && got_ > 2 && buffer_[2] == port_->sentId;
    if (owes_reply(port_) && !its_own) {
      await_late(port_, port_->sentId, ownEnd_, true);
    }
  } else if (bit == STATUS_TIMEOUT && port_->sentAwaitsReply) {
    // A device that has not answered in full within its budget may still
    // answer, or send the rest of its reply: that must not pass for the
    // answer to the next request to it. (Bytes taken for the start of a
    // reply may have been the tail of an earlier one.)
    await_late(port_, port_->sentId, ownEnd_, false);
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

void hold_line(ComPort *port, bool other_device) noexcept {
  sys::LockGuard io(port->ioLock);
  hold_back(port);
  if (other_device && owes_reply(port)) {
    await_late(port, port->sentId, port->receptionEnd, true);
  }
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

// Before a send to `id`: after bytes that were no sound reply, their
// device may still be talking, and what it still sends must neither pass
// for the next reply nor collide with this request; the device whose last
// reception ended without its reply may still answer it, and before it is
// asked again that reply is let in and dropped, and teaches the port how
// late its line is (a late reply from another ID is refused by the ID
// check). The caller holds ioLock.
void hear_out(ComPort *port, std::uint8_t id) noexcept {
  const sys::Ticks quiet = quiet_margin(port);
  if (port->lateUntil != 0 && sys::now() >= port->lateUntil) {
    port->lateUntil = 0;
  }
  const bool late = port->lateUntil != 0 && id == port->lateId;
  if (!late) {
    if (port->quietUntil != 0) {
      // The reply another device still owes may be among what is dropped:
      // then nothing is owed any more.
      const bool owed = port->lateUntil != 0 && port->lateReply;
      const Heard heard =
          settle(port, port->quietFrom + quiet, quiet, std::exchange(port->quietUntil, 0),
                 owed ? &port->lateId : nullptr);
      if (heard.reply) {
        set_silent(port, port->lateId, false);
        port->lateUntil = 0;
      }
    }
    return;
  }
  sys::Ticks silent_until = port->lateUntil;
  sys::Ticks bound = port->lateUntil + quiet;
  if (port->quietUntil != 0) {
    silent_until = std::max(silent_until, port->quietFrom + quiet);
    bound = std::max(bound, std::exchange(port->quietUntil, 0));
  }
  const Heard heard =
      settle(port, silent_until, quiet, bound, port->lateReply ? &port->lateId : nullptr);
  const bool answered = port->lateReply ? heard.reply : heard.first != 0;
  if (answered) {
    learn_lateness(port, heard.first, port->lateFrom);
  }
  if (answered || port->lateWhole) {
    set_silent(port, id, !answered);
  }
  port->lateUntil = 0;
}

// Builds and writes one instruction packet. Takes ioLock.
bool send_packet(ComPort *port, std::uint8_t id, std::uint8_t instruction,
                 const std::uint8_t *params, std::uint32_t n, Status &st) noexcept {
  sys::LockGuard io(port->ioLock);
  st.assign(0);
  std::uint8_t packet[pk::kMaxInstructionSize];
  const std::uint32_t size = pk::build_instruction(packet, id, instruction, params, n);

  hear_out(port, id);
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
    if (port->lateUntil != 0 && r.bytes()[2] == port->lateId) {
      port->lateUntil = 0; // the late reply owed, taken by this reception
    }
  }
  if (received != nullptr) {
    *received = r.got();
  }
  return ok;
}

} // namespace zq
