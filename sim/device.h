// SPDX-License-Identifier: MIT
// One simulated device (its register table and instruction handling) and
// what a chain of them on one bus answers to an instruction packet.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "faults.h"
#include "frame.h"

namespace zqsim {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kBroadcastId = 0xFE;
constexpr uint8_t kMaxDeviceId = 0xFD;

enum Instruction : uint8_t {
  kPing = 0x01,
  kRead = 0x02,
  kWrite = 0x03,
  kReset = 0x06,
  kSyncRead = 0x82,
  kSyncWrite = 0x83,
  kBulkRead = 0x92,
};

constexpr uint8_t kErrRange = 0x08;
constexpr uint8_t kErrChecksum = 0x10;
constexpr uint8_t kErrInstruction = 0x40;

// Register addresses of the table (see REGISTERS.md).
enum Register : uint8_t {
  kRegModel = 0x00,
  kRegFirmware = 0x02,
  kRegId = 0x03,
  kRegBaudCode = 0x04,
  kRegReturnDelay = 0x05,
  kRegLowerLimit = 0x06,
  kRegUpperLimit = 0x08,
  kRegTorqueEnable = 0x18,
  kRegGoalPosition = 0x1E,
  kRegMovingSpeed = 0x20,
  kRegPresentPosition = 0x24,
  kRegPresentSpeed = 0x26,
  kRegPresentLoad = 0x28,
  kRegPresentVoltage = 0x2A,
  kRegPresentTemperature = 0x2B,
  kRegMoving = 0x2E,
};

constexpr uint16_t kModelNumber = 0x0A51;
constexpr uint8_t kFirmwareVersion = 0x17;
// A second model, the ZQ-2 (REGISTERS.md, "Second model"): the common
// layout but for the status return level one byte on, at 0x11, and a
// read-only present current at 0x44..0x45. Any other model number serves
// the common layout with that number in 0x00.
constexpr uint16_t kSecondModelNumber = 0x0B20;
constexpr uint8_t kRegSecondStatusReturn = 0x11;
constexpr uint8_t kRegPresentCurrent = 0x44;
constexpr uint16_t kPresentCurrent = 0x0123;

// The baud code register: speed = 2,000,000 / (code + 1) bit/s.
int baud_from_code(uint8_t code);
// The code whose speed is nearest to `baud` (0..255).
uint8_t code_for_baud(int baud);
// How far (in percent of the device's speed) the host's speed may be off for
// the device to still hear it.
constexpr int kBaudTolerancePercent = 3;
// The highest line speed the simulator takes for a device or the line.
constexpr int kMaxBaud = 100'000'000;
// A moving speed of N drives the position N * kPositionPerSpeedUnit units a
// second.
constexpr int kPositionPerSpeedUnit = 10;
// Present speed and present load: this bit is set while the position falls.
constexpr uint16_t kDirectionBit = 0x400;
// Present load while the device moves (at rest it is 0).
constexpr uint16_t kMovingLoad = 64;

class Device {
public:
  explicit Device(uint8_t id, uint16_t model = kModelNumber);

  uint8_t id() const { return table_[kRegId]; }
  uint16_t model() const { return model_; }
  const std::array<uint8_t, 256> &table() const { return table_; }

  // Instruction-side access. Both return the error bits of the operation; a
  // failed write changes nothing.
  uint8_t write(int address, const uint8_t *data, size_t n);
  uint8_t read(int address, int count, std::vector<uint8_t> &out);
  // RESET: defaults back, the current ID kept.
  void reset_table();

  // Control-side access: no read-only check.
  void poke(int address, const std::vector<uint8_t> &bytes);

  // Brings the motion up to `now`: present position, speed, load and moving
  // as the clock says (a time before the last one counts as the last one).
  // Writes and pokes after it take effect from `now`.
  void advance(Clock::time_point now);

  // The line speed the device listens and answers at; 0 = any ("auto").
  int baud() const { return baud_; }
  // Fixes the speed (0 = auto again) and puts the nearest code in the baud
  // code register.
  void set_baud(int baud);
  // Whether a packet sent at `host_baud` reaches the device: always when its
  // speed is auto, else within kBaudTolerancePercent of its speed.
  bool hears(int host_baud) const;
  // A speed change waiting for the reply to go out (a write to the baud
  // code register, or RESET of a device with a fixed speed); 0 = none.
  int pending_baud() const { return pending_baud_; }
  void apply_pending_baud();

  uint8_t forced_error = 0;
  Fault fault;
  // Whether the device answers SYNC_READ and BULK_READ; a device without
  // them keeps silent (and carries out nothing) when listed in one.
  bool group_read = true;

private:
  // The motion from `from_` at `since_` towards the goal, as of `clock_`.
  void update_motion();
  void restart_motion();
  uint16_t word(int address) const;
  void set_word(int address, uint16_t value);

  bool read_only(int address) const;

  uint16_t model_ = kModelNumber;
  std::array<uint8_t, 256> table_{};
  int baud_ = 0;
  int pending_baud_ = 0;
  bool clock_started_ = false;
  Clock::time_point clock_{};
  Clock::time_point since_{};
  int from_ = 0;
};

// Of the common layout; a ZQ-2 also has its present current read-only.
bool is_read_only(int address);

// A reply a device owes: its error byte and parameters, before the device's
// forced error bits and fault are applied.
struct Answer {
  Device *device;
  uint8_t id;
  uint8_t error;
  Bytes params;
};

// The host's line speed for a packet: as read when the packet's last bytes
// were read, and at the read before. They differ when the host changed speed
// in between, and a pty cannot tell whether the bytes were written before or
// after the change. A host waits for a reply before it changes speed, so a
// packet that expects one was sent at `now`; one that expects none (a
// broadcast write of the baud code, say) is often followed at once by the
// host's own change, before the simulator reads it: it counts as sent at
// either speed.
struct HostSpeed {
  int now = 0;
  int before = 0;
};

// Carries out `packet`, sent by the host at `host` (see HostSpeed) when the
// clock read `now`, on the devices of one bus that hear that speed, and
// returns the replies in the order they go out. A packet to one ID is
// answered by every such device with that ID (error 0x10 if its checksum is
// wrong); a broadcast PING by every such device in ascending ID order; a
// SYNC_READ or BULK_READ by each listed device that has group reads, in list
// order (an absent or silent one is skipped: the next answers in its turn);
// other broadcasts, and broadcasts with a wrong checksum, are not answered.
// Speed changes the packet asks for take effect after the replies. Sorts
// `chain` by ID.
std::vector<Answer> answer(std::vector<Device> &chain, const Packet &packet, HostSpeed host,
                           Clock::time_point now = Clock::now());

// A reply as it goes out: the device that sends it, and its bytes in pieces
// (each with its delay after the reply is due) as the device's forced error
// bits and fault shape them.
struct Reply {
  const Device *device;
  std::vector<Piece> pieces;
};

// The device model: what the devices of one bus send back to one complete
// frame from the host (as FrameParser cuts it), in order. answer() carries
// it out; shape_reply() gives each answer its bytes.
std::vector<Reply> respond(std::vector<Device> &chain, const Bytes &frame, HostSpeed host,
                           Clock::time_point now = Clock::now());

} // namespace zqsim
