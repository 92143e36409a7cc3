// SPDX-License-Identifier: MIT
// zqlib core: the port table, packet transmission and reception, and the
// request/reply exchanges built on them. The operating system is reached only
// through platform.h.
#include "zqlib.h"

#include "packet.h"
#include "platform.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace sys = zq::sys;
namespace pk = zq::packet;

struct ComPort {
  char name[32]{};                          // path as given, cut to 30 characters
  std::atomic<std::uint32_t> baudrate;      // divisor of every reply budget
  std::atomic<std::uint32_t> timeOutOffset; // ms added to every reply budget
  std::atomic<sys::Handle> handle;          // kInvalidHandle until opened
  sys::MutexStorage ioLock;                 // one send, one receive or a speed change
  sys::MutexStorage transactionLock;        // one whole request/reply exchange
  const char *path = nullptr;               // the whole path, stored after the record
  // The end of the last reception's budget, and until when the next send
  // must wait because that reception ended early on a bad or unexpected
  // reply whose device may still be talking. Both under ioLock.
  sys::Ticks receptionEnd = 0;
  sys::Ticks quietUntil = 0;
  // The last packet sent, whether its echo is still due, and whether this
  // port's line has shown that it echoes what the host sends. Under ioLock.
  std::uint8_t sent[zq::packet::kMaxInstructionSize]{};
  std::uint32_t sentSize = 0;
  bool echoDue = false;
  bool echoes = false;
};

