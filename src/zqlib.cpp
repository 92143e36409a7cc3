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
sys::MutexStorage tpcs;
std::int64_t sysfreq = 1;
ComPort *ComInfo[MAX_PORTS];
std::atomic<std::int32_t> RegNum{0};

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

bool ready(const ComPort *port) noexcept {
  return port != nullptr && RegNum.load(std::memory_order_acquire) != 0;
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

// Undoes a registration: frees the slot, purges and closes the device and
// releases the record. The caller holds tpcs. Port locks are destroyed only
// when they were initialised.
void release_port(std::uint32_t slot, bool locks_initialised) noexcept {
  ComPort *port = ComInfo[slot];
  ComInfo[slot] = nullptr;
  RegNum.fetch_sub(1, std::memory_order_acq_rel);
  const sys::Handle h = port->handle.load(std::memory_order_relaxed);
  if (h != sys::kInvalidHandle) {
    sys::serial_purge(h, sys::kPurgeTxAbort | sys::kPurgeRxAbort | sys::kPurgeTxClear |
                             sys::kPurgeRxClear);
    sys::serial_close(h);
  }
  if (locks_initialised) {
    sys::mutex_destroy(port->ioLock);
    sys::mutex_destroy(port->transactionLock);
  }
  std::free(port);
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

// One request and its reply: sends the instruction, then receives the status
// packet within the budget for `wire_bytes` bytes. The caller holds the
// port's transactionLock. Both halves report through the caller's word.
template <std::uint32_t Size>
bool exchange(ComPort *port, std::uint8_t id, std::uint8_t instruction, const std::uint8_t *params,
              std::uint32_t n, std::uint32_t wire_bytes, Reply<Size> &reply,
              std::uint16_t *status) noexcept {
  if (ZQ_TxPacket(port, id, instruction, params, n, status) == 0) {
    return false;
  }
  return ZQ_RxPacket(port, reply.bytes, Size, &reply.length, timeout_for(port, wire_bytes),
                     status) != 0;
}

} // namespace

// ---- Load and unload --------------------------------------------------------

void zq::on_load() noexcept {
  sys::mutex_init(tpcs);
  sysfreq = sys::counter_frequency();
  for (ComPort *&slot : ComInfo) {
    slot = nullptr;
  }
}

void zq::on_unload() noexcept {
  for (std::uint32_t slot = 0; slot < MAX_PORTS; ++slot) {
    if (ComInfo[slot] != nullptr) {
      ZQ_ClosePort(ComInfo[slot]);
    }
  }
  sys::mutex_destroy(tpcs);
}

// ---- Ports and clock --------------------------------------------------------

extern "C" {

ZQ_API double ZQ_CALL GetQueryPerformanceCounter(void) {
  return static_cast<double>(sys::counter_now()) / static_cast<double>(sysfreq) * 1000.0;
}

ZQ_API ComPort *ZQ_CALL ZQ_OpenPort(const char *name, int32_t baudrate) {
  // A speed of zero or less would divide every reply budget by zero.
  if (name == nullptr || baudrate <= 0) {
    return nullptr;
  }
  sys::LockGuard guard(tpcs);

  // Reopening a path replaces its earlier record.
  for (std::uint32_t slot = 0; slot < MAX_PORTS; ++slot) {
    if (ComInfo[slot] != nullptr && std::strcmp(ComInfo[slot]->name, name) == 0) {
      release_port(slot, true);
      break;
    }
  }

  std::uint32_t slot = 0;
  while (slot < MAX_PORTS && ComInfo[slot] != nullptr) {
    ++slot;
  }
  if (slot == MAX_PORTS) {
    return nullptr;
  }
  void *memory = std::calloc(1, sizeof(ComPort));
  if (memory == nullptr) {
    return nullptr;
  }
  auto *port = new (memory) ComPort;
  ComInfo[slot] = port;
  RegNum.fetch_add(1, std::memory_order_acq_rel);
  std::strncpy(port->name, name, kNameStored);
  port->handle.store(sys::kInvalidHandle, std::memory_order_relaxed);

  const sys::Handle h = sys::serial_open(name);
  port->handle.store(h, std::memory_order_relaxed);
  if (h == sys::kInvalidHandle) {
    release_port(slot, false);
    return nullptr;
  }
  const bool timeouts_ok = sys::serial_set_no_timeouts(h);
  const bool events_ok = sys::serial_set_no_events(h);
  const bool line_ok = sys::serial_configure(h, baudrate);
  sys::serial_purge(h, sys::kPurgeTxClear | sys::kPurgeRxClear);
  if (!timeouts_ok || !events_ok || !line_ok) {
    release_port(slot, false);
    return nullptr;
  }

  sys::mutex_init(port->ioLock);
  sys::mutex_init(port->transactionLock);
  port->baudrate.store(static_cast<std::uint32_t>(baudrate), std::memory_order_relaxed);
  port->timeOutOffset.store(kDefaultTimeOutOffset, std::memory_order_relaxed);
  return port;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ClosePort(ComPort *port) {
  sys::LockGuard guard(tpcs);
  if (port == nullptr || RegNum.load(std::memory_order_acquire) == 0) {
    return 0;
  }
  for (std::uint32_t slot = 0; slot < MAX_PORTS; ++slot) {
    if (ComInfo[slot] == port) {
      release_port(slot, true);
      return 1;
    }
  }
  return 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Active(ComPort *port) {
  if (!ready(port)) {
    return 0;
  }
  return sys::serial_query(port->handle.load(std::memory_order_relaxed)) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_SetBaudrate(ComPort *port, int32_t baudrate) {
  if (!ready(port) || !has_device(port) || baudrate <= 0) {
    return 0;
  }
  sys::LockGuard io(port->ioLock);
  const sys::Handle h = port->handle.load(std::memory_order_relaxed);
  sys::serial_purge(h, sys::kPurgeTxClear | sys::kPurgeRxClear);
  if (!sys::serial_set_speed(h, baudrate)) {
    return 0;
  }
  port->baudrate.store(static_cast<std::uint32_t>(baudrate), std::memory_order_relaxed);
  return 1;
}

ZQ_API void ZQ_CALL ZQ_SetTimeOutOffset(ComPort *port, int32_t offset) {
  if (ready(port) && has_device(port)) {
    port->timeOutOffset.store(static_cast<std::uint32_t>(offset), std::memory_order_relaxed);
  }
}

// ---- Raw packets ------------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_TxPacket(ComPort *port, uint8_t id, uint8_t instruction,
                                   const uint8_t *parameters, uint32_t n, uint16_t *status) {
  Status st(status);
  if (!port_checks(port, st) ||
      !arguments_ok(st, {{id == 0xFF, STATUS_BAD_ID},
                         {n > pk::kMaxParams, STATUS_LENGTH},
                         {n > 0 && parameters == nullptr, STATUS_INVALID}})) {
    return 0;
  }

  sys::LockGuard io(port->ioLock);
  st.assign(0);
  std::uint8_t packet[pk::kMaxInstructionSize];
  const std::uint32_t size = pk::build_instruction(packet, id, instruction, parameters, n);

  // Drop unread input so that the next reception sees only the answer to
  // this packet.
  const sys::Handle h = port->handle.load(std::memory_order_relaxed);
  sys::serial_clear_errors(h);
  sys::serial_purge(h, sys::kPurgeRxAbort | sys::kPurgeRxClear);

  std::uint32_t written = 0;
  if (!sys::serial_write(h, packet, size, &written)) {
    st.assign(STATUS_PORT);
    return 0;
  }
  return written == size ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_RxPacket(ComPort *port, uint8_t *buffer, uint32_t bufferSize,
                                   uint32_t *received, uint32_t timeout, uint16_t *status) {
  Status st(status);
  if (!port_checks(port, st) ||
      !arguments_ok(st, {{buffer == nullptr, STATUS_PORT}, {bufferSize <= 4, STATUS_INVALID}})) {
    return 0;
  }

  sys::LockGuard io(port->ioLock);
  if (received != nullptr) {
    *received = 0;
  }
  st.assign(0);

  std::uint32_t header_got = 0;
  std::uint32_t body_got = 0;
  auto fail = [&](unsigned bit) -> ZQ_BOOL {
    st.add(bit);
    if (received != nullptr) {
      *received = header_got + body_got;
    }
    return 0;
  };

  const double deadline = GetQueryPerformanceCounter() + static_cast<double>(timeout);
  sys::Handle h = port->handle.load(std::memory_order_relaxed);
  if (h == sys::kInvalidHandle) {
    return fail(STATUS_TIMEOUT);
  }
  // The header gets the whole budget plus one millisecond.
  if (!sys::serial_read(h, buffer, pk::kHeaderSize,
                        pk::read_limit_ms(static_cast<double>(timeout) + 1.5), &header_got) ||
      header_got < pk::kHeaderSize) {
    return fail(STATUS_TIMEOUT);
  }
  if (GetQueryPerformanceCounter() > deadline) {
    return fail(STATUS_TIMEOUT);
  }
  if (!pk::header_acceptable(buffer, bufferSize)) {
    return fail(STATUS_INVALID);
  }
  st.add(buffer[4]);

  // The rest of the packet gets what is left of the budget plus one
  // millisecond, at least one millisecond.
  const double t1 = GetQueryPerformanceCounter();
  h = port->handle.load(std::memory_order_relaxed);
  if (h == sys::kInvalidHandle) {
    return fail(STATUS_TIMEOUT);
  }
  const std::uint32_t rest = pk::announced_size(buffer) - pk::kHeaderSize;
  if (!sys::serial_read(h, buffer + pk::kHeaderSize, rest, pk::read_limit_ms((deadline - t1) + 1.5),
                        &body_got) ||
      body_got < rest) {
    return fail(STATUS_TIMEOUT);
  }
  if (GetQueryPerformanceCounter() > deadline) {
    st.add(STATUS_TIMEOUT); // late but complete: reported, not failed
  }
  if (!pk::reply_checksum_ok(buffer)) {
    return fail(STATUS_CHECKSUM);
  }
  if (received != nullptr) {
    *received = header_got + body_got;
  }
  return (buffer[4] & RX_ERROR_MASK) == 0 ? 1 : 0;
}

// ---- Registers --------------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadBlockData(ComPort *port, uint8_t id, uint16_t address, uint8_t *data,
                                        uint32_t count, uint16_t *status) {
  Status st(status);
  if (!port_usable(port, st) ||
      !arguments_ok(st, {{id == BROADCAST_ID, STATUS_BAD_ID},
                         {count == 0 || count > pk::kMaxParams, STATUS_LENGTH},
                         {data == nullptr, STATUS_INVALID}})) {
    return 0;
  }

  sys::LockGuard transaction(port->transactionLock);
  const std::uint8_t params[2] = {static_cast<std::uint8_t>(address),
                                  static_cast<std::uint8_t>(count)};
  Reply<kReadReplyBuffer> reply;
  if (!exchange(port, id, INST_READ, params, 2, read_wire_bytes(count), reply, status)) {
    return 0;
  }
  if (reply.id() != id) {
    st.add(STATUS_ID_MISMATCH);
    return 0;
  }
  if (reply.length != count + pk::kOverhead) {
    st.add(STATUS_LENGTH);
    return 0;
  }
  if ((reply.error() & EXCHANGE_ERROR_MASK) != 0) {
    st.add(STATUS_INVALID);
    return 0;
  }
  std::memcpy(data, reply.bytes + 5, count);
  return 1;
}

// The word forms move 16-bit values low byte first; every supported target
// stores them that way, so the caller's value is filled byte for byte.
static_assert(std::endian::native == std::endian::little);

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadWordData(ComPort *port, uint8_t id, uint16_t address, uint16_t *value,
                                       uint16_t *status) {
  return ZQ_ReadBlockData(port, id, address, reinterpret_cast<std::uint8_t *>(value), 2, status);
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadByteData(ComPort *port, uint8_t id, uint16_t address, uint8_t *value,
                                       uint16_t *status) {
  return ZQ_ReadBlockData(port, id, address, value, 1, status);
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteBlockData(ComPort *port, uint8_t id, uint16_t address,
                                         const uint8_t *data, uint32_t count, uint16_t *status) {
  Status st(status);
  if (!port_usable(port, st) ||
      !arguments_ok(st, {{count == 0 || count > pk::kMaxParams, STATUS_LENGTH},
                         {data == nullptr, STATUS_INVALID}})) {
    return 0;
  }

  sys::LockGuard transaction(port->transactionLock);
  // Address then data: one byte more than the data, so 143 data bytes are
  // refused by the packet layer and 142 is the largest write.
  std::uint8_t params[pk::kMaxParams + 1];
  params[0] = static_cast<std::uint8_t>(address);
  std::memcpy(params + 1, data, count);
  if (id == BROADCAST_ID) {
    return ZQ_TxPacket(port, id, INST_WRITE, params, count + 1, status);
  }
  Reply<kShortReplyBuffer> reply;
  if (!exchange(port, id, INST_WRITE, params, count + 1, write_wire_bytes(count), reply, status)) {
    return 0;
  }
  if (reply.length != kShortReplySize) {
    st.add(STATUS_LENGTH);
    return 0;
  }
  if (reply.id() != id) {
    st.add(STATUS_ID_MISMATCH);
    return 0;
  }
  if ((reply.error() & EXCHANGE_ERROR_MASK) != 0) {
    st.add(STATUS_INVALID);
    return 0;
  }
  return 1;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteWordData(ComPort *port, uint8_t id, uint16_t address, uint16_t value,
                                        uint16_t *status) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xFF),
                                 static_cast<std::uint8_t>(value >> 8)};
  return ZQ_WriteBlockData(port, id, address, bytes, 2, status);
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteByteData(ComPort *port, uint8_t id, uint16_t address, uint8_t value,
                                        uint16_t *status) {
  return ZQ_WriteBlockData(port, id, address, &value, 1, status);
}

// ---- Ping and reset ---------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Ping(ComPort *port, uint8_t id, uint16_t *status) {
  Status st(status);
  if (!port_usable(port, st)) {
    return 0;
  }
  sys::LockGuard transaction(port->transactionLock);
  Reply<kShortReplyBuffer> reply;
  return exchange(port, id, INST_PING, nullptr, 0, kPingWireBytes, reply, status) &&
                 reply.length == kShortReplySize && reply.id() == id &&
                 (reply.error() & EXCHANGE_ERROR_MASK) == 0
             ? 1
             : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Reset(ComPort *port, uint8_t id, uint16_t *status) {
  Status st(status);
  if (!port_usable(port, st)) {
    return 0;
  }
  sys::LockGuard transaction(port->transactionLock);
  Reply<kShortReplyBuffer> reply;
  const bool acknowledged =
      exchange(port, id, INST_RESET, nullptr, 0, kPingWireBytes, reply, status) &&
      reply.id() == id && reply.length == kShortReplySize;
  // The device gets a second to come back, whatever happened to the request.
  sys::sleep_ms(kResetPauseMs);
  return acknowledged ? 1 : 0;
}

// ---- Group access -----------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteSyncData(ComPort *port, const uint8_t *block, uint32_t length,
                                        uint16_t *status) {
  Status st(status);
  if (!port_usable(port, st) ||
      !arguments_ok(st, {{length == 0 || length > pk::kMaxParams, STATUS_LENGTH},
                         {block == nullptr, STATUS_INVALID}})) {
    return 0;
  }
  sys::LockGuard transaction(port->transactionLock);
  return ZQ_TxPacket(port, BROADCAST_ID, INST_SYNC_WRITE, block, length, status);
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadSyncData(ComPort *port, const uint8_t *request, uint32_t length,
                                       uint8_t *result, uint16_t *status) {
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
  for (std::uint32_t i = 0; i < length - 2; ++i) {
    const std::uint8_t id = request[2 + i];
    std::uint8_t *entry = result + static_cast<std::size_t>(i) * entry_size;
    std::uint16_t device_status = 0;
    if (ZQ_ReadBlockData(port, id, address, entry + 3, count, &device_status) == 0) {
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
  const double deadline = GetQueryPerformanceCounter() + static_cast<double>(window);

  if (results != nullptr && ZQ_TxPacket(port, BROADCAST_ID, INST_PING, nullptr, 0, status) != 0) {
    // Each reply gets the whole window; the scan ends at the deadline or when
    // the results block is full.
    while (capacity != 0 && GetQueryPerformanceCounter() <= deadline) {
      Reply<kShortReplyBuffer> reply;
      std::uint16_t reply_status = 0;
      if (ZQ_RxPacket(port, reply.bytes, kShortReplyBuffer, &reply.length, window, &reply_status) ==
          0) {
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
