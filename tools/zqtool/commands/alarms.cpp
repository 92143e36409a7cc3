// SPDX-License-Identifier: MIT
// A device's faults: error bits and limits (alarms.h).
#include "alarms.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "commands.h"

namespace zqtool {

std::vector<LimitCheck> limit_checks(const RegisterMap &map) {
  const struct {
    const char *fault, *present, *limit;
    bool above;
  } known[] = {
      {"temperature high", "present_temperature", "temperature_limit", true},
      {"voltage low", "present_voltage", "lowest_voltage", false},
      {"voltage high", "present_voltage", "highest_voltage", true},
  };
  std::vector<LimitCheck> checks;
  for (const auto &k : known) {
    const Register *present = map.find(k.present);
    const Register *limit = map.find(k.limit);
    if (present != nullptr && limit != nullptr)
      checks.push_back({k.fault, present, limit, k.above});
  }
  return checks;
}

std::string error_bit_label(const RegisterMap &map, unsigned k) {
  if (k < map.error_bits.size() && !map.error_bits[k].empty())
    return map.error_bits[k];
  const char *name = zq::error_bit_name(static_cast<std::uint8_t>(1u << k));
  return name != nullptr ? name : fmt::format("bit {}", k);
}

json fault_json(const Fault &f) {
  json j = {{"fault", f.what}};
  if (f.check == nullptr) {
    j["bit"] = f.bit;
  } else {
    j["register"] = f.check->present->name;
    j["value"] = f.value;
    j["limit_register"] = f.check->limit->name;
    j["limit"] = f.bound;
    j["unit"] = f.check->present->unit;
  }
  return j;
}

// " (58 0.1 V, limit 60)" for a limit, else "".
static std::string fault_detail(const Fault &f) {
  if (f.check == nullptr)
    return "";
  const std::string unit = f.check->present->unit.empty() ? "" : " " + f.check->present->unit;
  return fmt::format(" ({}{}, limit {})", f.value, unit, f.bound);
}

std::string fault_text(const Fault &f) {
  return f.what + fault_detail(f);
}

LimitWatch::LimitWatch(const RegisterMap &map)
    : checks_(limit_checks(map)), bounds_(checks_.size()), values_(checks_.size()),
      past_(checks_.size(), false) {}

std::vector<LimitWatch::Change> LimitWatch::hear(int address, std::span<const std::uint8_t> bytes) {
  const auto heard = [&](const Register &r, std::optional<std::uint32_t> &into) {
    if (r.address < address || r.end() > address + static_cast<int>(bytes.size()))
      return;
    into = little_endian(bytes.data() + (r.address - address), r.size);
  };
  std::vector<Change> changes;
  for (std::size_t c = 0; c < checks_.size(); ++c) {
    heard(*checks_[c].limit, bounds_[c]);
    heard(*checks_[c].present, values_[c]);
    const bool past = bounds_[c] && values_[c] && checks_[c].past(*values_[c], *bounds_[c]);
    if (past == past_[c])
      continue;
    past_[c] = past;
    changes.push_back({Fault{checks_[c].fault, -1, &checks_[c], *values_[c], *bounds_[c]}, past});
  }
  return changes;
}

std::vector<LimitWatch::Change> LimitWatch::hear(const Register &reg, std::uint32_t value) {
  std::uint8_t bytes[4];
  for (int k = 0; k < reg.size && k < 4; ++k)
    bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
  return hear(reg.address, std::span(bytes, static_cast<std::size_t>(std::min(reg.size, 4))));
}

std::vector<LimitWatch::Change> LimitWatch::forget() {
  std::vector<Change> changes;
  for (std::size_t c = 0; c < checks_.size(); ++c)
    if (past_[c]) {
      past_[c] = false;
      changes.push_back(
          {Fault{checks_[c].fault, -1, &checks_[c], *values_[c], *bounds_[c]}, false});
    }
  std::fill(bounds_.begin(), bounds_.end(), std::nullopt);
  std::fill(values_.begin(), values_.end(), std::nullopt);
  return changes;
}

std::vector<std::string> LimitWatch::present() const {
  std::vector<std::string> names;
  for (std::size_t c = 0; c < checks_.size(); ++c)
    if (past_[c])
      names.push_back(checks_[c].fault);
  return names;
}

LimitWatch read_limits(const zq::Port &port, int id, const RegisterMap &map) {
  LimitWatch watch(map);
  for (const LimitCheck &c : watch.checks()) {
    std::uint32_t value = 0;
    std::uint16_t status = 0;
    if (read_register(port, id, *c.limit, value, status))
      watch.hear(*c.limit, value);
  }
  return watch;
}

void AlarmWatch::add_registers(DeviceMaps &maps, const std::vector<DeviceMaps::Device> &devices,
                               std::vector<Register> &regs) {
  // The present registers of any device's checks, first seen first.
  std::vector<std::string> names;
  for (const DeviceMaps::Device &d : devices)
    for (const LimitCheck &c : limit_checks(*maps.of(*d.port, d.bus, d.id).map))
      if (std::find(names.begin(), names.end(), c.present->name) == names.end())
        names.push_back(c.present->name);
  std::erase_if(names, [&](const std::string &name) {
    return std::any_of(devices.begin(), devices.end(), [&](const DeviceMaps::Device &d) {
      return maps.of(*d.port, d.bus, d.id).map->find(name) == nullptr;
    });
  });
  for (const Register &present : maps.registers_of(names, devices))
    if (std::none_of(regs.begin(), regs.end(),
                     [&](const Register &r) { return r.address == present.address; }))
      regs.push_back(present);
  if (regs.empty())
    regs = maps.registers_of({"id"}, devices);
}

void AlarmWatch::add_device(const std::string &label, const std::string &port_name, int id,
                            const zq::Port &port, const RegisterMap &map) {
  Device d;
  d.label = label;
  d.port_name = port_name;
  d.id = id;
  d.map = &map;
  d.limits = read_limits(port, id, map);
  devices_.push_back(std::move(d));
}

void AlarmWatch::on_bit(std::size_t k, const zq::FaultEvent &e,
                        std::chrono::system_clock::time_point wall, double elapsed) {
  const unsigned bit = static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(e.bit)));
  const Device &d = devices_[k];
  print(d, Fault{error_bit_label(*d.map, bit), e.bit, nullptr, 0, 0}, e.started, wall, elapsed);
}

void AlarmWatch::on_value(std::size_t k, const Register &reg, std::optional<std::uint32_t> value,
                          std::chrono::system_clock::time_point wall, double elapsed) {
  if (!value)
    return; // no answer: no change
  Device &d = devices_[k];
  for (const LimitWatch::Change &c : d.limits.hear(reg, *value))
    print(d, c.fault, c.started, wall, elapsed);
}

void AlarmWatch::print(const Device &d, const Fault &f, bool started,
                       std::chrono::system_clock::time_point wall, double elapsed) const {
  const char *event = started ? "started" : "cleared";
  if (json_) {
    json line = {{"time", utc_timestamp(wall)},
                 {"elapsed", std::round(elapsed * 1000) / 1000},
                 {"port", d.port_name},
                 {"id", d.id},
                 {"event", event}};
    line.update(fault_json(f));
    print_out(line.dump() + "\n");
  } else {
    print_out(fmt::format("{}  {}  {} {}{}\n", utc_timestamp(wall), d.label, f.what, event,
                          fault_detail(f)));
  }
}

} // namespace zqtool
