// SPDX-License-Identifier: MIT
#include "device_maps.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli_helpers.h"
#include "zqlib.hpp"

namespace zqtool {

namespace {

// The register of `map` that starts at `address`, else its byte as a plain
// register named by its address.
Register register_at(const RegisterMap &map, int address) {
  if (const Register *r = map.at(address))
    return *r;
  const std::string name = fmt::format("0x{:02X}", address);
  // An address where no register starts, say 10, becomes a writable one-byte register called
  // "0x0A", so raw addresses pass through the same code as named ones.
  return Register{name, address, 1, true, "", name};
}

} // namespace

std::string DeviceMap::note() const {
  // Without a model number there is nothing to call unknown, so a device that did not answer gets
  // no note either.
  if (known || given || !model)
    return "";
  return fmt::format("model {} unknown: common layout", model_text(*model));
}

std::string DeviceMap::describe() const {
  if (!model || given)
    return map->model;
  if (!known)
    return note();
  return fmt::format("{}, model {}", map->model, model_text(*model));
}

void DeviceMap::to_json(json &out) const {
  out["map"] = map->model;
  out["model_number"] = model ? json(*model) : json(nullptr);
  if (const std::string n = note(); !n.empty())
    out["note"] = n;
}

void DeviceMaps::set(RegisterMap common, bool given) {
  common_ = std::move(common);
  given_ = given;
  // Cached entries were chosen under the old map and the old `given_`, so they go with them.
  // References handed out by of() end here.
  devices_.clear();
}

const ModelMaps &DeviceMaps::models() {
  // Loaded at first need and kept, so the map pointers taken from it stay good. With --map every
  // caller returns before this, and the model files are not read.
  if (!models_)
    models_ = ModelMaps::load(user_models_dir());
  return *models_;
}

DeviceMap DeviceMaps::for_model(std::optional<int> model) {
  // `given_` fills both `known` and `given`. The pointer leads into this object, so a DeviceMap
  // must not outlive it.
  DeviceMap d{&common_, model, given_, given_};
  if (given_ || !model)
    return d;
  if (const RegisterMap *m = models().find(*model)) {
    d.map = m;
    d.known = true;
  }
  return d;
}

const DeviceMap &DeviceMaps::of(const zq::Port &port, const std::string &bus, int id) {
  const auto key = std::make_pair(bus, id);
  if (const auto found = devices_.find(key); found != devices_.end())
    return found->second;
  std::optional<int> model;
  if (!given_) {
    models(); // a bad model file is said before the device is asked
    // A failed read leaves `model` empty, and that result is cached too: the device is not asked
    // again until learn() or set() replaces its entry.
    if (const auto r = port.read_word(static_cast<std::uint8_t>(id), 0x00); r.ok())
      model = r.value();
  }
  return devices_.emplace(key, for_model(model)).first->second;
}

bool DeviceMaps::same_everywhere(int address, int count) {
  if (given_)
    return true;
  // Picks registers that overlap the range, not just those starting in it: for address 0x39 and
  // count 1, a two-byte register at 0x38 counts.
  const auto within = [&](const RegisterMap &m) {
    std::vector<const Register *> out;
    for (const Register &r : m.registers)
      if (r.address < address + count && address < r.end())
        out.push_back(&r);
    return out;
  };
  const auto same = [](const Register *a, const Register *b) {
    return a->name == b->name && a->address == b->address && a->size == b->size &&
           a->writable == b->writable && a->minimum == b->minimum && a->maximum == b->maximum &&
           a->unit == b->unit;
  };
  const auto mine = within(common_);
  for (const RegisterMap &m : models().maps()) {
    const auto theirs = within(m);
    // The sizes must be compared first, since std::equal reads as many elements from `theirs` as
    // `mine` has.
    if (theirs.size() != mine.size() || !std::equal(mine.begin(), mine.end(), theirs.begin(), same))
      return false;
  }
  return true;
}

// Replaces an existing entry, such as one cached after a failed read.
void DeviceMaps::learn(const std::string &bus, int id, int model) {
  devices_.insert_or_assign(std::make_pair(bus, id), for_model(model));
}

bool DeviceMaps::any_has(const std::string &name) {
  if (common_.find(name))
    return true;
  if (given_)
    return false;
  for (const RegisterMap &m : models().maps())
    if (m.find(name))
      return true;
  return false;
}

// Works in two passes: the first tries to settle every name from the common layout alone, the
// second looks each one up in every device's map. The result follows the order of `names`.
std::vector<Register> DeviceMaps::registers_of(const std::vector<std::string> &names,
                                               const std::vector<Device> &devices) {
  std::vector<Register> regs;
  // Registers that every map places alike: no device is asked its model.
  bool alike = true;
  for (const std::string &name : names) {
    const Register *r = common_.find(name);
    const auto address = parse_number(name, 0, 255);
    if (r || address) {
      const int at = r ? r->address : static_cast<int>(*address);
      // A raw address is checked over the full width of the common register starting there, or one
      // byte if none does.
      const Register *there = r ? r : common_.at(at);
      alike = alike && same_everywhere(at, there ? there->size : 1);
    } else {
      // Only a model's own map can have this name, so the devices must be looked up.
      alike = false;
    }
  }
  if (alike) {
    for (const std::string &name : names) {
      const Register *r = common_.find(name);
      // The dereference holds because `alike` stays true only if each name was a common register
      // or parsed as an address.
      regs.push_back(r ? *r : register_at(common_, static_cast<int>(*parse_number(name, 0, 255))));
    }
    return regs;
  }
  for (const std::string &name : names) {
    std::optional<Register> first;
    std::string first_who;
    for (const Device &d : devices) {
      const DeviceMap &m = of(*d.port, d.bus, d.id);
      const std::string who = fmt::format("ID {} ({})", d.id, m.describe());
      Register r;
      if (const Register *found = m.map->find(name)) {
        r = *found;
      } else if (const auto address = parse_number(name, 0, 255)) {
        r = register_at(*m.map, static_cast<int>(*address));
      } else {
        throw ToolError(kExitUsage, fmt::format("{} has no register named {}", who, name));
      }
      if (!first) {
        first = r;
        // The first device sets the place the others must match. Only address and size count;
        // limits and unit may differ, and the first device's are returned.
        first_who = who;
      } else if (first->address != r.address || first->size != r.size) {
        throw ToolError(kExitUsage,
                        fmt::format("{} is {} byte(s) at 0x{:02X} on {} but {} byte(s) at 0x{:02X} "
                                    "on {}: monitor the models apart",
                                    name, first->size, first->address, first_who, r.size, r.address,
                                    who));
      }
    }
    // With no devices `first` stays empty and the name adds nothing.
    if (first)
      regs.push_back(*first);
  }
  return regs;
}

} // namespace zqtool
