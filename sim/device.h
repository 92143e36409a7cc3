// One simulated device (its register table and instruction handling) and
// what a chain of them on one bus answers to an instruction packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "faults.h"
#include "frame.h"

namespace zqsim {

constexpr uint8_t kBroadcastId = 0xFE;
constexpr uint8_t kMaxDeviceId = 0xFD;

enum Instruction : uint8_t {
  kPing = 0x01,
  kRead = 0x02,
  kWrite = 0x03,
  kReset = 0x06,
  kSyncWrite = 0x83,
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

class Device {
public:
  explicit Device(uint8_t id);

  uint8_t id() const { return table_[kRegId]; }
  const std::array<uint8_t, 256> &table() const { return table_; }

  // Instruction-side access. Both return the error bits of the operation; a
  // failed write changes nothing.
  uint8_t write(int address, const uint8_t *data, size_t n);
  uint8_t read(int address, int count, std::vector<uint8_t> &out);
  // RESET: defaults back, the current ID kept.
  void reset_table();

  // Control-side access: no read-only check.
  void poke(int address, const std::vector<uint8_t> &bytes);

  uint8_t forced_error = 0;
  Fault fault;

private:
  void follow_goal(bool jump_only);
  uint16_t word(int address) const;
  void set_word(int address, uint16_t value);

  std::array<uint8_t, 256> table_{};
};

bool is_read_only(int address);

// A reply a device owes: its error byte and parameters, before the device's
// forced error bits and fault are applied.
struct Answer {
  Device *device;
  uint8_t id;
  uint8_t error;
  Bytes params;
};

// Carries out `packet` on the devices of one bus and returns the replies in
// the order they go out. A packet to one ID is answered by every device with
// that ID (error 0x10 if its checksum is wrong); a broadcast PING by every
// device in ascending ID order; other broadcasts, and broadcasts with a
// wrong checksum, are not answered. Sorts `chain` by ID.
std::vector<Answer> answer(std::vector<Device> &chain, const Packet &packet);

} // namespace zqsim
