// SPDX-License-Identifier: MIT
// The exported functions: each checks its arguments in its fixed order, then
// hands over to the port table (port_table.cpp), the line (line.cpp) or an
// exchange (exchange.cpp). The operating system is reached only through
// platform.h.
#include "zqlib.h"

#include "exchange.h"
#include "line.h"
#include "port_table.h"

#include <bit>
#include <initializer_list>

namespace sys = zq::sys;
namespace pk = zq::packet;
using zq::Call;
using zq::Status;

namespace {

// The largest entry count ZQ_Ping2 accepts in *count; 0 and anything above 254 end with
// STATUS_INVALID.
constexpr std::uint32_t kScanMaxEntries = 254;

// The first argument checks: a null or closed port is refused with its own
// bit.
bool port_checks(ComPort *port, Status &st) noexcept {
  // Tested first because the next check needs a record to look into. The null comes from PortUse,
  // which also gives it for a closed pointer and during unload, so those cases report
  // STATUS_NOT_READY as well.
  if (port == nullptr) {
    st.assign(STATUS_NOT_READY);
    return false;
  }
  // The record was found, but its handle is kInvalidHandle.
  if (!zq::has_device(port)) {
    st.assign(STATUS_PORT);
    return false;
  }
  return true;
}

// Composite calls clear the word first.
bool port_usable(ComPort *port, Status &st) noexcept {
  // ZQ_TxPacket and ZQ_RxPacket go straight to port_checks instead, so this layer leaves their
  // word as it was when the checks pass.
  st.assign(0);
  return port_checks(port, st);
}

// One argument check: when `failed`, the call ends with exactly `bit`.
struct Check {
  // Already evaluated when the list is built, before arguments_ok looks at any entry. A condition
  // therefore cannot rely on an earlier entry having passed: a null test and the dereference it
  // protects belong in one entry, joined by ||.
  bool failed;
  unsigned bit;
};

// Runs argument checks in their order; the first that fails leaves its bit
// in the word.
bool arguments_ok(Status &st, std::initializer_list<Check> checks) noexcept {
  // The order of the list is visible to callers: a block read with count 0 and a null buffer
  // reports STATUS_LENGTH, not STATUS_INVALID.
  for (const Check &c : checks) {
    if (c.failed) {
      st.assign(c.bit);
      return false;
    }
  }
  return true;
}

// The single path for block, word and byte reads and for each device of ZQ_ReadSyncData. The &&
// chain stops at the first refusal, so read_block runs only with a usable port, a count of 1 to
// kMaxParams and a non-null buffer.
bool checked_read(ComPort *port, std::uint8_t id, std::uint16_t address, std::uint8_t *data,
                  std::uint32_t count, Status &st) noexcept {
  return port_usable(port, st) &&
         arguments_ok(st, {{id == BROADCAST_ID, STATUS_BAD_ID},
                           {count == 0 || count > pk::kMaxParams, STATUS_LENGTH},
                           {data == nullptr, STATUS_INVALID}}) &&
         zq::read_block(port, id, address, data, count, st);
}

// Unlike checked_read, this lets BROADCAST_ID through to write_block.
bool checked_write(ComPort *port, std::uint8_t id, std::uint16_t address, const std::uint8_t *data,
                   std::uint32_t count, Status &st) noexcept {
  // No ID check of its own: 0xFF is refused by the packet layer's rules.
  return port_usable(port, st) &&
         arguments_ok(st, {{count == 0 || count > pk::kMaxParams, STATUS_LENGTH},
                           {data == nullptr, STATUS_INVALID}}) &&
         zq::write_block(port, id, address, data, count, st);
}

} // namespace

// ---- Ports and clock --------------------------------------------------------