namespace {

constexpr std::uint32_t kNameStored = 30;
constexpr std::uint32_t kDefaultTimeOutOffset = 20;
constexpr std::uint32_t kReadReplyBuffer = 250;
constexpr std::uint32_t kShortReplyBuffer = 10;
constexpr std::uint32_t kShortReplySize = 6; // a status packet without parameters
constexpr std::uint32_t kScanExtraMs = 320;
constexpr std::uint32_t kScanMaxEntries = 254;
constexpr std::uint32_t kResetPauseMs = 1000;

// Bytes on the wire for one exchange (request plus reply).
constexpr std::uint32_t read_wire_bytes(std::uint32_t count) {
  return count + 14;
}
constexpr std::uint32_t write_wire_bytes(std::uint32_t count) {
  return count + 13;
}
constexpr std::uint32_t kPingWireBytes = 12;

// Library-wide state.
sys::MutexStorage tpcs;                    // guards opens and closes of ComInfo
std::int64_t sysfreq = 1;                  // clock ticks per second, read at load
std::atomic<ComPort *> ComInfo[MAX_PORTS]; // the registered ports; null = free slot
std::atomic<std::int32_t> RegNum{0};       // how many are registered

// Records of closed ports are freed only after kRetired later closes: a
// pointer the caller still holds to a closed port must not come to name a
// newly opened one, as it would if the allocator handed the same memory to
// the next open. Under tpcs.
constexpr std::uint32_t kRetired = 64;
ComPort *retired[kRetired];
std::uint32_t retiredNext = 0;

void retire(ComPort *port) noexcept {
  std::free(retired[retiredNext]);
  retired[retiredNext] = port;
  retiredNext = (retiredNext + 1) % kRetired;
}

// Calls in progress, and whether the library is being unloaded: the unload
// hook frees nothing while a call may still reach it.
std::atomic<std::int32_t> callsInFlight{0};
std::atomic<bool> unloading{false};

// Counts an exported call in progress for its whole length. Constructed
// before anything shared is touched.
class Call {
public:
  Call() noexcept { callsInFlight.fetch_add(1, std::memory_order_seq_cst); }
  ~Call() { callsInFlight.fetch_sub(1, std::memory_order_seq_cst); }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
};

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

// True when `port` is in the table: a pointer that was closed (or replaced
// by a reopen of its path) is refused instead of used. Lock-free: the table
// is only read.
bool registered(const ComPort *port) noexcept {
  for (const std::atomic<ComPort *> &slot : ComInfo) {
    if (slot.load(std::memory_order_acquire) == port) {
      return true;
    }
  }
  return false;
}

// The readiness test of every call that takes a port (inside a Call): the
// library is not being unloaded, ports are open and this is one of them.
bool ready(const ComPort *port) noexcept {
  return !unloading.load(std::memory_order_seq_cst) && port != nullptr &&
         RegNum.load(std::memory_order_acquire) != 0 && registered(port);
}

bool has_device(const ComPort *port) noexcept {
  return port->handle.load(std::memory_order_relaxed) != sys::kInvalidHandle;
}

// The first argument checks: a null or closed port is refused with its own
// bit.
bool port_checks(ComPort *port, Status &st) noexcept {
  if (!ready(port)) {
    st.assign(STATUS_NOT_READY);
    return false;
  }
  if (!has_device(port)) {
    st.assign(STATUS_PORT);
    return false;
  }
  return true;
}

// Composite calls clear the word first.
bool port_usable(ComPort *port, Status &st) noexcept {
  st.assign(0);
  return port_checks(port, st);
}

// One argument check: when `failed`, the call ends with exactly `bit`.
struct Check {
  bool failed;
  unsigned bit;
};

// Runs argument checks in their order; the first that fails leaves its bit
// in the word.
bool arguments_ok(Status &st, std::initializer_list<Check> checks) noexcept {
  for (const Check &c : checks) {
    if (c.failed) {
      st.assign(c.bit);
      return false;
    }
  }
  return true;
}

std::uint32_t timeout_for(const ComPort *port, std::uint32_t wire_bytes) noexcept {
  return pk::reply_timeout_ms(port->timeOutOffset.load(std::memory_order_relaxed),
                              port->baudrate.load(std::memory_order_relaxed), wire_bytes);
}

// A status packet received into a local buffer.
template <std::uint32_t Size> struct Reply {
  std::uint8_t bytes[Size];
  std::uint32_t length = 0;

  std::uint8_t id() const noexcept { return bytes[2]; }
  std::uint8_t error() const noexcept { return bytes[4]; }
};

// The clock's ticks per millisecond budget.
sys::Ticks ticks(std::uint64_t ms) noexcept {
  return pk::ms_to_ticks(ms, sysfreq);
}

// Deadline for writing `n` bytes at the port's speed: their wire time twice
// over plus a generous margin. A line without flow control takes bytes at
// its pace; only a device that stopped reading runs into this.
constexpr std::uint32_t kWriteMarginMs = 100;
sys::Ticks write_deadline(const ComPort *port, std::uint32_t n) noexcept {
  const std::uint64_t baud = port->baudrate.load(std::memory_order_relaxed);
  const std::uint64_t wire_ms = (static_cast<std::uint64_t>(n) * 10 * 1000 + baud - 1) / baud;
  return sys::now() + ticks(2 * wire_ms + kWriteMarginMs);
}

// Lets the bytes written so far leave before the output is purged (close,
// speed change): bounded by the wire time of the largest packet plus the
// margin, far more than any write of the library leaves queued.
void drain_output(const ComPort *port, sys::Handle h) noexcept {
  sys::serial_drain(h, write_deadline(port, 2 * pk::kMaxInstructionSize));
}

// Undoes a registration: frees the slot, purges and closes the device and
// releases the record. The caller holds tpcs. Port locks are destroyed only
// when they were initialised.
void release_port(std::uint32_t slot, bool locks_initialised) noexcept {
  ComPort *port = ComInfo[slot].load(std::memory_order_relaxed);
  ComInfo[slot].store(nullptr, std::memory_order_release);
  RegNum.fetch_sub(1, std::memory_order_acq_rel);
  const sys::Handle h = port->handle.load(std::memory_order_relaxed);
  if (h != sys::kInvalidHandle) {
    // What was written leaves before the device is closed.
    drain_output(port, h);
    sys::serial_close(h);
  }
  if (locks_initialised) {
    sys::mutex_destroy(port->ioLock);
    sys::mutex_destroy(port->transactionLock);
  }
  retire(port);
}

// Builds and writes one instruction packet after dropping unread input.
// Arguments are checked by the caller; takes ioLock.
bool send_packet(ComPort *port, std::uint8_t id, std::uint8_t instruction,
                 const std::uint8_t *params, std::uint32_t n, Status &st) noexcept {
  sys::LockGuard io(port->ioLock);
  st.assign(0);
  std::uint8_t packet[pk::kMaxInstructionSize];
  const std::uint32_t size = pk::build_instruction(packet, id, instruction, params, n);

  // After a reception that ended early on a bad or unexpected reply, its
  // device may still be answering: a packet sent now would collide with it
  // on the line, and its late bytes would pass for the next reply. Wait
  // until that reception's budget has run out.
  if (port->quietUntil != 0) {
    sys::sleep_until(port->quietUntil); // returns at once when it has passed
    port->quietUntil = 0;
  }
  const sys::Handle h = port->handle.load(std::memory_order_relaxed);
  // On a line that echoes, the echo of a packet that no reception took off
  // the line (a broadcast) may still be arriving: let it in before the
  // input is dropped, so that it cannot pass for this packet's echo.
  if (port->echoes && port->echoDue) {
    std::uint8_t echo[pk::kMaxInstructionSize];
    std::uint32_t got = 0;
    sys::serial_read(h, echo, port->sentSize, write_deadline(port, port->sentSize), false, &got);
  }
  // Drop unread input so that the next reception sees only the answer to
  // this packet.
  sys::serial_discard_input(h);

  std::memcpy(port->sent, packet, size);
  port->sentSize = size;
  port->echoDue = true;
  std::uint32_t written = 0;
  if (!sys::serial_write(h, packet, size, write_deadline(port, size), &written) ||
      written != size) {
    st.assign(STATUS_PORT); // failed, or the device stopped taking bytes
    port->echoDue = false;
    return false;
  }
  return true;
}

// The packet layer's own rules, checked before any packet is built: never
// ID 0xFF, at most 143 parameters, and parameters to read when n > 0.
bool packet_arguments_ok(Status &st, std::uint8_t id, std::uint32_t n,
                         const std::uint8_t *params) noexcept {
  return arguments_ok(st, {{id == 0xFF, STATUS_BAD_ID},
                           {n > pk::kMaxParams, STATUS_LENGTH},
                           {n > 0 && params == nullptr, STATUS_INVALID}});
}

// Checks a packet against those rules and sends it.
bool transmit(ComPort *port, std::uint8_t id, std::uint8_t instruction, const std::uint8_t *params,
              std::uint32_t n, Status &st) noexcept {
  return packet_arguments_ok(st, id, n, params) &&
         send_packet(port, id, instruction, params, n, st);
}

// Receives one status packet: a 5-byte header within the budget plus the
// slack, then exactly the rest it announces within what is left plus the
// slack. Arguments are checked by the caller; takes ioLock.
bool receive_packet(ComPort *port, std::uint8_t *buffer, std::uint32_t size,
                    std::uint32_t *received, std::uint32_t timeout, Status &st) noexcept {
  sys::LockGuard io(port->ioLock);
  if (received != nullptr) {
    *received = 0;
  }
  st.assign(0);

  std::uint32_t header_got = 0;
  std::uint32_t body_got = 0;
  auto fail = [&](unsigned bit) {
    st.add(bit);
    if (received != nullptr) {
      *received = header_got + body_got;
    }
    return false;
  };

  const sys::Ticks t0 = sys::now();
  const sys::Ticks deadline = t0 + ticks(timeout);
  port->receptionEnd = pk::header_read_deadline(t0, timeout, sysfreq);
  // A reception that ends before its budget on a bad reply holds the next
  // send back until the budget has run out.
  auto fail_early = [&](unsigned bit) {
    port->quietUntil = port->receptionEnd;
    return fail(bit);
  };
  sys::Handle h = port->handle.load(std::memory_order_relaxed);
  if (h == sys::kInvalidHandle) {
    return fail(STATUS_TIMEOUT);
  }
  const sys::Ticks header_deadline = pk::header_read_deadline(t0, timeout, sysfreq);

  // On a line that echoes, the packet just sent comes back first, within
  // the same budget (its wire time is part of it): take it off the line. An
  // echo that differs from what was sent is a collision or noise.
  const bool echo_due = port->echoDue;
  port->echoDue = false;
  const std::uint8_t *sent = port->sent;
  const std::uint32_t sent_size = port->sentSize;
  if (echo_due && port->echoes) {
    std::uint8_t echo[pk::kMaxInstructionSize];
    std::uint32_t got = 0;
    if (!sys::serial_read(h, echo, sent_size, header_deadline, false, &got) || got < sent_size) {
      return fail(STATUS_TIMEOUT);
    }
    if (std::memcmp(echo, sent, sent_size) != 0) {
      return fail_early(STATUS_INVALID);
    }
  }
  // Otherwise the line may yet show that it echoes, by bytes that repeat
  // the packet just sent and cannot be its reply.
  bool may_learn = echo_due && !port->echoes;
  auto learn = [&] {
    port->echoes = true;
    may_learn = false;
    st.assign(0);
    header_got = 0;
    body_got = 0;
  };

  bool header_read = false; // the header is in the buffer already
  for (;;) {
    if (!header_read &&
        (!sys::serial_read(h, buffer, pk::kHeaderSize, header_deadline, false, &header_got) ||
         header_got < pk::kHeaderSize)) {
      return fail(STATUS_TIMEOUT);
    }
    header_read = false;
    // A header completed within the read's slack is already too late.
    if (sys::now() > deadline) {
      return fail(STATUS_TIMEOUT);
    }
    if (!pk::header_acceptable(buffer, size)) {
      // The echo of a broadcast: refused as a reply for its ID, and learnt
      // from when the rest of it matches too.
      std::uint8_t rest[pk::kMaxInstructionSize];
      std::uint32_t got = 0;
      if (may_learn && sent[2] == BROADCAST_ID && std::memcmp(buffer, sent, pk::kHeaderSize) == 0 &&
          sys::serial_read(h, rest, sent_size - pk::kHeaderSize, header_deadline, true, &got) &&
          got == sent_size - pk::kHeaderSize &&
          std::memcmp(rest, sent + pk::kHeaderSize, got) == 0) {
        learn();
        continue;
      }
      return fail_early(STATUS_INVALID);
    }
    st.add(buffer[4]);

    const sys::Ticks t1 = sys::now();
    h = port->handle.load(std::memory_order_relaxed);
    if (h == sys::kInvalidHandle) {
      return fail(STATUS_TIMEOUT);
    }
    const std::uint32_t rest = pk::announced_size(buffer) - pk::kHeaderSize;
    if (!sys::serial_read(h, buffer + pk::kHeaderSize, rest,
                          pk::body_read_deadline(t1, deadline, sysfreq), true, &body_got) ||
        body_got < rest) {
      return fail(STATUS_TIMEOUT);
    }
    if (sys::now() > deadline) {
      st.add(STATUS_TIMEOUT); // late but complete: reported, not failed
    }
    if (!pk::reply_checksum_ok(buffer)) {
      return fail_early(STATUS_CHECKSUM);
    }
    if (may_learn && header_got + body_got == sent_size &&
        std::memcmp(buffer, sent, sent_size) == 0) {
      may_learn = false;
      if (!pk::echo_passes_as_reply(sent, sent_size)) {
        learn(); // the echo of a packet no reply can equal
        continue;
      }
      // The same bytes as the request, and a sound reply to it: the echo
      // only if the device's reply follows within the budget. On a line
      // that does not echo, nothing follows and these bytes are the reply.
      std::uint8_t next[pk::kHeaderSize];
      std::uint32_t got = 0;
      sys::serial_read(h, next, pk::kHeaderSize, header_deadline, false, &got);
      if (got == pk::kHeaderSize) {
        learn();
        std::memcpy(buffer, next, pk::kHeaderSize);
        header_got = pk::kHeaderSize;
        header_read = true;
        continue;
      }
    }
    if (received != nullptr) {
      *received = header_got + body_got;
    }
    return (buffer[4] & RX_ERROR_MASK) == 0;
  }
}

// One request and its reply: sends the instruction, then receives the status
// packet within the budget for `wire_bytes` bytes. The caller holds the
// port's transactionLock. Both halves report through the caller's word.
template <std::uint32_t Size>
bool exchange(ComPort *port, std::uint8_t id, std::uint8_t instruction, const std::uint8_t *params,
              std::uint32_t n, std::uint32_t wire_bytes, Reply<Size> &reply, Status &st) noexcept {
  return transmit(port, id, instruction, params, n, st) &&
         receive_packet(port, reply.bytes, Size, &reply.length, timeout_for(port, wire_bytes), st);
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
      sys::LockGuard io(port->ioLock);
      port->quietUntil = port->receptionEnd;
      return false;
    }
  }
  return true;
}

