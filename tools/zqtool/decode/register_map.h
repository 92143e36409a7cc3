// SPDX-License-Identifier: MIT
// The register map: names, addresses, sizes, access, ranges and units of a
// device model's registers, built in (data/registers.json, the common
// layout, and data/models/*.json, compiled in) or read from a JSON file; and
// the maps of the known models by model number.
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
  std::vector<int> model_numbers;  // the models it is for ("model_number"), if it says
  std::string origin;              // the file it was read from, or "built-in NAME"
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

// "0x0A51".
std::string model_text(int model_number);

// The user's folder of model maps, read at run time:
// $XDG_CONFIG_HOME/zqlib/models, else ~/.config/zqlib/models; on Windows
// %APPDATA%/zqlib/models. Empty when no variable gives a place.
std::string user_models_dir();

// The maps of the known models, each for the model numbers it names: the
// common layout's and the built-in models' (data/models, compiled in), then
// the *.json files of the user's folder, whose maps take a number over from
// a built-in one. A number none of them names is an unknown model.
class ModelMaps {
public:
  // Throws std::runtime_error naming the file when a map of the folder is
  // bad, names no model number, or names one another file of the folder
  // names too.
  static ModelMaps load(const std::string &user_dir);

  // The map of `model_number`, or nullptr when the model is unknown.
  const RegisterMap *find(int model_number) const;
  // Every map, the built-in ones first (those taken over left out).
  const std::vector<RegisterMap> &maps() const { return maps_; }

private:
  void add(RegisterMap map, bool user);
  std::vector<RegisterMap> maps_;
};

// Normalised register name: lower case, '-' and ' ' become '_'.
std::string normalise_name(const std::string &name);

} // namespace zqtool
