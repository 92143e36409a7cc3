// SPDX-License-Identifier: MIT
// The C interface of zqgroup.h over zq::GroupRead: argument checks, the
// port lent for one run, and copies out. The reading itself is the header's.
#include "zqgroup.h"

#include "zqlib.hpp"

#include <cmath>
#include <cstring>
#include <new>

struct ZQG_Group {
  explicit ZQG_Group(zq::GroupMode mode, int retries) : read(mode, retries) {}
  zq::GroupRead read;
};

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

namespace {

bool has(const ZQG_Group *group, std::uint32_t index) noexcept {
  return group != nullptr && index < group->read.size();
}

} // namespace

extern "C" {

ZQG_Group *ZQG_CALL ZQG_Create(uint8_t mode, int32_t retries) {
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
    std::memcpy(data, bytes.data(), capacity < bytes.size() ? capacity : bytes.size());
  }
  if (length != nullptr) {
    *length = static_cast<uint32_t>(bytes.size());
  }
  return 1;
}

ZQG_BOOL ZQG_CALL ZQG_GetHealth(const ZQG_Group *group, uint32_t index, ZQG_Health *health) {
  if (!has(group, index)) {
    return 0;
  }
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

const char *ZQG_CALL ZQG_OutcomeName(uint8_t outcome) {
  if (outcome > ZQG_OUTCOME_OTHER) {
    return nullptr;
  }
  return zq::to_string(static_cast<zq::Outcome>(outcome));
}

} // extern "C"
