// SPDX-License-Identifier: MIT
#include "register_map.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "builtin_map.h" // kBuiltinMapJson, kBuiltinModels, kInstalledMapPath: generated from data/

namespace zqtool {

namespace {

using Json = nlohmann::json;

// Turns JSON register maps into checked RegisterMap values and settles which map serves which
// model number. Text goes through parse to parse_document, which builds the registers and hands
// them to check_layout; a failed check throws through fail, and parse puts the map's origin in
// front of the message. The built-in map is parsed first, without defaults, because the other maps
// borrow its error bit names. ModelMaps::load adds the built-in models and then the user's files,
// an order that add relies on when a number is taken over.
[[noreturn]] void fail(const std::string &message) {
  throw std::runtime_error(message);
}

// The text of a JSON number or string as the user wrote it, for messages.
std::string shown(const Json &v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// An integer field: a JSON integer, or a decimal or "0x.." string, within
// low..high. Every message names the field.
long long json_number(const Json &v, const std::string &field, long long low, long long high) {
  long long n = 0;
  bool ok = false;
  // Compared as unsigned before any conversion: 18446744073709551615 would become -1 in a long
  // long. The cast of high needs a bound that is not negative.
  if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(high))
    fail(fmt::format("{}: {} is outside {}..{}", field, shown(v), low, high));
  if (v.is_number_integer()) {
    n = v.get<long long>();
    ok = true;
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // "0x0B20" is read from its third character in base 16 and gives 2848. A bare "0x" is too
    // short to count as hex; read as decimal it stops at the x and is refused below.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char *first = s.data() + (hex ? 2 : 0);
    const char *last = s.data() + s.size();
    const auto [end, error] = std::from_chars(first, last, n, hex ? 16 : 10);
    // The whole string must be used up, so "12ab" and an empty string are refused rather than read
    // in part.
    ok = first != last && end == last && error == std::errc();
    if (error == std::errc::result_out_of_range)
      fail(fmt::format("{}: {} is outside {}..{}", field, s, low, high));
  }
  if (!ok)
    fail(fmt::format("{}: expected an integer or a \"0x..\" string, not {}", field, shown(v)));
  if (n < low || n > high)
    fail(fmt::format("{}: {} is outside {}..{}", field, shown(v), low, high));
  return n;
}

int json_int(const Json &v, const std::string &field, int low, int high) {
  // The cast cannot lose anything, since the value already lies between two int bounds.
  return static_cast<int>(json_number(v, field, low, high));
}

std::string json_text(const Json &v, const std::string &field) {
  if (!v.is_string())
    fail(fmt::format("{}: expected a string, not {}", field, v.dump()));
  return v.get<std::string>();
}

Register parse_register(const Json &r, const std::string &where) {
  if (!r.is_object())
    fail(fmt::format("{}: expected an object", where));
  Register reg;
  if (!r.contains("name"))
    fail(fmt::format("{}: no \"name\"", where));
  // Normalised before it is stored, because find compares normalised names and check_layout must
  // see "Baud Code" and "baud_code" as the same name.
  reg.name = normalise_name(json_text(r["name"], where + ".name"));
  if (reg.name.empty())
    fail(fmt::format("{}.name: empty", where));
  const std::string field = fmt::format("{} ({})", where, reg.name);
  if (!r.contains("address"))
    fail(fmt::format("{}: no \"address\"", field));
  reg.address = json_int(r["address"], field + ".address", 0, 255);
  reg.size = r.contains("size") ? json_int(r["size"], field + ".size", 1, 2) : 1;
  // end() is one past the last byte: a one-byte register at 255 ends at 256 and fits, a two-byte
  // one there ends at 257 and is refused.
  if (reg.end() > 256)
    fail(fmt::format("{}: {} bytes at 0x{:02X} end past 0xFF", field, reg.size, reg.address));
  const std::string access =
      r.contains("access") ? json_text(r["access"], field + ".access") : "RW";
  if (access != "R" && access != "RW")
    fail(fmt::format("{}.access: must be \"R\" or \"RW\", not \"{}\"", field, access));
  reg.writable = access == "RW";
  // The size sets the range both limits must lie in, and the default maximum: 65535 for two bytes,
  // 255 for one. Each limit is checked by itself, so their order needs the test further down.
  const int widest = reg.size == 2 ? 0xFFFF : 0xFF;
  reg.minimum = r.contains("min") ? json_int(r["min"], field + ".min", 0, widest) : 0;
  reg.maximum = r.contains("max") ? json_int(r["max"], field + ".max", 0, widest) : widest;
  if (reg.minimum > reg.maximum)
    fail(fmt::format("{}: min {} is above max {}", field, reg.minimum, reg.maximum));
  reg.unit = r.contains("unit") ? json_text(r["unit"], field + ".unit") : "";
  reg.label = r.contains("label") ? json_text(r["label"], field + ".label") : reg.name;
  return reg;
}

void check_layout(RegisterMap &map) {
  // Sorted first, so that comparing each register with the one before it finds every overlap. Two
  // bytes at 0 end at 2: a next register at 1 overlaps, one at 2 just touches and is allowed.
  // table_end relies on this order too.
  std::sort(map.registers.begin(), map.registers.end(),
            [](const Register &a, const Register &b) { return a.address < b.address; });
  for (size_t i = 0; i < map.registers.size(); ++i) {
    const Register &r = map.registers[i];
    if (i > 0 && map.registers[i - 1].end() > r.address)
      fail(fmt::format("registers {} and {} overlap", map.registers[i - 1].name, r.name));
    // Compares every pair, which stays cheap because parse_document has already capped the list at
    // 256 registers, or 32640 pairs.
    for (size_t j = 0; j < i; ++j)
      if (map.registers[j].name == r.name)
        fail(fmt::format("register name {} is used twice", r.name));
  }
}

// `defaults` gives the error bit names a map does not name itself.
RegisterMap parse_document(const Json &doc, const std::string &origin,
                           const RegisterMap *defaults) {
  if (!doc.is_object())
    fail("expected a JSON object");
  RegisterMap map;
  map.model = doc.contains("model") ? json_text(doc["model"], "model") : origin;
  map.origin = origin;
  if (doc.contains("model_number")) {
    const Json &numbers = doc["model_number"];
    if (numbers.is_array()) {
      if (numbers.empty())
        fail("model_number: an empty list (give the model number, or leave the field out)");
      for (size_t i = 0; i < numbers.size(); ++i)
        map.model_numbers.push_back(
            json_int(numbers[i], fmt::format("model_number[{}]", i), 0, 0xFFFF));
    } else {
      map.model_numbers.push_back(json_int(numbers, "model_number", 0, 0xFFFF));
    }
  }
  if (doc.contains("baud_clock"))
    map.baud_clock = json_int(doc["baud_clock"], "baud_clock", 1, std::numeric_limits<int>::max());
  // The names are filled in before the document's own list is laid over them, so a list of three
  // names replaces bits 0 to 2 and leaves the other five as they were.
  if (defaults)
    map.error_bits = defaults->error_bits;
  else
    for (size_t i = 0; i < map.error_bits.size(); ++i)
      map.error_bits[i] = fmt::format("bit {}", i);
  if (doc.contains("error_bits")) {
    const Json &bits = doc["error_bits"];
    if (!bits.is_array() || bits.size() > map.error_bits.size())
      fail("error_bits: must be a list of at most 8 names, bit 0 first");
    for (size_t i = 0; i < bits.size(); ++i)
      map.error_bits[i] = json_text(bits[i], fmt::format("error_bits[{}]", i));
  }
  if (!doc.contains("registers") || !doc["registers"].is_array())
    fail("no \"registers\" list");
  const Json &registers = doc["registers"];
  // Checked before any register is parsed, which also bounds the work in check_layout.
  if (registers.size() > kMaxMapRegisters)
    fail(fmt::format("{} registers: a map has at most {} (one a byte of the table)",
                     registers.size(), kMaxMapRegisters));
  for (size_t i = 0; i < registers.size(); ++i)
    map.registers.push_back(parse_register(registers[i], fmt::format("registers[{}]", i)));
  check_layout(map);
  return map;
}

RegisterMap parse(const std::string &text, const std::string &origin, const RegisterMap *defaults) {
  // Catches the JSON library's syntax errors as well as those thrown by fail, so both reach the
  // user as a runtime_error that names the map.
  try {
    return parse_document(Json::parse(text), origin, defaults);
  } catch (const std::exception &e) {
    fail(fmt::format("register map {}: {}", origin, e.what()));
  }
}

} // namespace

std::string normalise_name(const std::string &name) {
  std::string out;
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a byte of a
  // UTF-8 name can be.
  for (char c : name)
    out += (c == '-' || c == ' ') ? '_'
                                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const Register *RegisterMap::find(const std::string &name) const {
  const std::string key = normalise_name(name);
  for (const Register &r : registers)
    if (r.name == key)
      return &r;
  return nullptr;
}

// Matches start addresses only: for a two-byte register at 0, at(1) gives nullptr.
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

int RegisterMap::table_end() const {
  // The last register has the highest end, because check_layout left the list sorted and free of
  // overlaps.
  return registers.empty() ? 0 : registers.back().end();
}

RegisterMap builtin_map() {
  static const RegisterMap map = [] {
    // Must not go through parse_map, which calls builtin_map for its defaults and would re-enter
    // this initialiser. Without defaults, error bits the document leaves unnamed are called "bit
    // 0" to "bit 7".
    RegisterMap m = parse(kBuiltinMapJson, "built-in", nullptr);
    m.model = fmt::format("built-in ({})", m.model);
    return m;
  }();
  return map;
}

RegisterMap parse_map(const std::string &text, const std::string &origin) {
  const RegisterMap defaults = builtin_map();
  return parse(text, origin, &defaults);
}

void check_map_file(const std::string &path) {
  // Checked before load_map opens the path, since opening a pipe could block until a writer
  // appears. status follows symbolic links, so a link to a regular file passes.
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec)
    fail(fmt::format("cannot read register map {}: {}", path, ec.message()));
  if (!std::filesystem::is_regular_file(st))
    fail(fmt::format("register map {}: not a regular file", path));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxMapFileBytes)
    fail(fmt::format("register map {}: larger than {} bytes (a map has at most {} registers)", path,
                     kMaxMapFileBytes, kMaxMapRegisters));
}