// Reads `count` bytes from register `address` of device `id`: the block
// read that the word, byte and group reads are made of.
bool read_block(ComPort *port, std::uint8_t id, std::uint16_t address, std::uint8_t *data,
                std::uint32_t count, Status &st) noexcept {
  if (!port_usable(port, st) ||
      !arguments_ok(st, {{id == BROADCAST_ID, STATUS_BAD_ID},
                         {count == 0 || count > pk::kMaxParams, STATUS_LENGTH},
                         {data == nullptr, STATUS_INVALID}})) {
    return false;
  }

  sys::LockGuard transaction(port->transactionLock);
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

// Writes `count` bytes at register `address` of device `id`: the block write
// that the word and byte writes are made of.
bool write_block(ComPort *port, std::uint8_t id, std::uint16_t address, const std::uint8_t *data,
                 std::uint32_t count, Status &st) noexcept {
  // No ID check of its own: 0xFF is refused by the packet layer's rules.
  if (!port_usable(port, st) ||
      !arguments_ok(st, {{count == 0 || count > pk::kMaxParams, STATUS_LENGTH},
                         {data == nullptr, STATUS_INVALID}})) {
    return false;
  }

  sys::LockGuard transaction(port->transactionLock);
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

} // namespace

// ---- Load and unload --------------------------------------------------------

void zq::on_load() noexcept {
  sys::mutex_init(tpcs);
  sysfreq = sys::ticks_per_second();
  for (std::atomic<ComPort *> &slot : ComInfo) {
    slot.store(nullptr, std::memory_order_relaxed);
  }
}

void zq::on_unload(bool process_exit) noexcept {
  // From here on every call is refused. A call already running (another
  // thread inside a wait while the process exits) keeps its port: then
  // nothing is closed or freed, and the system reclaims it all.
  unloading.store(true, std::memory_order_seq_cst);
  if (process_exit || callsInFlight.load(std::memory_order_seq_cst) != 0) {
    return;
  }
  {
    sys::LockGuard guard(tpcs);
    for (std::uint32_t slot = 0; slot < MAX_PORTS; ++slot) {
      if (ComInfo[slot].load(std::memory_order_relaxed) != nullptr) {
        release_port(slot, true);
      }
    }
    for (ComPort *&port : retired) {
      std::free(port);
      port = nullptr;
    }
  }
  sys::mutex_destroy(tpcs);
}

// ---- Ports and clock --------------------------------------------------------

extern "C" {

ZQ_API double ZQ_CALL GetQueryPerformanceCounter(void) {
  return static_cast<double>(sys::now()) / static_cast<double>(sysfreq) * 1000.0;
}

ZQ_API ComPort *ZQ_CALL ZQ_OpenPort(const char *name, int32_t baudrate) {
  const Call call;
  // A speed of zero or less would divide every reply budget by zero.
  if (name == nullptr || baudrate <= 0 || unloading.load(std::memory_order_seq_cst)) {
    sys::set_error(sys::Error::kInvalidArgument);
    return nullptr;
  }
  sys::LockGuard guard(tpcs);

  // Reopening a path replaces its earlier record; the whole path is compared.
  for (std::uint32_t slot = 0; slot < MAX_PORTS; ++slot) {
    const ComPort *held = ComInfo[slot].load(std::memory_order_relaxed);
    if (held != nullptr && std::strcmp(held->path, name) == 0) {
      release_port(slot, true);
      break;
    }
  }

  std::uint32_t slot = 0;
  while (slot < MAX_PORTS && ComInfo[slot].load(std::memory_order_relaxed) != nullptr) {
    ++slot;
  }
  if (slot == MAX_PORTS) {
    sys::set_error(sys::Error::kTooManyPorts);
    return nullptr;
  }
  const std::size_t path_size = std::strlen(name) + 1;
  void *memory = std::calloc(1, sizeof(ComPort) + path_size);
  if (memory == nullptr) {
    sys::set_error(sys::Error::kNoMemory);
    return nullptr;
  }
  auto *port = new (memory) ComPort;
  char *path = static_cast<char *>(memory) + sizeof(ComPort);
  std::memcpy(path, name, path_size);
  port->path = path;
  std::strncpy(port->name, name, kNameStored);
  port->handle.store(sys::kInvalidHandle, std::memory_order_relaxed);
  port->baudrate.store(static_cast<std::uint32_t>(baudrate), std::memory_order_relaxed);
  ComInfo[slot].store(port, std::memory_order_release);
  RegNum.fetch_add(1, std::memory_order_acq_rel);

  const sys::Handle h = sys::serial_open(name, baudrate);
  port->handle.store(h, std::memory_order_relaxed);
  if (h == sys::kInvalidHandle) {
    release_port(slot, false); // keeps the system's reason for the caller
    return nullptr;
  }
  sys::mutex_init(port->ioLock);
  sys::mutex_init(port->transactionLock);
  port->timeOutOffset.store(kDefaultTimeOutOffset, std::memory_order_relaxed);
  return port;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ClosePort(ComPort *port) {
  const Call call;
  if (unloading.load(std::memory_order_seq_cst)) {
    return 0;
  }
  sys::LockGuard guard(tpcs);
  if (port == nullptr || RegNum.load(std::memory_order_acquire) == 0) {
    return 0;
  }
  for (std::uint32_t slot = 0; slot < MAX_PORTS; ++slot) {
    if (ComInfo[slot].load(std::memory_order_relaxed) == port) {
      release_port(slot, true);
      return 1;
    }
  }
  return 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Active(ComPort *port) {
  const Call call;
  if (!ready(port)) {
    return 0;
  }
  return sys::serial_query(port->handle.load(std::memory_order_relaxed)) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_SetBaudrate(ComPort *port, int32_t baudrate) {
  const Call call;
  if (!ready(port) || !has_device(port) || baudrate <= 0) {
    return 0;
  }
  sys::LockGuard io(port->ioLock);
  const sys::Handle h = port->handle.load(std::memory_order_relaxed);
  // The last packet leaves at the old speed before the line changes.
  drain_output(port, h);
  if (!sys::serial_set_speed(h, baudrate)) {
    return 0;
  }
  port->baudrate.store(static_cast<std::uint32_t>(baudrate), std::memory_order_relaxed);
  return 1;
}

ZQ_API void ZQ_CALL ZQ_SetTimeOutOffset(ComPort *port, int32_t offset) {
  const Call call;
  if (ready(port) && has_device(port)) {
    port->timeOutOffset.store(static_cast<std::uint32_t>(offset), std::memory_order_relaxed);
  }
}

// ---- Raw packets ------------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_TxPacket(ComPort *port, uint8_t id, uint8_t instruction,
                                   const uint8_t *parameters, uint32_t n, uint16_t *status) {
  const Call call;
  Status st(status);
  return port_checks(port, st) && transmit(port, id, instruction, parameters, n, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_RxPacket(ComPort *port, uint8_t *buffer, uint32_t bufferSize,
                                   uint32_t *received, uint32_t timeout, uint16_t *status) {
  const Call call;
  Status st(status);
  if (!port_checks(port, st) ||
      !arguments_ok(st, {{buffer == nullptr, STATUS_PORT}, {bufferSize <= 4, STATUS_INVALID}})) {
    return 0;
  }
  return receive_packet(port, buffer, bufferSize, received, timeout, st) ? 1 : 0;
}

// ---- Registers --------------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadBlockData(ComPort *port, uint8_t id, uint16_t address, uint8_t *data,
                                        uint32_t count, uint16_t *status) {
  const Call call;
  Status st(status);
  return read_block(port, id, address, data, count, st) ? 1 : 0;
}

// The word forms move 16-bit values low byte first; every supported target
// stores them that way, so the caller's value is filled byte for byte.
static_assert(std::endian::native == std::endian::little);

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadWordData(ComPort *port, uint8_t id, uint16_t address, uint16_t *value,
                                       uint16_t *status) {
  const Call call;
  Status st(status);
  return read_block(port, id, address, reinterpret_cast<std::uint8_t *>(value), 2, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadByteData(ComPort *port, uint8_t id, uint16_t address, uint8_t *value,
                                       uint16_t *status) {
  const Call call;
  Status st(status);
  return read_block(port, id, address, value, 1, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteBlockData(ComPort *port, uint8_t id, uint16_t address,
                                         const uint8_t *data, uint32_t count, uint16_t *status) {
  const Call call;
  Status st(status);
  return write_block(port, id, address, data, count, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteWordData(ComPort *port, uint8_t id, uint16_t address, uint16_t value,
                                        uint16_t *status) {
  const Call call;
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xFF),
                                 static_cast<std::uint8_t>(value >> 8)};
  Status st(status);
  return write_block(port, id, address, bytes, 2, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteByteData(ComPort *port, uint8_t id, uint16_t address, uint8_t value,
                                        uint16_t *status) {
  const Call call;
  Status st(status);
  return write_block(port, id, address, &value, 1, st) ? 1 : 0;
}

// ---- Ping and reset ---------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Ping(ComPort *port, uint8_t id, uint16_t *status) {
  const Call call;
  Status st(status);
  if (!port_usable(port, st)) {
    return 0;
  }
  sys::LockGuard transaction(port->transactionLock);
  Reply<kShortReplyBuffer> reply;
  // A ping's reply checks add no bit: the word keeps what the reception set.
  return exchange(port, id, INST_PING, nullptr, 0, kPingWireBytes, reply, st) &&
                 reply_ok(port, st,
                          {{reply.length != kShortReplySize, 0},
                           {reply.id() != id, 0},
                           {(reply.error() & EXCHANGE_ERROR_MASK) != 0, 0}})
             ? 1
             : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Reset(ComPort *port, uint8_t id, uint16_t *status) {
  const Call call;
  Status st(status);
  if (!port_usable(port, st)) {
    return 0;
  }
  sys::LockGuard transaction(port->transactionLock);
  Reply<kShortReplyBuffer> reply;
  // The ID, then the length, adding no bit; the error byte counts only as
  // far as the reception's own mask.
  const bool acknowledged =
      exchange(port, id, INST_RESET, nullptr, 0, kPingWireBytes, reply, st) &&
      reply_ok(port, st, {{reply.id() != id, 0}, {reply.length != kShortReplySize, 0}});
  // The device gets a second to come back, whatever happened to the request.
  sys::sleep_until(sys::now() + ticks(kResetPauseMs));
  return acknowledged ? 1 : 0;
}

// ---- Group access -----------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteSyncData(ComPort *port, const uint8_t *block, uint32_t length,
                                        uint16_t *status) {
  const Call call;
  Status st(status);
  if (!port_usable(port, st) ||
      !arguments_ok(st, {{length == 0 || length > pk::kMaxParams, STATUS_LENGTH},
                         {block == nullptr, STATUS_INVALID}})) {
    return 0;
  }
  sys::LockGuard transaction(port->transactionLock);
  return transmit(port, BROADCAST_ID, INST_SYNC_WRITE, block, length, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadSyncData(ComPort *port, const uint8_t *request, uint32_t length,
                                       uint8_t *result, uint16_t *status) {
  const Call call;
  Status st(status);
  if (!port_usable(port, st) ||
      !arguments_ok(st, {{length < 3, STATUS_LENGTH},
                         {request == nullptr || result == nullptr, STATUS_INVALID}})) {
    return 0;
  }
  const std::uint8_t address = request[0];
  const std::uint32_t count = request[1];
  const std::size_t entry_size = static_cast<std::size_t>(count) + 3;
  ZQ_BOOL outcome = 1;
  // Each device's read reports in its own entry; the caller's word stays 0.
  for (std::uint32_t i = 0; i < length - 2; ++i) {
    const std::uint8_t id = request[2 + i];
    std::uint8_t *entry = result + static_cast<std::size_t>(i) * entry_size;
    std::uint16_t device_status = 0;
    Status device(&device_status);
    if (!read_block(port, id, address, entry + 3, count, device)) {
      outcome = 0;
    }
    entry[0] = id;
    entry[1] = static_cast<std::uint8_t>(device_status & 0xFF);
    entry[2] = static_cast<std::uint8_t>(device_status >> 8);
  }
  return outcome;
}

// ---- Bus scan ---------------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Ping2(ComPort *port, uint32_t *count, uint8_t *results,
                                uint16_t *status) {
  const Call call;
  Status st(status);
  if (!port_usable(port, st) ||
      !arguments_ok(
          st, {{count == nullptr || *count == 0 || *count > kScanMaxEntries, STATUS_INVALID}})) {
    return 0;
  }

  sys::LockGuard transaction(port->transactionLock);
  std::uint32_t found = 0;
  std::uint32_t capacity = *count;
  const std::uint32_t window =
      port->timeOutOffset.load(std::memory_order_relaxed) + kScanExtraMs; // wraps as unsigned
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
  return found > 0 ? 1 : 0;
}

} // extern "C"
