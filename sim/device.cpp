// SPDX-License-Identifier: MIT
#include "device.h"

#include <algorithm>
#include <cstdlib>

namespace zqsim {

// Models one device as a 256-byte register table with a motion clock, and works out what a bus of
// such devices answers to a frame. respond() decodes the frame, has answer() carry it out, then
// lets the forced error bits and the fault of the device shape each reply. answer() sorts the
// chain, picks the devices that hear the host, advances their clocks and dispatches by ID and
// instruction code. Register changes end in restart_motion(), which counts on advance() having
// brought the position up to date first. New line speeds wait in pending_baud_ until the answers
// are settled.
bool is_read_only(int address) {
  switch (address) {
  case kRegModel:
  case kRegModel + 1:
  case kRegFirmware:
  case kRegMoving:
    return true;
  default:
    return address >= kRegPresentPosition && address <= kRegPresentTemperature;
  }
}

// The second model's current registers are tested here because is_read_only() knows nothing of the
// model. On other models 0x44 and 0x45 stay writable.
bool Device::read_only(int address) const {
  if (model_ == kSecondModelNumber &&
      (address == kRegPresentCurrent || address == kRegPresentCurrent + 1))
    return true;
  return is_read_only(address);
}

namespace {
std::array<uint8_t, 256> default_table(uint16_t model) {
  std::array<uint8_t, 256> t{};
  t[kRegModel] = model & 0xFF;
  t[kRegModel + 1] = model >> 8;
  t[kRegFirmware] = kFirmwareVersion;
  t[kRegId] = 1;
  t[kRegBaudCode] = 1;
  t[kRegReturnDelay] = 10; // 20 us
  t[0x06] = 0x00;          // lower angle limit 0x0000
  t[0x07] = 0x00;
  t[0x08] = 0xFF; // upper angle limit 0x03FF
  t[0x09] = 0x03;
  t[0x0B] = 70;   // temperature limit, deg C
  t[0x0C] = 60;   // lowest voltage, 0.1 V
  t[0x0D] = 140;  // highest voltage, 0.1 V
  t[0x0E] = 0xFF; // max torque 0x03FF
  t[0x0F] = 0x03;
  t[0x10] = 2;                // status return level
  t[kRegGoalPosition] = 0x00; // 0x0200, mid travel
  t[kRegGoalPosition + 1] = 0x02;
  t[0x22] = 0xFF; // torque limit 0x03FF
  t[0x23] = 0x03;
  t[kRegPresentPosition] = 0x00;
  t[kRegPresentPosition + 1] = 0x02;
  t[kRegPresentVoltage] = 120;
  t[kRegPresentTemperature] = 32;
  // The second model keeps its status return level at 0x11, so the common place at 0x10 is
  // cleared.
  if (model == kSecondModelNumber) {
    t[0x10] = 0;
    t[kRegSecondStatusReturn] = 2;
    t[kRegPresentCurrent] = kPresentCurrent & 0xFF;
    t[kRegPresentCurrent + 1] = kPresentCurrent >> 8;
  }
  return t;
}
} // namespace

// The default table carries ID 1, so the real ID goes in afterwards.
Device::Device(uint8_t id, uint16_t model) : model_(model), table_(default_table(model)) {
  table_[kRegId] = id;
}

// Code 1 gives 1,000,000 and code 34 gives 2,000,000 / 35 = 57142, as the division drops the
// fraction.
int baud_from_code(uint8_t code) {
  return 2'000'000 / (code + 1);
}

uint8_t code_for_baud(int baud) {
  if (baud <= 0)
    return 0;
  // Adding half of baud rounds the divisor to the nearest whole number. For 57600 it is 2,028,800
  // / 57600 = 35, so the code is 34. Speeds far above 2,000,000 come out as -1 and are clamped to
  // 0.
  const long long code = (2'000'000LL + baud / 2) / baud - 1;
  return static_cast<uint8_t>(std::clamp<long long>(code, 0, 255));
}

void Device::set_baud(int baud) {
  baud_ = std::max(baud, 0);
  // A speed fixed here drops a change still waiting from an earlier instruction, which would
  // otherwise replace it after the next packet.
  pending_baud_ = 0;
  if (baud_ > 0)
    table_[kRegBaudCode] = code_for_baud(baud_);
}

bool Device::hears(int host_baud) const {
  if (baud_ == 0)
    return true;
  const long long off = std::llabs(static_cast<long long>(host_baud) - baud_);
  // Multiplying instead of dividing keeps the test exact, and long long keeps it from overflowing.
  // A device at 57600 allows 1728 either way, so it hears 59000 but not 115200.
  return off * 100 <= static_cast<long long>(baud_) * kBaudTolerancePercent;
}

void Device::apply_pending_baud() {
  // A device on auto that was sent a baud code gets a fixed speed here and no longer hears every
  // host.
  if (pending_baud_ > 0)
    baud_ = pending_baud_;
  pending_baud_ = 0;
}

uint16_t Device::word(int address) const {
  return static_cast<uint16_t>(table_[address] | table_[address + 1] << 8);
}

void Device::set_word(int address, uint16_t value) {
  table_[address] = value & 0xFF;
  table_[address + 1] = value >> 8;
}

// The motion: with moving speed 0 the position is at the goal at once
// (whatever the torque). Otherwise, with the torque on, it moves by the clock
// from where it was when the motion last changed, at the moving speed. With
// the torque off it holds still.
void Device::update_motion() {
  const int goal = word(kRegGoalPosition);
  const int speed = word(kRegMovingSpeed);
  int present = word(kRegPresentPosition);
  if (speed != 0 && table_[kRegTorqueEnable] == 0) {
    set_word(kRegPresentLoad, 0);
    table_[kRegMoving] = present != goal ? 1 : 0;
    return;
  }
  uint16_t speed_now = 0, load = 0;
  if (speed == 0) {
    present = goal;
  } else {
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_ - since_).count();
    // Speed 100 means 1000 units a second, so 250,000 us give a travel of 250. From 512 towards
    // 1023 the position is then 762; towards 0 it is 262, with the direction bit set in speed and
    // load. The clamp stops it at the goal.
    const long long travel = static_cast<long long>(speed) * kPositionPerSpeedUnit * us / 1'000'000;
    present = from_ + static_cast<int>(std::clamp<long long>(goal - from_, -travel, travel));
    if (present != goal) {
      const uint16_t direction = goal < present ? kDirectionBit : 0;
      speed_now = static_cast<uint16_t>(std::min(speed, 0x3FF) | direction);
      load = kMovingLoad | direction;
    }
  }
  set_word(kRegPresentPosition, static_cast<uint16_t>(present));
  set_word(kRegPresentSpeed, speed_now);
  set_word(kRegPresentLoad, load);
  table_[kRegMoving] = speed_now != 0 ? 1 : 0;
}

