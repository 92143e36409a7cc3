// SPDX-License-Identifier: MIT
#include "register_map.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zqtool {

namespace {

// Builds a register map from the table compiled in here or from a JSON file, and answers lookups
// on it by name or address. Either way the registers end up in ascending address order, which
// table_end() relies on. load_map() reads numbers through json_number(), folds names through
// normalise_name() and has check_layout() sort and verify the result before returning it.
// builtin_map() copies its table as it stands, without that check, so the rows must stay sorted,
// free of overlaps and named in normalised form. Bad input is reported as std::runtime_error.
struct Row {
  int address;
  int size;
  bool writable;
  const char *name;
  const char *label;
  const char *unit;
};

// The one table of register addresses in the tool.
constexpr Row kBuiltin[] = {
    {0x00, 2, false, "model_number", "Model number", ""},
    {0x02, 1, false, "firmware_version", "Firmware version", ""},
    {0x03, 1, true, "id", "ID", ""},
    {0x04, 1, true, "baud_code", "Baud code", ""},
    {0x05, 1, true, "return_delay", "Return delay", "2 us"},
    {0x06, 2, true, "lower_angle_limit", "Lower angle limit", ""},
    {0x08, 2, true, "upper_angle_limit", "Upper angle limit", ""},
    {0x0B, 1, true, "temperature_limit", "Temperature limit", "deg C"},
    {0x0C, 1, true, "lowest_voltage", "Lowest voltage", "0.1 V"},
    {0x0D, 1, true, "highest_voltage", "Highest voltage", "0.1 V"},
    {0x0E, 2, true, "max_torque", "Max torque", ""},
    {0x10, 1, true, "status_return_level", "Status return level", ""},
    {0x18, 1, true, "torque_enable", "Torque enable", ""},
    {0x19, 1, true, "led", "LED", ""},
    {0x1E, 2, true, "goal_position", "Goal position", ""},
    {0x20, 2, true, "moving_speed", "Moving speed", "per step"},
    {0x22, 2, true, "torque_limit", "Torque limit", ""},
    {0x24, 2, false, "present_position", "Present position", ""},
    {0x26, 2, false, "present_speed", "Present speed", "per step"},
    {0x28, 2, false, "present_load", "Present load", ""},
    {0x2A, 1, false, "present_voltage", "Present voltage", "0.1 V"},
    {0x2B, 1, false, "present_temperature", "Present temperature", "deg C"},
    {0x2E, 1, false, "moving", "Moving", ""},
};

// The index is the bit number: an error byte of 0x24 has bits 2 and 5 set and so reads as
// overheating and overload.
constexpr std::array<const char *, 8> kErrorBits = {"input voltage", "angle limit", "overheating",
                                                    "range",         "checksum",    "overload",
                                                    "instruction",   "bit 7"};

void check_layout(RegisterMap &map) {
  // Once sorted, a register can only clash with its neighbour, so one comparison per entry finds
  // every overlap.
  std::sort(map.registers.begin(), map.registers.end(),
            [](const Register &a, const Register &b) { return a.address < b.address; });
  for (size_t i = 0; i < map.registers.size(); ++i) {
    const Register &r = map.registers[i];
    // The name comes first because the messages below identify the register by it.
    if (r.name.empty())
      throw std::runtime_error(fmt::format("register at 0x{:02X} has no name", r.address));
    // The end is exclusive: two bytes at 0xFE end at 256 and pass, two at 0xFF end at 257 and are
    // refused.
    if (r.address < 0 || r.end() > 256)
      throw std::runtime_error(fmt::format("register {} lies outside 0x00..0xFF", r.name));
    if (r.size != 1 && r.size != 2)
      throw std::runtime_error(fmt::format("register {}: size must be 1 or 2", r.name));
    // A two-byte register at 0x24 ends at 0x26, so another at 0x25 overlaps and one at 0x26 does
    // not. Two registers at the same address are caught here too.
    if (i > 0 && map.registers[i - 1].end() > r.address)
      throw std::runtime_error(
          fmt::format("registers {} and {} overlap", map.registers[i - 1].name, r.name));
    // find() returns the first match, so a second register of the same name could not be reached
    // by name.
    for (size_t j = 0; j < i; ++j)
      if (map.registers[j].name == r.name)
        throw std::runtime_error(fmt::format("register name {} is used twice", r.name));
  }
}

int json_number(const nlohmann::json &v, const std::string &what) {
  // A floating-point value, even 2.0, is not an integer to the JSON library and ends in the error
  // below.
  if (v.is_number_integer())
    return v.get<int>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    size_t used = 0;
    try {
      // A bare "0x" is too short to count as hex; read as decimal it stops after the 0 and is
      // refused.
      const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
      const int n = std::stoi(hex ? s.substr(2) : s, &used, hex ? 16 : 10);
      // The whole string must be consumed: "0x1E" gives 30 with both digits used, while "12ab"
      // stops after two of four characters. What std::stoi throws for no digits or an overflow is
      // swallowed, so every bad string gets the same message.
      if (used == s.size() - (hex ? 2 : 0))
        return n;
    } catch (const std::exception &) {
    }
  }
  throw std::runtime_error(fmt::format("{}: expected a number or a \"0x..\" string", what));
}

} // namespace

