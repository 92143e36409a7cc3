// SPDX-License-Identifier: MIT
// The exchanges: a request, its reply and the checks of that reply.
#include "exchange.h"

#include "line.h"

#include <cstring>
#include <initializer_list>

namespace zq {
namespace {

namespace pk = packet;

constexpr std::uint32_t kReadReplyBuffer = 250;
constexpr std::uint32_t kShortReplyBuffer = 10;
constexpr std::uint32_t kShortReplySize = 6; // a status packet without parameters
constexpr std::uint32_t kScanExtraMs = 320;
constexpr std::uint32_t kResetPauseMs = 1000;

// Bytes on the wire for one exchange (request plus reply).
constexpr std::uint32_t read_wire_bytes(std::uint32_t count) {
  return count + 14;
}
constexpr std::uint32_t write_wire_bytes(std::uint32_t count) {
  return count + 13;
}
constexpr std::uint32_t kPingWireBytes = 12;

// The port's transaction lock, held for one whole exchange.
class Transaction {
public:
  explicit Transaction(ComPort *port) noexcept : guard_(port->transactionLock) {}

private:
  sys::LockGuard guard_;
};

// A status packet received into a local buffer.
template <std::uint32_t Size> struct Reply {
  std::uint8_t bytes[Size];
  std::uint32_t length = 0;

  std::uint8_t id() const noexcept { return bytes[2]; }
  std::uint8_t error() const noexcept { return bytes[4]; }
};

// One request and its reply: sends the instruction, then receives the status
// packet within the budget for `wire_bytes` bytes, widened by as much as the
// line has been seen to be late. Both halves report through the caller's
// word.
template <std::uint32_t Size>
bool exchange(ComPort *port, std::uint8_t id, std::uint8_t instruction, const std::uint8_t *params,
              std::uint32_t n, std::uint32_t wire_bytes, Reply<Size> &reply, Status &st) noexcept {
  if (!transmit(port, id, instruction, params, n, st)) {
    return false;
  }
  // Learnt up to the hearing out before this send.
  const std::uint32_t budget = timeout_for(port, wire_bytes, lateness_of(port));
  return receive_packet(port, reply.bytes, Size, &reply.length, budget, st,
                        budget - timeout_for(port, wire_bytes));
}

// One check of a received reply: when `failed`, the exchange ends with 0
// and `bit` (if any) added to the word.
struct ReplyCheck {
  bool failed;
  unsigned bit;
};

// Runs the reply checks of one exchange in their order; the first that
// fails adds its bit. A reply that fails them was not the one asked for,
// which may still be on its way: the next send waits for the budget's end.
bool reply_ok(ComPort *port, Status &st, std::initializer_list<ReplyCheck> checks) noexcept {
  for (const ReplyCheck &c : checks) {
    if (c.failed) {
      st.add(c.bit);
      hold_line(port, c.bit == STATUS_ID_MISMATCH);
      return false;
    }
  }
  return true;
}

} // namespace

bool read_block(ComPort *port, std::uint8_t id, std::uint16_t address, std::uint8_t *data,
                std::uint32_t count, Status &st) noexcept {
  const Transaction transaction(port);
  const std::uint8_t params[2] = {static_cast<std::uint8_t>(address),
                                  static_cast<std::uint8_t>(count)};
  Reply<kReadReplyBuffer> reply;
  if (!exchange(port, id, INST_READ, params, 2, read_wire_bytes(count), reply, st) ||
      // The ID before the length: a reply wrong in both is another device's.
      !reply_ok(port, st,
                {{reply.id() != id, STATUS_ID_MISMATCH},
                 {reply.length != count + pk::kOverhead, STATUS_LENGTH},
                 {(reply.error() & EXCHANGE_ERROR_MASK) != 0, STATUS_INVALID}})) {
    return false;
  }
  std::memcpy(data, reply.bytes + 5, count);
  return true;
}

bool write_block(ComPort *port, std::uint8_t id, std::uint16_t address, const std::uint8_t *data,
                 std::uint32_t count, Status &st) noexcept {
  const Transaction transaction(port);
  // Address then data: one byte more than the data, so 143 data bytes are
  // refused by the packet layer's length rule and 142 is the largest write.
  std::uint8_t params[pk::kMaxParams + 1];
  params[0] = static_cast<std::uint8_t>(address);
  std::memcpy(params + 1, data, count);
  if (id == BROADCAST_ID) {
    return transmit(port, id, INST_WRITE, params, count + 1, st);
  }
  Reply<kShortReplyBuffer> reply;
  // The length before the ID: a reply of the wrong size is not a write's.
  return exchange(port, id, INST_WRITE, params, count + 1, write_wire_bytes(count), reply, st) &&
         reply_ok(port, st,
                  {{reply.length != kShortReplySize, STATUS_LENGTH},
                   {reply.id() != id, STATUS_ID_MISMATCH},
                   {(reply.error() & EXCHANGE_ERROR_MASK) != 0, STATUS_INVALID}});
}

bool ping(ComPort *port, std::uint8_t id, Status &st) noexcept {
  const Transaction transaction(port);
  Reply<kShortReplyBuffer> reply;
  // A ping's reply checks add no bit: the word keeps what the reception set.
  return exchange(port, id, INST_PING, nullptr, 0, kPingWireBytes, reply, st) &&
         reply_ok(port, st,
                  {{reply.length != kShortReplySize, 0},
                   {reply.id() != id, 0},
                   {(reply.error() & EXCHANGE_ERROR_MASK) != 0, 0}});
}

bool reset(ComPort *port, std::uint8_t id, Status &st) noexcept {
  const Transaction transaction(port);
  Reply<kShortReplyBuffer> reply;
  // The ID, then the length, adding no bit; the error byte counts only as
  // far as the reception's own mask.
  const bool acknowledged =
      exchange(port, id, INST_RESET, nullptr, 0, kPingWireBytes, reply, st) &&
      reply_ok(port, st, {{reply.id() != id, 0}, {reply.length != kShortReplySize, 0}});
  // The device gets a second to come back, whatever happened to the request.
  sys::sleep_until(sys::now() + ticks(kResetPauseMs));
  return acknowledged;
}

bool write_sync(ComPort *port, const std::uint8_t *block, std::uint32_t length,
                Status &st) noexcept {
  const Transaction transaction(port);
  return transmit(port, BROADCAST_ID, INST_SYNC_WRITE, block, length, st);
}

bool scan(ComPort *port, std::uint32_t *count, std::uint8_t *results, Status &st) noexcept {
  const Transaction transaction(port);
  std::uint32_t found = 0;
  std::uint32_t capacity = *count;
  const std::uint32_t window = offset_of(port) + kScanExtraMs; // wraps as unsigned
  const sys::Ticks deadline = sys::now() + ticks(window);

  // Without a results block nothing is sent.
  if (results != nullptr && transmit(port, BROADCAST_ID, INST_PING, nullptr, 0, st)) {
    // Listen while the window lasts and there is room; each receive is given
    // the whole window, so a reply that starts near its end is still heard
    // and the scan can last up to about twice the window.
    while (capacity != 0 && sys::now() <= deadline) {
      Reply<kShortReplyBuffer> reply;
      std::uint16_t reply_status = 0;
      Status reply_st(&reply_status);
      if (!receive_packet(port, reply.bytes, kShortReplyBuffer, &reply.length, window, reply_st)) {
        continue;
      }
      if (reply.id() <= pk::kMaxReplyId && reply.length == kShortReplySize) {
        std::uint8_t *entry = results + static_cast<std::size_t>(found) * ZQ_SCAN_ENTRY_SIZE;
        entry[0] = reply.id();
        entry[1] = static_cast<std::uint8_t>(reply_status & 0xFF);
        entry[2] = static_cast<std::uint8_t>(reply_status >> 8);
        ++found;
        --capacity;
      } else {
        st.add(STATUS_TIMEOUT);
      }
    }
  }
  *count = found;
  return found > 0;
}

} // namespace zq
