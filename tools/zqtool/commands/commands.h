// SPDX-License-Identifier: MIT
// The subcommands and what they share. Each returns the exit code and fills
// `out` with what it found (main renders it as text or as the JSON document).
#pragma once

#include <string>
#include <vector>

#include "cli_helpers.h"
#include "device_maps.h"
#include "output.h"
#include "register_map.h"
#include "render.h"

namespace zqtool {

struct Context {
  Settings settings;
  RegisterMap map; // --map, else the common layout
  DeviceMaps maps; // each device's map by its model (device_maps.h)
  Result out;
};

enum class Width { Auto, Byte, Word, Block };

struct ScanArgs {
  bool sweep = false;
  std::string bauds; // empty: the common speeds
  std::string ids = "0-253";
  bool every_id = false; // no broadcast first: every ID at every speed, whole timeouts
};

struct MonitorArgs {
  std::vector<std::string> ids;
  std::vector<std::string> regs;
  double rate = 10.0;
  std::string csv;
  double duration = 0; // seconds, 0 = until Ctrl-C
  int count = 0;       // samples, 0 = until Ctrl-C
  Group group = Group::automatic;
  bool alarms = false;     // print the faults as they start and clear, not the samples
  bool json_lines = false; // --alarms with --json: a JSON line per event
};

struct BenchArgs {
  std::string ids;               // "1-12"
  std::string address = "0x24";  // a register name or an address
  int length = 6;                // bytes per device
  int cycles = 100;              // per mode
  std::optional<double> latency; // ms; else the driver's, else 0
};

// A register name from the map or an address (decimal or 0x-hex).
struct Target {
  int address = 0;
  const Register *reg = nullptr; // the register starting there, if mapped
};
Target target_arg(const Context &ctx, const std::string &text);
// The same in one device's map. `device_target_checked` first: a name that
// no map has is a usage error before the port is opened.
void device_target_checked(Context &ctx, const std::string &text);
Target device_target(const DeviceMap &map, int id, const std::string &text);

// One mapped register of one device; false with the status on failure.
bool read_register(const zq::Port &port, int id, const Register &reg, std::uint32_t &value,
                   std::uint16_t &status);

// Model number and firmware version through the map, for scan results.
struct Identity {
  std::optional<std::uint32_t> model, firmware;
  std::uint16_t status = 0; // of the first read that failed
};
Identity identify(const Context &ctx, const zq::Port &port, int id);

// The speeds a sweep tries by default, slowest first.
const std::vector<int> &common_bauds();

// Writes a device's new ID (journalled) and checks that it answers there and
// no longer at the old one; writes the old ID back when it does not.
struct IdChange {
  bool ok;
  std::string state;   // "changed", "restored", "unknown", ...
  std::string message; // for the user
};
IdChange change_id(const Context &ctx, const zq::Port &port, int old_id, int new_id,
                   const std::string &command = "set-id");

// Moves one device to `baud` (journalled) and checks it there; takes it
// back when it does not answer. The port ends at its own speed. `state`
// says where the device is. `command` names the change in the journal.
bool change_speed(const Context &ctx, zq::Port &port, int id, int baud, std::string &state,
                  const std::string &command = "set-baud");

int cmd_scan(Context &ctx, const ScanArgs &args);
int cmd_ping(Context &ctx, const std::vector<std::string> &ids);
int cmd_reset(Context &ctx, const std::string &id);
int cmd_read(Context &ctx, const std::string &id, const std::string &addr,
             const std::string &count);
int cmd_write(Context &ctx, const std::string &id, const std::string &addr,
              const std::vector<std::string> &values, Width width);
int cmd_dump(Context &ctx, const std::string &id);
int cmd_sync_write(Context &ctx, const std::string &addr, const std::string &len,
                   const std::vector<std::string> &pairs);
int cmd_sync_read(Context &ctx, const std::string &addr, const std::string &len,
                  const std::vector<std::string> &ids);
int cmd_monitor(Context &ctx, const MonitorArgs &args);
int cmd_bench(Context &ctx, const BenchArgs &args);
int cmd_ports(Context &ctx);
struct AssignArgs {
  int from = 1;    // the factory ID
  int start = 1;   // the first ID given
  int to_baud = 0; // the speed given, 0: keep the factory speed
  int count = 0;   // devices to take in, 0: until the user stops (or none is left)
};
int cmd_assign(Context &ctx, const AssignArgs &args);
int cmd_doctor(Context &ctx, bool sweep);
int cmd_journal(Context &ctx);
int cmd_undo(Context &ctx, const std::string &n); // "": the last entry
int cmd_recover(Context &ctx);
// Takes back the unfinished changes of the journal `c` (only `change`, when
// not empty): each device found where the change would have put it or
// where it was, and checked with its old bytes.
struct JournalContents;
int recover_unfinished(Context &ctx, const JournalContents &c, const std::string &change);
int cmd_set_id(Context &ctx, const std::string &old_id, const std::string &new_id);
int cmd_set_baud(Context &ctx, const std::string &baud, const std::vector<std::string> &ids,
                 bool all);

} // namespace zqtool
