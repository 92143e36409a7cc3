// SPDX-License-Identifier: MIT
// The register map: names, addresses, sizes, access, ranges and units of a
// device model's registers, built in (data/registers.json, compiled in) or
// read from a JSON file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqtool {

struct Register {
  std::string name; // lower case with underscores: "present_position"
  int address = 0;  // 0..255
  int size = 1;     // 1 or 2 bytes, low byte first
  bool writable = false;
  std::string unit;   // "0.1 V", "deg C", or empty
  std::string label;  // "Present position"
  int minimum = 0;    // values a write may carry: within the register's
  int maximum = 0xFF; // width, narrower where the map says so
  int end() const { return address + size; }
};

struct RegisterMap {
  std::string model;               // what the map describes
  std::vector<Register> registers; // ascending addresses, no overlaps
  std::array<std::string, 8> error_bits;
  int baud_clock = 2000000; // line speed = baud_clock / (baud code + 1)

  // By name ("present_position", "Present-Position" too) or by an address
  // at which a register starts.
  const Register *find(const std::string &name) const;
  const Register *at(int address) const;
  // One of the registers the tool itself relies on ("id", "baud_code",
  // "model_number", "firmware_version"); throws when the map lacks it.
  const Register &require(const std::string &name) const;
  // One past the last mapped byte.
  int table_end() const;
};

// The common layout of this class of device (sim/REGISTERS.md), from the
// register map data file the packages install (installed_map_path()).
RegisterMap builtin_map();

// Bounds of a map file: a map of the 256-byte table has at most one
// register a byte, and no honest map is near 1 MiB.
inline constexpr std::uintmax_t kMaxMapFileBytes = 1 << 20;
inline constexpr std::size_t kMaxMapRegisters = 256;

// Throws std::runtime_error unless `path` is a regular file within
// kMaxMapFileBytes (a device, a pipe or a huge file is refused at once).
void check_map_file(const std::string &path);

// Reads a map from a JSON file (format in docs/zqtool.md). Throws
// std::runtime_error with a reason on a bad file; a bad number names its
// field ("registers[2].address: 4294967360 is outside 0..255").
RegisterMap load_map(const std::string &path);

// Parses a map from JSON text; `origin` names it in messages.
RegisterMap parse_map(const std::string &text, const std::string &origin);

// Where the packages install the built-in map's data file.
std::string installed_map_path();

// Normalised register name: lower case, '-' and ' ' become '_'.
std::string normalise_name(const std::string &name);

} // namespace zqtool