std::string normalise_name(const std::string &name) {
  std::string out;
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be. "Goal-Position" becomes "goal_position".
  for (char c : name)
    out += (c == '-' || c == ' ') ? '_'
                                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the argument is normalised, so stored names must be in that form already. The pointer leads
// into the registers vector and lasts until that changes.
const Register *RegisterMap::find(const std::string &name) const {
  const std::string key = normalise_name(name);
  for (const Register &r : registers)
    if (r.name == key)
      return &r;
  return nullptr;
}

// Matches first addresses only: with a two-byte register at 0x24, asking for 0x25 gives null.
const Register *RegisterMap::at(int address) const {
  for (const Register &r : registers)
    if (r.address == address)
      return &r;
  return nullptr;
}

const Register &RegisterMap::require(const std::string &name) const {
  if (const Register *r = find(name))
    return *r;
  throw std::runtime_error(
      fmt::format("the register map ({}) has no register named {}", model, name));
}

// One past the last byte, taken from the last entry alone: the built-in map ends with one byte at
// 0x2E, which gives 0x2F.
int RegisterMap::table_end() const {
  return registers.empty() ? 0 : registers.back().end();
}

RegisterMap builtin_map() {
  RegisterMap map;
  map.model = "built-in (common layout)";
  for (const Row &row : kBuiltin)
    map.registers.push_back({row.name, row.address, row.size, row.writable, row.unit, row.label});
  for (size_t i = 0; i < kErrorBits.size(); ++i)
    map.error_bits[i] = kErrorBits[i];
  return map;
}

RegisterMap load_map(const std::string &path) {
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error(fmt::format("cannot read register map {}", path));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception &e) {
    throw std::runtime_error(fmt::format("register map {}: {}", path, e.what()));
  }
  try {
    RegisterMap map;
    // A document that is not an object, or a model that is not a string, throws here and is
    // reported with the path like other JSON errors.
    map.model = doc.value("model", path);
    if (doc.contains("baud_clock"))
      map.baud_clock = json_number(doc["baud_clock"], "baud_clock");
    if (map.baud_clock <= 0)
      throw std::runtime_error("baud_clock must be positive");
    // The built-in names go in first, so a list of two names replaces bits 0 and 1 and leaves the
    // other six.
    for (size_t i = 0; i < kErrorBits.size(); ++i)
      map.error_bits[i] = kErrorBits[i];
    if (doc.contains("error_bits")) {
      const auto &bits = doc["error_bits"];
      if (!bits.is_array() || bits.size() > 8)
        throw std::runtime_error("error_bits must be a list of at most 8 names, bit 0 first");
      for (size_t i = 0; i < bits.size(); ++i)
        map.error_bits[i] = bits[i].get<std::string>();
    }
    // An empty list is accepted and gives a map without registers.
    if (!doc.contains("registers") || !doc["registers"].is_array())
      throw std::runtime_error("no \"registers\" list");
    for (const auto &r : doc["registers"]) {
      Register reg;
      // A missing name or address throws from at(), while the members read further down fall back
      // to defaults: size 1, access "RW", no unit, and the name as label.
      reg.name = normalise_name(r.at("name").get<std::string>());
      reg.address = json_number(r.at("address"), reg.name + ".address");
      reg.size = r.contains("size") ? json_number(r["size"], reg.name + ".size") : 1;
      const std::string access = r.value("access", "RW");
      if (access != "R" && access != "RW")
        throw std::runtime_error(fmt::format("{}: access must be \"R\" or \"RW\"", reg.name));
      reg.writable = access == "RW";
      reg.unit = r.value("unit", "");
      reg.label = r.value("label", reg.name);
      map.registers.push_back(std::move(reg));
    }
    check_layout(map);
    return map;
  } catch (const nlohmann::json::exception &e) {
    // The JSON library's exceptions do not derive from std::runtime_error, so each kind needs its
    // own handler to get the path in front.
    throw std::runtime_error(fmt::format("register map {}: {}", path, e.what()));
  } catch (const std::runtime_error &e) {
    throw std::runtime_error(fmt::format("register map {}: {}", path, e.what()));
  }
}

} // namespace zqtool
