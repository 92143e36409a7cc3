// SPDX-License-Identifier: MIT
// Which register map serves which device: the map of --map for every
// device when it is given; else the map of the model number a device
// reports in register 0x00 (read once an ID and bus), from the built-in
// models and the user's folder (register_map.h, ModelMaps), and the common
// layout for a model no map names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output.h"
#include "register_map.h"

namespace zq {
class Port;
}

namespace zqtool {

// The map chosen for one device, and why.
struct DeviceMap {
  const RegisterMap *map = nullptr;
  std::optional<int> model; // as the device reported it; none when not read
  bool known = false;       // a map names the model (or --map was given)
  bool given = false;       // the map of --map

  // "model 0x1234 unknown: common layout" for an unknown model, else empty.
  std::string note() const;
  // "ZQ-2 sensor, model 0x0B20", "model 0x1234 unknown: common layout".
  std::string describe() const;
  // "map", "model_number" (a number, or null when not read) and, for an
  // unknown model, "note".
  void to_json(json &out) const;
};

class DeviceMaps {
public:
  // `common`: the common layout, or the map of --map (`given`), which then
  // serves every device without asking any its model.
  void set(RegisterMap common, bool given);
  bool given() const { return given_; }
  const RegisterMap &common() const { return common_; }

  // The map of device `id` on `port` (`bus` names the port): the model
  // number is read at the first call for the ID and bus. A device that does
  // not answer gets the common layout (its model not known).
  const DeviceMap &of(const zq::Port &port, const std::string &bus, int id);
  // The map of a model, e.g. as a trace saw it reported (none: the common
  // layout, as for a device not asked).
  DeviceMap for_model(std::optional<int> model);
  // Whether the bytes [address, address + count) mean the same in every
  // map (the common layout's and every known model's: the same registers
  // there, or none): then a device's model does not matter to them, and a
  // command that names only them does not ask it. Always with --map.
  bool same_everywhere(int address, int count);
  // A model number read with other bytes (dump reads 0x00 with the table).
  void learn(const std::string &bus, int id, int model);
  // Whether the common layout, --map or any known model's map has `name`:
  // a name none has is a usage error before the port is opened.
  bool any_has(const std::string &name);

  // The registers `names` (names or addresses 0..255) as the maps of all
  // `devices` (port, bus, ID) place them. A ToolError (usage) says which
  // device's map lacks one, or which two devices' maps place one apart (a
  // group read asks every device for the same bytes).
  struct Device {
    const zq::Port *port;
    std::string bus;
    int id;
  };
  std::vector<Register> registers_of(const std::vector<std::string> &names,
                                     const std::vector<Device> &devices);

private:
  const ModelMaps &models();

  RegisterMap common_;
  bool given_ = false;
  std::optional<ModelMaps> models_;
  std::map<std::pair<std::string, int>, DeviceMap> devices_;
};

} // namespace zqtool