RegisterMap load_map(const std::string &path) {
  check_map_file(path);
  std::ifstream in(path);
  if (!in)
    fail(fmt::format("cannot read register map {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    fail(fmt::format("cannot read register map {}", path));
  return parse_map(text.str(), path);
}

std::string installed_map_path() {
  return kInstalledMapPath;
}

std::string model_text(int model_number) {
  return fmt::format("0x{:04X}", model_number);
}

std::string user_models_dir() {
  // A variable that is not set reads as empty, so both cases fall through to the next choice.
  const auto env = [](const char *name) {
    const char *v = std::getenv(name);
    return std::string(v ? v : "");
  };
#ifdef _WIN32
  const std::string appdata = env("APPDATA");
  return appdata.empty() ? "" : appdata + "\\zqlib\\models";
#else
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (const std::string config = env("XDG_CONFIG_HOME"); !config.empty() && config[0] == '/')
    return config + "/zqlib/models";
  const std::string home = env("HOME");
  return home.empty() ? "" : home + "/.config/zqlib/models";
#endif
}

// Makes the new map the only holder of its numbers. Say a built-in map names 0x0A51 and 0x0B20 and
// a user's map names 0x0B20: the built-in one keeps 0x0A51 only. Two maps of the user's folder
// naming one number is an error instead, while a later built-in map takes over from an earlier one
// without complaint.
void ModelMaps::add(RegisterMap map, bool user) {
  for (int number : map.model_numbers)
    for (RegisterMap &other : maps_) {
      auto &theirs = other.model_numbers;
      if (std::find(theirs.begin(), theirs.end(), number) == theirs.end())
        continue;
      // Built-in maps are told by the start of their origin, so the origins given in builtin_map
      // and load must keep the "built-in" prefix.
      if (user && other.origin.rfind("built-in", 0) != 0)
        fail(fmt::format("register map {}: model {} is described by {} too", map.origin,
                         model_text(number), other.origin));
      theirs.erase(std::remove(theirs.begin(), theirs.end(), number), theirs.end());
    }
  // A map that lost its last number can no longer be found and is dropped. This waits until the
  // loops are done, as erasing inside them would invalidate the iteration over maps_.
  std::erase_if(maps_, [](const RegisterMap &m) { return m.model_numbers.empty(); });
  maps_.push_back(std::move(map));
}

ModelMaps ModelMaps::load(const std::string &user_dir) {
  ModelMaps all;
  const RegisterMap defaults = builtin_map();
  // A common layout that names no model number stays out of the list but still lends its error bit
  // names.
  if (!defaults.model_numbers.empty())
    all.add(defaults, false);
  for (const BuiltinModel &m : kBuiltinModels) {
    RegisterMap map = parse(m.json, fmt::format("built-in {}", m.file), &defaults);
    if (map.model_numbers.empty())
      fail(fmt::format("register map built-in {}: no \"model_number\"", m.file));
    all.add(std::move(map), false);
  }
  std::error_code ec;
  // A missing folder is no error: the built-in maps alone are returned.
  if (user_dir.empty() || !std::filesystem::is_directory(user_dir, ec))
    return all;
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(user_dir, ec))
    if (entry.path().extension() == ".json")
      files.push_back(entry.path().string());
  if (ec)
    fail(fmt::format("cannot read the model folder {}: {}", user_dir, ec.message()));
  // A directory is listed in no particular order; sorting keeps the order of the maps, and which
  // bad file is reported first, the same from run to run.
  std::sort(files.begin(), files.end());
  for (const std::string &file : files) {
    RegisterMap map = load_map(file);
    if (map.model_numbers.empty())
      fail(fmt::format("register map {}: no \"model_number\" (a map of the model folder names "
                       "the model number(s) it describes, e.g. \"0x0B20\")",
                       file));
    all.add(std::move(map), true);
  }
  return all;
}

// The first match is the only one, because add takes a number away from every earlier map that
// held it.
const RegisterMap *ModelMaps::find(int model_number) const {
  for (const RegisterMap &m : maps_)
    if (std::find(m.model_numbers.begin(), m.model_numbers.end(), model_number) !=
        m.model_numbers.end())
      return &m;
  return nullptr;
}

} // namespace zqtool