// Makes the present position the new starting point, so travel already made is not counted again
// under a new goal or speed.
void Device::restart_motion() {
  from_ = word(kRegPresentPosition);
  since_ = clock_;
  update_motion();
}

void Device::advance(Clock::time_point now) {
  // The first call only sets the start; without it the motion would be reckoned from the clock's
  // epoch.
  if (!clock_started_) {
    clock_started_ = true;
    clock_ = since_ = now;
  }
  clock_ = std::max(clock_, now);
  update_motion();
}

// Checks everything before touching the table, so a refused write leaves no partial change. One
// read-only byte in the range refuses the whole write: four bytes at 0x22 reach 0x24 and fail.
uint8_t Device::write(int address, const uint8_t *data, size_t n) {
  if (address < 0 || n == 0 || address + n > table_.size())
    return kErrRange;
  for (size_t i = 0; i < n; ++i)
    if (read_only(address + static_cast<int>(i)))
      return kErrRange;
  auto covers = [&](int reg) { return address <= reg && address + static_cast<int>(n) > reg; };
  if (covers(kRegId) && data[kRegId - address] > kMaxDeviceId)
    return kErrRange;
  // The goal is judged on a copy with the new bytes in place, so a write of one goal byte is
  // checked as the full word, and limits sent in the same write count. With the default limits,
  // goal 0x0400 is refused because it exceeds 0x03FF.
  std::array<uint8_t, 256> after = table_;
  std::copy(data, data + n, after.begin() + address);
  auto word_after = [&](int reg) { return after[reg] | after[reg + 1] << 8; };
  if ((covers(kRegGoalPosition) || covers(kRegGoalPosition + 1)) &&
      (word_after(kRegGoalPosition) < word_after(kRegLowerLimit) ||
       word_after(kRegGoalPosition) > word_after(kRegUpperLimit)))
    return kErrRange;
  table_ = after;
  // The speed itself stays as it is until answer() applies the pending one, so the reply belongs
  // to the old speed.
  if (covers(kRegBaudCode))
    pending_baud_ = baud_from_code(table_[kRegBaudCode]);
  restart_motion();
  return 0;
}

