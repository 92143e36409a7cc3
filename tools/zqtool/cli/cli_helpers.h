// SPDX-License-Identifier: MIT
// The command-line helpers every subcommand shares: exit codes, number
// parsing, status words by name, opening the port, confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arg_limits.h"
#include "register_map.h"
#include "zqlib.hpp"

namespace zqtool {

enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1, // a device or the bus failed, or the user declined
  kExitUsage = 2,  // bad arguments (CLI11's own errors, bad maps)
  kExitPort = 3,   // the port could not be opened
  kExitInterrupted = 130,
};

// Ends the command with an exit code and a message for stderr (and for the
// "error" member of the JSON document).
struct ToolError : std::runtime_error {
  ToolError(int code, const std::string &message, std::string reason = {}, std::string hint = {})
      : std::runtime_error(message), exit_code(code), reason(std::move(reason)),
        hint(std::move(hint)) {}
  int exit_code;
  std::string reason; // the system's reason, for port errors
  std::string hint;
};

// Decimal or 0x-hex, within [lo, hi]; nullopt otherwise.
std::optional<long long> parse_number(const std::string &text, long long lo, long long hi);
// "1,3,5-7" within [lo, hi]; throws ToolError(kExitUsage) on a bad list.
std::vector<int> parse_list(const std::string &text, long long lo, long long hi,
                            const std::string &what);

// "ok", "timeout", "checksum; device error: overload, angle limit", ...
std::string status_text(std::uint16_t status, const RegisterMap &map);
// The names one by one: "timeout", "device: overload", ...
std::vector<std::string> status_names(std::uint16_t status, const RegisterMap &map);

struct Settings {
  std::string port;               // the first of `ports`
  std::vector<std::string> ports; // every --port given (several: bench and monitor)
  int baud = 1000000;
  std::optional<int> offset_ms;
  bool json = false;
  bool quiet = false;
  bool yes = false;
  bool force = false;
  int offset() const { return offset_ms.value_or(20); }
};

// A port named "serial:NUMBER[:N]" becomes the adapter's stable path
// (zq::resolve_port_name, under os::serial_by_id_dir()); when no port or
// several have that number, a ToolError(kExitPort) naming zqtool ports.
void resolve_port(Settings &settings);

// Opens the port of the settings at their speed, with their timeout offset;
// the port closes itself. Throws ToolError(kExitPort) with the system's reason.
zq::Port open_port(const Settings &settings);

// After every exchange timed out: names the processes that hold the port,
// when there are any ("the port is in use by ..."), else empty.
std::string port_in_use_note(const Settings &settings);
// What to say when nobody answered: who holds the port, else try a sweep.
std::string no_answer_hint(const Settings &settings);

// "more than one device answers at ID n"
std::string duplicate_text(int id);

// How group reads ask the devices: one of zq::GroupMode, or the fastest the
// devices answer (probed once: sync, then bulk, else each).
enum class Group { automatic, each, sync, bulk };
// "auto", "each", "sync", "bulk"
const char *group_name(Group group);
const char *group_name(zq::GroupMode mode);
zq::GroupMode group_mode(Group group); // not for Group::automatic

// A group read of the same registers of every device in `ids`, retrying
// the devices that failed `retries` times; nullopt when they do not fit one
// request of that mode.
std::optional<zq::GroupRead> make_group_read(zq::GroupMode mode, const std::vector<int> &ids,
                                             int address, int length, int retries = 0);

// A number argument within [lo, hi]; ToolError(kExitUsage) naming `what`
// otherwise.
long long number_arg(const std::string &text, long long lo, long long hi, const std::string &what);
int id_arg(const std::string &text, int hi = kMaxDeviceId);

// True when the user agrees (or --yes was given, or stdin is not a
// terminal, where nobody can be asked).
bool confirm(const Settings &settings, const std::string &question);

} // namespace zqtool
