// SPDX-License-Identifier: MIT
// The C interface of zqgroup.h over zq::GroupRead: argument checks, the
// port lent for one run, and copies out. The reading itself is the header's.
#include "zqgroup.h"

#include "zqlib.hpp"
#include "zqlib_buses.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <new>
#include <span>
#include <vector>

// Turns flat C calls into calls on the zq::GroupRead and zq::BusSet held inside two opaque
// handles. Calls check their arguments before touching the handle and refuse through the return
// value, and results are copied field by field, so no zq type reaches the caller. A group is
// filled, run, then queried by index. ZQG_Run borrows the port for one call, while a bus set holds
// its ports from the add until it is destroyed. A bus set reads into the caller's own groups, so
// its results are fetched with the same group functions.
struct ZQG_Group {
  explicit ZQG_Group(zq::GroupMode mode, int retries) : read(mode, retries) {}
  zq::GroupRead read;
};

// Modes and outcomes cross the interface by plain casts, so these checks make a renumbered enum
// stop the build instead of silently changing what a code means to callers.
static_assert(ZQG_MODE_EACH == static_cast<unsigned>(zq::GroupMode::each));
static_assert(ZQG_MODE_SYNC == static_cast<unsigned>(zq::GroupMode::sync));
static_assert(ZQG_MODE_BULK == static_cast<unsigned>(zq::GroupMode::bulk));
static_assert(ZQG_OUTCOME_OK == static_cast<unsigned>(zq::Outcome::ok));
static_assert(ZQG_OUTCOME_TIMEOUT == static_cast<unsigned>(zq::Outcome::timeout));
static_assert(ZQG_OUTCOME_ABSENT == static_cast<unsigned>(zq::Outcome::absent));
static_assert(ZQG_OUTCOME_COLLISION == static_cast<unsigned>(zq::Outcome::collision));
static_assert(ZQG_OUTCOME_CHECKSUM == static_cast<unsigned>(zq::Outcome::checksum));
static_assert(ZQG_OUTCOME_DEVICE_ERROR == static_cast<unsigned>(zq::Outcome::device_error));
static_assert(ZQG_OUTCOME_OTHER == static_cast<unsigned>(zq::Outcome::other));

struct ZQG_BusSet {
  // Lent ports, and the writes built from the caller's blocks: lists, so
  // that each stays where the set's pointer to it points.
  std::list<zq::Port> ports;
  std::list<zq::GroupWrite> writes;
  // Indexed by the number ZQG_BusSetAdd returned; the pointers lead into writes above.
  std::vector<zq::GroupWrite *> bus_writes; // per bus, null for none
  // Declared last, so it is destroyed first, while the ports and writes it points to still exist.
  zq::BusSet set;
  ZQG_BusSet() = default;
  ZQG_BusSet(const ZQG_BusSet &) = delete;
  ZQG_BusSet &operator=(const ZQG_BusSet &) = delete;
  ~ZQG_BusSet() {
    // The threads must end before the ports are released, as a cycle in progress still uses them.
    set.stop();
    for (zq::Port &p : ports) {
      p.release(); // the caller's
    }
  }
};