uint8_t Device::read(int address, int count, std::vector<uint8_t> &out) {
  // On a range error `out` is left untouched, so the caller's reply goes out with no parameters.
  if (address < 0 || count <= 0 || count > 253 || address + count > 256)
    return kErrRange;
  out.assign(table_.begin() + address, table_.begin() + address + count);
  return 0;
}

void Device::reset_table() {
  const uint8_t keep = id();
  table_ = default_table(model_);
  table_[kRegId] = keep;
  restart_motion();
  // A device on auto stays on auto: it gets no pending speed.
  if (baud_ > 0) // a fixed speed follows the code back to its default
    pending_baud_ = baud_from_code(table_[kRegBaudCode]);
}

// A poked present position becomes the start of the motion, but with moving speed 0 it jumps
// straight to the goal again. Poking the baud code changes the register and not the speed.
void Device::poke(int address, const std::vector<uint8_t> &bytes) {
  std::copy(bytes.begin(), bytes.end(), table_.begin() + address);
  restart_motion();
}

} // namespace zqsim

namespace zqsim {
namespace {

uint8_t execute_unicast(Device &d, uint8_t code, const Bytes &p, Bytes &out) {
  switch (code) {
  case kPing:
    return p.empty() ? 0 : kErrInstruction;
  case kRead:
    return p.size() == 2 ? d.read(p[0], p[1], out) : kErrInstruction;
  case kWrite:
    return p.size() >= 2 ? d.write(p[0], p.data() + 1, p.size() - 1) : kErrInstruction;
  case kReset:
    if (!p.empty())
      return kErrInstruction;
    d.reset_table();
    return 0;
  default:
    return kErrInstruction;
  }
}

// Malformed parameters carry out nothing, and errors from write() are dropped since nobody replies
// to them.
void execute_broadcast(const std::vector<Device *> &devices, uint8_t code, const Bytes &p,
                       std::vector<Answer> &replies) {
  switch (code) {
  case kPing:
    if (p.empty())
      for (auto *d : devices)
        replies.push_back({d, d->id(), 0, {}});
    break;
  case kWrite:
    if (p.size() >= 2)
      for (auto *d : devices)
        d->write(p[0], p.data() + 1, p.size() - 1);
    break;
  case kReset:
    if (p.empty())
      for (auto *d : devices)
        d->reset_table();
    break;
  case kSyncWrite: {
    // Each block is an ID plus p[1] data bytes. With p = 1E 02 01 00 02 03 FF 01 a block is 3
    // bytes and the remaining 6 make two blocks, for IDs 1 and 3.
    if (p.size() < 2 || p[1] == 0 || (p.size() - 2) % (p[1] + 1u) != 0)
      break;
    const size_t block = p[1] + 1u;
    for (size_t at = 2; at < p.size(); at += block) {
      std::vector<Device *> targets; // an ID written in this block must not match twice
      for (auto *d : devices)
        if (d->id() == p[at])
          targets.push_back(d);
      for (auto *d : targets)
        d->write(p[0], p.data() + at + 1, p[1]);
    }
    break;
  }
  default:
    break;
  }
}

// One device's part of a group read.
struct GroupItem {
  uint8_t id, address, length;
};

// The devices a SYNC_READ (address, length, IDs...) or BULK_READ (0x00, then
// length, ID, address per device) lists, in order; none if malformed.
std::vector<GroupItem> group_items(uint8_t code, const Bytes &p) {
  std::vector<GroupItem> items;
  if (code == kSyncRead && p.size() >= 3) {
    for (size_t i = 2; i < p.size(); ++i)
      items.push_back({p[i], p[0], p[1]});
  } else if (code == kBulkRead && p.size() >= 4 && p[0] == 0 && (p.size() - 1) % 3 == 0) {
    for (size_t i = 1; i < p.size(); i += 3)
      items.push_back({p[i + 1], p[i + 2], p[i]});
  }
  return items;
}

// The outer loop runs over the list, so replies follow list order and an ID listed twice answers
// twice.
void execute_group_read(const std::vector<Device *> &devices, uint8_t code, const Bytes &p,
                        std::vector<Answer> &replies) {
  for (const GroupItem &item : group_items(code, p))
    for (auto *d : devices)
      if (d->id() == item.id && d->group_read) {
        Answer r{d, item.id, 0, {}};
        r.error = d->read(item.address, item.length, r.params);
        replies.push_back(std::move(r));
      }
}

bool is_group_read(uint8_t code) {
  return code == kSyncRead || code == kBulkRead;
}

} // namespace

std::vector<Answer> answer(std::vector<Device> &chain, const Packet &packet, HostSpeed host,
                           Clock::time_point now) {
  // Sorting moves the devices, so pointers are taken after it. The stable sort keeps devices that
  // share an ID in their order.
  std::stable_sort(chain.begin(), chain.end(),
                   [](const Device &a, const Device &b) { return a.id() < b.id(); });
  const bool expects_reply =
      packet.id != kBroadcastId || packet.code == kPing || is_group_read(packet.code);
  std::vector<Device *> listening;
  for (auto &d : chain)
    if (d.hears(host.now) || (!expects_reply && d.hears(host.before))) {
      listening.push_back(&d);
      d.advance(now);
    }
  std::vector<Answer> replies;
  if (packet.id == kBroadcastId) {
    if (packet.checksum_ok && is_group_read(packet.code))
      execute_group_read(listening, packet.code, packet.params, replies);
    else if (packet.checksum_ok)
      execute_broadcast(listening, packet.code, packet.params, replies);
  } else {
    std::vector<Device *> targets;
    for (auto *d : listening)
      if (d->id() == packet.id)
        targets.push_back(d);
    for (auto *d : targets) {
      // The reply carries the addressed ID, so a write that changes the ID is answered under the
      // old one.
      Answer r{d, packet.id, kErrChecksum, {}};
      if (packet.checksum_ok)
        r.error = execute_unicast(*d, packet.code, packet.params, r.params);
      replies.push_back(std::move(r));
    }
  }
  // The replies are settled (they go at the old speed); now the new speeds.
  for (auto *d : listening)
    d->apply_pending_baud();
  return replies;
}

std::vector<Reply> respond(std::vector<Device> &chain, const Bytes &frame, HostSpeed host,
                           Clock::time_point now) {
  std::vector<Reply> replies;
  for (const Answer &a : answer(chain, decode(frame), host, now)) {
    Device &d = *a.device;
    // fault_due() counts the reply, so it must run exactly once per answer.
    const Fault &fault = fault_due(d.fault) ? d.fault : Fault{};
    replies.push_back({&d, shape_reply(fault, a.id, a.error | d.forced_error, a.params)});
  }
  return replies;
}

} // namespace zqsim
