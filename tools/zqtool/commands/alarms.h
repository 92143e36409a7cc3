// SPDX-License-Identifier: MIT
// A device's faults: the error bits of its answers, and its present
// temperature and voltage against its own limit registers (found by name in
// its register map: a map without them has no such check). Used by
// `monitor --alarms` (each fault once when it starts and once when it
// clears) and by doctor (the faults present now).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device_maps.h"
#include "output.h"
#include "register_map.h"
#include "zqlib.hpp"

namespace zqtool {

// One limit of a device: a present value against one of its limit
// registers.
struct LimitCheck {
  std::string fault;                 // "temperature high", "voltage low", "voltage high"
  const Register *present = nullptr; // present_temperature or present_voltage
  const Register *limit = nullptr;   // temperature_limit, lowest_voltage or highest_voltage
  bool above = true;                 // past when the value is above the limit (else below)
  bool past(std::uint32_t value, std::uint32_t bound) const {
    return above ? value > bound : value < bound;
  }
};

// The checks that `map` has both registers for.
std::vector<LimitCheck> limit_checks(const RegisterMap &map);

// The name of error bit `k` (mask 1 << k): the map's, else the library's.
std::string error_bit_label(const RegisterMap &map, unsigned k);

// One fault of one device that started or cleared, or is present.
struct Fault {
  std::string what;                   // the error bit's name, or a check's fault
  int bit = -1;                       // the error bit's mask; -1 for a limit
  const LimitCheck *check = nullptr;  // the limit, for a limit fault
  std::uint32_t value = 0, bound = 0; // the present value and the limit
};
json fault_json(const Fault &f);
std::string fault_text(const Fault &f); // "overheating", "voltage low (58 0.1 V, limit 60)"

// A device's limit checks against the limits and present values last
// heard: a check is past while both are heard and the value is past the
// limit. Each start and clearing is one change; a value or limit heard
// again alike changes nothing. Fed the bytes its user read (the monitor's
// samples, the console's reads, doctor's table).
class LimitWatch {
public:
  LimitWatch() = default;
  explicit LimitWatch(const RegisterMap &map);

  struct Change {
    Fault fault; // its check points into this watch
    bool started = false;
  };
  // Bytes read from `address` on: each limit and present register of the
  // checks that lies wholly among them is heard.
  std::vector<Change> hear(int address, std::span<const std::uint8_t> bytes);
  // One register's value, as sampled.
  std::vector<Change> hear(const Register &reg, std::uint32_t value);
  // Every check past now cleared (the device is served by another map
  // from now on): nothing is heard any more.
  std::vector<Change> forget();

  const std::vector<LimitCheck> &checks() const { return checks_; }
  // The faults of the checks past now, in the checks' order.
  std::vector<std::string> present() const;

private:
  std::vector<LimitCheck> checks_;
  std::vector<std::optional<std::uint32_t>> bounds_, values_; // one per check
  std::vector<bool> past_;
};

// A device's limit registers, read once; a limit that could not be read
// is not heard (and its check is not made).
LimitWatch read_limits(const zq::Port &port, int id, const RegisterMap &map);

// The monitor's watch: each device's faults, from its group reads' events
// and its sampled values, printed as lines (or JSON lines) as they start
// and clear.
class AlarmWatch {
public:
  explicit AlarmWatch(bool json_lines) : json_(json_lines) {}

  // The registers the watch needs sampled: the present registers of the
  // devices' checks that every device's map has, as the maps place them
  // (those not in `regs` are added to it; a ToolError when two maps place
  // one apart); when `regs` stays empty, the "id" register, for the error
  // bits alone.
  static void add_registers(DeviceMaps &maps, const std::vector<DeviceMaps::Device> &devices,
                            std::vector<Register> &regs);

  // A device watched: its label in lines ("ID 3", "bus 1 ID 3"), its port's
  // name, its ID, its map (its model's); its limits are read now.
  void add_device(const std::string &label, const std::string &port_name, int id,
                  const zq::Port &port, const RegisterMap &map);

  // Device `k`'s error-bit event of a group read.
  void on_bit(std::size_t k, const zq::FaultEvent &e, std::chrono::system_clock::time_point wall,
              double elapsed);
  // Device `k`'s value of register `reg` in this sample (none when its read
  // failed: nothing changes then).
  void on_value(std::size_t k, const Register &reg, std::optional<std::uint32_t> value,
                std::chrono::system_clock::time_point wall, double elapsed);

private:
  struct Device {
    std::string label, port_name;
    int id = 0;
    const RegisterMap *map = nullptr;
    LimitWatch limits;
  };
  void print(const Device &d, const Fault &f, bool started,
             std::chrono::system_clock::time_point wall, double elapsed) const;

  bool json_;
  std::vector<Device> devices_;
};

} // namespace zqtool