namespace {

// An empty group refuses index 0 too, and a negative number from the caller arrives as a huge
// unsigned index and is refused.
bool has(const ZQG_Group *group, std::uint32_t index) noexcept {
  return group != nullptr && index < group->read.size();
}

// A sync write's parameters (address, L, then ID and L bytes a device) as
// a group write; false when the block has another shape.
bool write_of(const std::uint8_t *block, std::uint32_t length, zq::GroupWrite &out) {
  // The length test comes first so that block[1] can be read. After the two header bytes, whole
  // records of 1 + L bytes must remain: 8 bytes with L = 2 leave 6, two records of 3; 4 bytes
  // leave 2, a torn record, refused.
  if (block == nullptr || length < 3 || block[1] == 0 || length > MAX_PARAMS ||
      (length - 2) % (block[1] + 1u) != 0) {
    return false;
  }
  out = zq::GroupWrite(block[0], block[1]);
  // With L = 2 the IDs sit at offsets 2, 5, 8 and so on. The divisibility check above keeps the
  // last record's data inside the block.
  for (std::uint32_t at = 2; at < length; at += block[1] + 1u) {
    if (!out.add(block[at], std::span<const std::uint8_t>(block + at + 1, block[1]))) {
      // out may already hold some devices here, so a caller must discard it on false.
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" {

ZQG_Group *ZQG_CALL ZQG_Create(uint8_t mode, int32_t retries) {
  // mode is unsigned, so the upper bound alone keeps the cast below within the enum.
  if (mode > ZQG_MODE_BULK || retries < 0) {
    return nullptr;
  }
  return new (std::nothrow) ZQG_Group(static_cast<zq::GroupMode>(mode), retries);
}

void ZQG_CALL ZQG_Destroy(ZQG_Group *group) {
  delete group;
}

int32_t ZQG_CALL ZQG_Add(ZQG_Group *group, uint8_t id, uint8_t address, uint8_t length) {
  if (group == nullptr) {
    return ZQG_REFUSED;
  }
  // Callers may be C or another language that cannot unwind a C++ exception, so it has to become a
  // code here.
  try {
    if (!group->read.add(id, address, length)) {
      return ZQG_REFUSED;
    }
  } catch (const std::bad_alloc &) {
    return ZQG_NO_MEMORY;
  } catch (...) {
    return ZQG_NO_MEMORY; // the vectors throw nothing else; nothing leaves
  }
  return static_cast<int32_t>(group->read.size() - 1);
}

uint32_t ZQG_CALL ZQG_Size(const ZQG_Group *group) {
  return group == nullptr ? 0 : static_cast<uint32_t>(group->read.size());
}

ZQG_BOOL ZQG_CALL ZQG_SetAbsence(ZQG_Group *group, uint32_t cycles, double every_ms) {
  // The finite test is needed beside the sign test: NaN < 0 is false, so NaN would otherwise pass.
  if (group == nullptr || !std::isfinite(every_ms) || every_ms < 0) {
    return 0;
  }
  group->read.set_absence(cycles, every_ms);
  return 1;
}

int32_t ZQG_CALL ZQG_Run(ZQG_Group *group, ComPort *port, int32_t baudrate,
                         int32_t timeout_offset) {
  if (group == nullptr || port == nullptr || group->read.size() == 0 || baudrate < 1 ||
      timeout_offset < 0) {
    return -1;
  }
  // Lent for this run: given back, never closed here.
  zq::Port lent = zq::Port::adopt(port, baudrate, timeout_offset);
  const bool all = group->read.run(lent);
  // Detaches the handle before lent goes out of scope, so its destructor has no port to close.
  lent.release();
  return all ? 1 : 0;
}

ZQG_BOOL ZQG_CALL ZQG_Result(const ZQG_Group *group, uint32_t index, uint8_t *id, uint8_t *ok,
                             uint16_t *status, uint8_t *outcome, uint8_t *data, uint32_t capacity,
                             uint32_t *length) {
  if (!has(group, index)) {
    return 0;
  }
  const zq::GroupRead &read = group->read;
  const auto bytes = read.data(index);
  if (id != nullptr) {
    *id = read.id(index);
  }
  if (ok != nullptr) {
    *ok = read.ok(index) ? 1 : 0;
  }
  if (status != nullptr) {
    *status = read.status(index).bits;
  }
  if (outcome != nullptr) {
    *outcome = static_cast<uint8_t>(read.outcome(index));
  }
  if (data != nullptr && capacity > 0) {
    // Copies the smaller of the two sizes: capacity 2 for a 4-byte device gives the first 2 bytes.
    std::memcpy(data, bytes.data(), capacity < bytes.size() ? capacity : bytes.size());
  }
  // The full size even when fewer bytes were copied, so a caller can detect truncation, or pass
  // null data first to learn the size.
  if (length != nullptr) {
    *length = static_cast<uint32_t>(bytes.size());
  }
  return 1;
}

ZQG_BOOL ZQG_CALL ZQG_GetHealth(const ZQG_Group *group, uint32_t index, ZQG_Health *health) {
  if (!has(group, index)) {
    return 0;
  }
  // A null health still returns 1 for a valid index.
  if (health != nullptr) {
    const zq::DeviceHealth &h = group->read.health(index);
    health->last_ms = h.last_ms;
    health->worst_ms = h.worst_ms;
    health->successes = h.successes;
    health->timeouts = h.timeouts;
    health->checksum_errors = h.checksum_errors;
    health->device_errors = h.device_errors;
    health->other_errors = h.other_errors;
    health->collisions = h.collisions;
    health->departures = h.departures;
    health->returns = h.returns;
    health->present = h.present ? 1 : 0;
  }
  return 1;
}

ZQG_BOOL ZQG_CALL ZQG_ResetHealth(ZQG_Group *group) {
  if (group == nullptr) {
    return 0;
  }
  group->read.reset_health();
  return 1;
}

ZQG_BOOL ZQG_CALL ZQG_GetFaults(const ZQG_Group *group, uint32_t index, uint8_t *faults,
                                uint32_t *starts) {
  if (!has(group, index)) {
    return 0;
  }
  const zq::DeviceHealth &h = group->read.health(index);
  if (faults != nullptr) {
    *faults = h.faults;
  }
  if (starts != nullptr) {
    // No capacity is passed, so the caller's array must have room for all eight counters.
    std::copy(h.fault_starts.begin(), h.fault_starts.end(), starts);
  }
  return 1;
}

int32_t ZQG_CALL ZQG_TakeEvents(ZQG_Group *group, ZQG_FaultEvent *events, uint32_t capacity) {
  if (group == nullptr || (events == nullptr && capacity > 0)) {
    return -1;
  }
  // Events pass through a fixed stack batch to be converted to the C layout without allocating. A
  // capacity of 40 is asked for as 16, 16 and 8.
  zq::FaultEvent one[16];
  uint32_t taken = 0;
  while (taken < capacity) {
    const std::size_t n = group->read.take_events(
        std::span<zq::FaultEvent>(one, std::min<std::size_t>(16, capacity - taken)));
    // Only an empty batch ends the loop early; a short one just leads to another request.
    if (n == 0) {
      break;
    }
    for (std::size_t k = 0; k < n; ++k) {
      ZQG_FaultEvent &e = events[taken++];
      e.at_ms = one[k].at_ms;
      e.device = one[k].device;
      e.id = one[k].id;
      e.bit = one[k].bit;
      e.started = one[k].started ? 1 : 0;
      e.reserved = 0;
    }
  }
  return static_cast<int32_t>(taken);
}

ZQG_BOOL ZQG_CALL ZQG_SetEventCapacity(ZQG_Group *group, uint32_t capacity) {
  // Checked before the ring is touched, so a refused 0 or 65537 leaves it and its waiting events
  // alone.
  if (group == nullptr || capacity == 0 || capacity > 65536) {
    return 0;
  }
  try {
    group->read.set_event_capacity(capacity);
  } catch (...) {
    return 0; // no memory: the ring is as it was
  }
  return 1;
}

uint64_t ZQG_CALL ZQG_DroppedEvents(const ZQG_Group *group) {
  return group == nullptr ? 0 : group->read.dropped_events();
}

const char *ZQG_CALL ZQG_ErrorBitName(uint8_t bit) {
  return zq::error_bit_name(bit);
}

ZQG_BusSet *ZQG_CALL ZQG_BusSetCreate(void) {
  return new (std::nothrow) ZQG_BusSet();
}

void ZQG_CALL ZQG_BusSetDestroy(ZQG_BusSet *set) {
  delete set;
}

int32_t ZQG_CALL ZQG_BusSetAdd(ZQG_BusSet *set, ZQG_Group *group, ComPort *port, int32_t baudrate,
                               int32_t timeout_offset, const uint8_t *write,
                               uint32_t write_length) {
  if (set == nullptr || group == nullptr || port == nullptr || group->read.size() == 0 ||
      baudrate < 1 || timeout_offset < 0 || set->set.started()) {
    return -1;
  }
  try {
    zq::GroupWrite *w = nullptr;
    if (write != nullptr && write_length > 0) {
      // The arguments are placeholders that write_of replaces. Parsing happens before anything is
      // stored, so a malformed block leaves the set unchanged.
      zq::GroupWrite parsed(0, 1);
      if (!write_of(write, write_length, parsed)) {
        return -1;
      }
      set->writes.push_back(std::move(parsed));
      // Taken from the list element, not from parsed, which ends with this block.
      w = &set->writes.back();
    }
    set->ports.push_back(zq::Port::adopt(port, baudrate, timeout_offset));
    // Pushed even when null, to keep positions equal to bus indexes.
    set->bus_writes.push_back(w);
    set->set.add(set->ports.back(), group->read, w);
  } catch (...) {
    return -1; // out of memory
  }
  return static_cast<int32_t>(set->set.buses() - 1);
}

ZQG_BOOL ZQG_CALL ZQG_BusSetWrite(ZQG_BusSet *set, uint32_t bus, const uint8_t *write,
                                  uint32_t write_length) {
  // A bus added without a write has a null entry here and cannot be given one later.
  if (set == nullptr || bus >= set->bus_writes.size() || set->bus_writes[bus] == nullptr ||
      write == nullptr) {
    return 0;
  }
  zq::GroupWrite &w = *set->bus_writes[bus];
  const auto now = w.block();
  // The size is compared first, which makes the two header bytes of write readable.
  if (write_length != now.size() || write[0] != now[0] || write[1] != now[1]) {
    return 0;
  }
  const std::uint32_t step = now[1] + 1u;
  // Every ID is checked before any data changes, so a refused block leaves the old data whole. If
  // the bus writes devices 1 and 2, a block naming 1 and 3 with L = 2 fails at offset 5.
  for (std::uint32_t at = 2; at < write_length; at += step) {
    if (write[at] != now[at]) {
      return 0; // another device
    }
  }
  // Offset and device position advance together: with L = 2, offsets 2 and 5 are devices 0 and 1,
  // in the order write_of added them.
  for (std::uint32_t at = 2, i = 0; at < write_length; at += step, ++i) {
    w.set(i, std::span<const std::uint8_t>(write + at + 1, now[1]));
  }
  return 1;
}

ZQG_BOOL ZQG_CALL ZQG_BusSetStart(ZQG_BusSet *set, const int32_t *cpus, uint32_t n_cpus,
                                  int32_t realtime_priority) {
  if (set == nullptr) {
    return 0;
  }
  try {
    zq::BusSetOptions options;
    // A null cpus gives an empty list whatever n_cpus says.
    for (uint32_t i = 0; cpus != nullptr && i < n_cpus; ++i) {
      options.cpus.push_back(cpus[i]);
    }
    options.realtime_priority = realtime_priority;
    return set->set.start(options) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t ZQG_CALL ZQG_BusSetRun(ZQG_BusSet *set) {
  if (set == nullptr || !set->set.started()) {
    return -1;
  }
  const bool all = set->set.run();
  // An overrun outranks the cycle's own result, so after a started set's run -1 means a bus ran
  // too long, not that a device failed.
  return set->set.overran() ? -1 : all ? 1 : 0;
}

ZQG_BOOL ZQG_CALL ZQG_BusSetStop(ZQG_BusSet *set) {
  if (set == nullptr) {
    return 0;
  }
  set->set.stop();
  return 1;
}

ZQG_BOOL ZQG_CALL ZQG_BusSetTiming(const ZQG_BusSet *set, uint32_t bus, ZQG_BusTiming *timing) {
  // Depends on the buses added, not on running threads, so timing can still be read after a stop.
  if (set == nullptr || bus >= set->set.buses()) {
    return 0;
  }
  if (timing != nullptr) {
    const zq::BusTiming &t = set->set.timing(bus);
    timing->last_ms = t.last_ms;
    timing->worst_ms = t.worst_ms;
    timing->total_ms = t.total_ms;
    timing->cpu_ms = t.cpu_ms;
    timing->cycles = t.cycles;
    timing->failed_cycles = t.failed_cycles;
    timing->write_failures = t.write_failures;
    timing->pinned = set->set.pinned(bus) ? 1 : 0;
    timing->realtime = set->set.realtime(bus) ? 1 : 0;
  }
  return 1;
}

const char *ZQG_CALL ZQG_OutcomeName(uint8_t outcome) {
  // Relies on ZQG_OUTCOME_OTHER being the highest code; a new outcome after it needs this bound
  // raised.
  if (outcome > ZQG_OUTCOME_OTHER) {
    return nullptr;
  }
  return zq::to_string(static_cast<zq::Outcome>(outcome));
}

} // extern "C"