extern "C" {

ZQ_API double ZQ_CALL GetQueryPerformanceCounter(void) {
  // Ticks to milliseconds: at 10,000,000 ticks per second, 25,000,000 ticks give 2500.0.
  // Converting to double before dividing keeps the fraction of a second.
  return static_cast<double>(sys::now()) / static_cast<double>(zq::sysfreq) * 1000.0;
}

ZQ_API ComPort *ZQ_CALL ZQ_OpenPort(const char *name, int32_t baudrate) {
  // Must precede the unloading() test. on_unload sets its flag and then reads the counter, so
  // either this call sees the flag and is refused, or the unload sees the call and frees nothing.
  const Call call;
  // A speed of zero or less would divide every reply budget by zero.
  if (name == nullptr || baudrate <= 0 || zq::unloading()) {
    // One error covers bad arguments and an unload in progress; open_port sets others of its own,
    // such as kTooManyPorts.
    sys::set_error(sys::Error::kInvalidArgument);
    return nullptr;
  }
  return zq::open_port(name, baudrate);
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ClosePort(ComPort *port) {
  // A plain Call, not a PortUse: a PortUse would count this thread as a user of the record, and
  // release_port would then wait for it forever.
  const Call call;
  // The flag is tested before close_port because that function locks tpcs, which on_unload
  // destroys.
  return !zq::unloading() && zq::close_port(port) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Active(ComPort *handle) {
  // Held until the function returns, so a ZQ_ClosePort on another thread waits before freeing the
  // record that query is working on.
  const zq::PortUse port(handle);
  return port != nullptr && port->ops->query(port) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_SetBaudrate(ComPort *handle, int32_t baudrate) {
  const zq::PortUse port(handle);
  return port != nullptr && zq::has_device(port) && baudrate > 0 && zq::change_speed(port, baudrate)
             ? 1
             : 0;
}

ZQ_API void ZQ_CALL ZQ_SetTimeOutOffset(ComPort *handle, int32_t offset) {
  const zq::PortUse port(handle);
  if (port != nullptr && zq::has_device(port)) {
    // Replaces the default of 20 set by open_port. The field is atomic because other threads may
    // be inside calls on the same port; relaxed order is enough, as no other data is published
    // with it.
    port->timeOutOffset.store(static_cast<std::uint32_t>(offset), std::memory_order_relaxed);
  }
}

// ---- Raw packets ------------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_TxPacket(ComPort *handle, uint8_t id, uint8_t instruction,
                                   const uint8_t *parameters, uint32_t n, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  return port_checks(port, st) && zq::transmit(port, id, instruction, parameters, n, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_RxPacket(ComPort *handle, uint8_t *buffer, uint32_t bufferSize,
                                   uint32_t *received, uint32_t timeout, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  // A null buffer reports STATUS_PORT here, where the register functions use STATUS_INVALID. The
  // smallest bufferSize accepted is 5.
  return port_checks(port, st) &&
                 arguments_ok(
                     st, {{buffer == nullptr, STATUS_PORT}, {bufferSize <= 4, STATUS_INVALID}}) &&
                 zq::receive_packet(port, buffer, bufferSize, received, timeout, st)
             ? 1
             : 0;
}

// ---- Registers --------------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadBlockData(ComPort *handle, uint8_t id, uint16_t address,
                                        uint8_t *data, uint32_t count, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  return checked_read(port, id, address, data, count, st) ? 1 : 0;
}

// The word forms move 16-bit values low byte first; every supported target
// stores them that way, so the caller's value is filled byte for byte.
static_assert(std::endian::native == std::endian::little);

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadWordData(ComPort *handle, uint8_t id, uint16_t address,
                                       uint16_t *value, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  // A null value stays null through the cast and is refused by checked_read. Received bytes 0x34,
  // 0x12 become 0x1234.
  return checked_read(port, id, address, reinterpret_cast<std::uint8_t *>(value), 2, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadByteData(ComPort *handle, uint8_t id, uint16_t address,
                                       uint8_t *value, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  return checked_read(port, id, address, value, 1, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteBlockData(ComPort *handle, uint8_t id, uint16_t address,
                                         const uint8_t *data, uint32_t count, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  return checked_write(port, id, address, data, count, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteWordData(ComPort *handle, uint8_t id, uint16_t address,
                                        uint16_t value, uint16_t *status) {
  const zq::PortUse port(handle);
  // Split by arithmetic, so 0x1234 goes out as 0x34, 0x12.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xFF),
                                 static_cast<std::uint8_t>(value >> 8)};
  Status st(status);
  return checked_write(port, id, address, bytes, 2, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteByteData(ComPort *handle, uint8_t id, uint16_t address,
                                        uint8_t value, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  return checked_write(port, id, address, &value, 1, st) ? 1 : 0;
}

// ---- Ping and reset ---------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Ping(ComPort *handle, uint8_t id, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  // The ID is not checked at this layer; ping receives it as given, BROADCAST_ID included.
  return port_usable(port, st) && zq::ping(port, id, st) ? 1 : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Reset(ComPort *handle, uint8_t id, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  return port_usable(port, st) && zq::reset(port, id, st) ? 1 : 0;
}

// ---- Group access -----------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_WriteSyncData(ComPort *handle, const uint8_t *block, uint32_t length,
                                        uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  return port_usable(port, st) &&
                 arguments_ok(st, {{length == 0 || length > pk::kMaxParams, STATUS_LENGTH},
                                   {block == nullptr, STATUS_INVALID}}) &&
                 zq::write_sync(port, block, length, st)
             ? 1
             : 0;
}

ZQ_API ZQ_BOOL ZQ_CALL ZQ_ReadSyncData(ComPort *handle, const uint8_t *request, uint32_t length,
                                       uint8_t *result, uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  // The request is a one-byte address, a count per device, then one ID per device. Requiring three
  // bytes guarantees at least one ID and keeps length - 2 below from wrapping around.
  if (!port_usable(port, st) ||
      !arguments_ok(st, {{length < 3, STATUS_LENGTH},
                         {request == nullptr || result == nullptr, STATUS_INVALID}})) {
    return 0;
  }
  const std::uint8_t address = request[0];
  const std::uint32_t count = request[1];
  // Each entry is the ID, two status bytes and count data bytes. The request 0x44, 2, 1, 2 reads
  // two devices into 5-byte entries, so result must hold 10 bytes.
  const std::size_t entry_size = static_cast<std::size_t>(count) + 3;
  ZQ_BOOL outcome = 1;
  // One block read per device, each reporting in its own entry (checks
  // included); the caller's word stays 0.
  for (std::uint32_t i = 0; i < length - 2; ++i) {
    const std::uint8_t id = request[2 + i];
    // With count 2, the second entry starts at result + 5 and its data at result + 8.
    std::uint8_t *entry = result + static_cast<std::size_t>(i) * entry_size;
    std::uint16_t device_status = 0;
    Status device(&device_status);
    // A failed device does not stop the loop; the remaining ones are still read, and the return
    // value is 1 only if all succeeded. The count is checked here too, so a count of 0 fails in
    // every entry.
    if (!checked_read(port, id, address, entry + 3, count, device)) {
      outcome = 0;
    }
    entry[0] = id;
    // Low byte first, written singly because an entry may start at an odd address.
    entry[1] = static_cast<std::uint8_t>(device_status & 0xFF);
    entry[2] = static_cast<std::uint8_t>(device_status >> 8);
  }
  return outcome;
}

// ---- Bus scan ---------------------------------------------------------------

ZQ_API ZQ_BOOL ZQ_CALL ZQ_Ping2(ComPort *handle, uint32_t *count, uint8_t *results,
                                uint16_t *status) {
  const zq::PortUse port(handle);
  Status st(status);
  // *count is the caller's capacity on entry, and scan gets the pointer itself to report through.
  return port_usable(port, st) &&
                 arguments_ok(st, {{count == nullptr || *count == 0 || *count > kScanMaxEntries,
                                    STATUS_INVALID}}) &&
                 zq::scan(port, count, results, st)
             ? 1
             : 0;
}

} // extern "C"
