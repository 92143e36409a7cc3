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

DeviceLimits read_limits(const zq::Port &port, int id, const RegisterMap &map) {
  DeviceLimits limits;
  limits.checks = limit_checks(map);
  for (const LimitCheck &c : limits.checks) {
    std::uint32_t value = 0;
    std::uint16_t status = 0;
    if (read_register(port, id, *c.limit, value, status))
      limits.bounds.emplace_back(value);
    else
      limits.bounds.emplace_back(std::nullopt);
  }
  return limits;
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

void AlarmWatch::add_registers(const RegisterMap &map, std::vector<Register> &regs) {
  for (const LimitCheck &c : limit_checks(map))
    if (std::none_of(regs.begin(), regs.end(),
                     [&](const Register &r) { return r.address == c.present->address; }))
      regs.push_back(*c.present);
  if (regs.empty())
    regs.push_back(map.require("id"));
}

void AlarmWatch::add_device(const std::string &label, const std::string &port_name, int id,
                            const zq::Port &port, const RegisterMap &map) {
  Device d;
  d.label = label;
  d.port_name = port_name;
  d.id = id;
  d.limits = read_limits(port, id, map);
  d.past.assign(d.limits.checks.size(), false);
  devices_.push_back(std::move(d));
}

void AlarmWatch::on_bit(std::size_t k, const zq::FaultEvent &e,
                        std::chrono::system_clock::time_point wall, double elapsed) {
  const unsigned bit = static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(e.bit)));
  print(devices_[k], Fault{error_bit_label(map_, bit), e.bit, nullptr, 0, 0}, e.started, wall,
        elapsed);
}

void AlarmWatch::on_value(std::size_t k, const Register &reg, std::optional<std::uint32_t> value,
                          std::chrono::system_clock::time_point wall, double elapsed) {
  if (!value)
    return; // no answer: no change
  Device &d = devices_[k];
  for (std::size_t c = 0; c < d.limits.checks.size(); ++c) {
    const LimitCheck &check = d.limits.checks[c];
    if (check.present->address != reg.address || !d.limits.bounds[c])
      continue;
    const bool past = check.past(*value, *d.limits.bounds[c]);
    if (past == d.past[c])
      continue;
    d.past[c] = past;
    print(d, Fault{check.fault, -1, &check, *value, *d.limits.bounds[c]}, past, wall, elapsed);
  }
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
