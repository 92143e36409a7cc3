// SPDX-License-Identifier: MIT
#include "cli_helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "os.h"

namespace zqtool {

namespace {

// Turns command-line text into checked numbers and ID lists, status words into readable names, and
// the settings into an open port. Bad input and a port that cannot be found or opened end in a
// ToolError, which carries the exit code up to main(). resolve_port() has to run before
// open_port(), which opens settings.port exactly as it stands; main() does this once before the
// chosen command runs. Both status functions walk the table below, so its order is the order of
// the names in their output.
constexpr std::pair<std::uint16_t, const char *> kHostBits[] = {
    {ZQ_STATUS_NOT_READY, "not ready"}, {ZQ_STATUS_PORT, "port"},
    {ZQ_STATUS_BAD_ID, "bad ID"},       {ZQ_STATUS_LENGTH, "length"},
    {ZQ_STATUS_INVALID, "invalid"},     {ZQ_STATUS_ID_MISMATCH, "ID mismatch"},
    {ZQ_STATUS_CHECKSUM, "checksum"},   {ZQ_STATUS_TIMEOUT, "timeout"},
};

// Looks only at the low eight bits, each an index into map.error_bits; a bit the map leaves
// unnamed is still reported by number. Status 0x21 gives the name of bit 5, then that of bit 0.
std::vector<std::string> device_names(std::uint16_t status, const RegisterMap &map) {
  std::vector<std::string> names;
  // The most telling bits first: overload, range, ... in descending order.
  for (int bit = 7; bit >= 0; --bit)
    if (status & (1u << bit))
      names.push_back(map.error_bits[bit].empty() ? fmt::format("bit {}", bit)
                                                  : map.error_bits[bit]);
  return names;
}

} // namespace

// Only digits pass, so a sign or a space is refused and no negative number gets through, whatever
// lo is. A leading zero does not mean octal: "010" is 10.
std::optional<long long> parse_number(const std::string &text, long long lo, long long hi) {
  if (text.empty() || text.size() > 20)
    return std::nullopt;
  // A bare "0x" is too short to count as hex, so it is read as decimal and refused at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty())
    return std::nullopt;
  for (char c : digits)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
              : std::isdigit(static_cast<unsigned char>(c))))
      return std::nullopt;
  // strtoll reports overflow through errno but never clears it, so a stale value would refuse a
  // good number. Twenty nines pass the length check and are caught this way.
  errno = 0;
  const long long v = std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno != 0 || v < lo || v > hi)
    return std::nullopt;
  return v;
}

// Keeps the order and the duplicates of the text: "5-7,5" gives 5, 6, 7, 5.
std::vector<int> parse_list(const std::string &text, long long lo, long long hi,
                            const std::string &what) {
  std::vector<int> out;
  size_t start = 0;
  // With <=, a trailing comma or an empty text still yields one empty item, which parse_number()
  // refuses, so "1," is an error and not a list of one.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The search skips the first character, so "-5" stays whole and fails as a number instead of
    // splitting into an empty start and 5.
    const size_t dash = item.find('-', 1);
    const auto first = parse_number(item.substr(0, dash), lo, hi);
    const auto last =
        dash == std::string::npos ? first : parse_number(item.substr(dash + 1), lo, hi);
    if (!first || !last || *last < *first)
      throw ToolError(kExitUsage, fmt::format("bad {} \"{}\" in \"{}\" (expected {}..{})", what,
                                              item, text, lo, hi));
    for (long long v = *first; v <= *last; ++v)
      out.push_back(static_cast<int>(v));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return out;
}

// A status of zero gives an empty list here, where status_text() says "ok".
std::vector<std::string> status_names(std::uint16_t status, const RegisterMap &map) {
  std::vector<std::string> names;
  for (const auto &[bit, name] : kHostBits)
    if (status & bit)
      names.push_back(name);
  for (const std::string &d : device_names(status, map))
    names.push_back("device: " + d);
  return names;
}

std::string status_text(std::uint16_t status, const RegisterMap &map) {
  std::vector<std::string> parts;
  for (const auto &[bit, name] : kHostBits)
    if (status & bit)
      parts.push_back(name);
  const auto device = device_names(status, map);
  if (!device.empty())
    parts.push_back(fmt::format("device error: {}", fmt::join(device, ", ")));
  if (parts.empty())
    return "ok";
  return fmt::format("{}", fmt::join(parts, "; "));
}

namespace {

// Anything without the prefix passes unchanged, including the empty port that main() allows for
// commands such as ports and journal.
std::string resolved(const std::string &name) {
  if (name.rfind("serial:", 0) != 0)
    return name;
  const std::string path = zq::resolve_port_name(name, os::serial_by_id_dir().c_str());
  if (path.empty())
    throw ToolError(kExitPort,
                    fmt::format("cannot open {}: no adapter's port, or more than one, has that "
                                "serial number",
                                name),
                    "no such device",
                    "zqtool ports lists the ports by serial number (serial:NUMBER:N names "
                    "interface N of an adapter with several ports)");
  return path;
}

} // namespace

// port is a separate copy of the first entry in ports, so both must be resolved or they would name
// the same device differently.
void resolve_port(Settings &settings) {
  settings.port = resolved(settings.port);
  for (std::string &p : settings.ports)
    p = resolved(p);
}

zq::Port open_port(const Settings &settings) {
  // Cleared first so that an error left by an earlier call is not taken for the reason this open
  // failed.
  os::clear_last_error();
  zq::Port port(settings.port.c_str(), settings.baud);
  if (!port.is_open()) {
    auto why = os::open_failure(settings.port, settings.baud);
    throw ToolError(kExitPort, fmt::format("cannot open {}: {}", settings.port, why.reason),
                    why.reason, std::move(why.hint));
  }
  // Tests whether an offset was given, not its value: an explicit 0 is applied, while no option
  // leaves the library's own setting.
  if (settings.offset_ms)
    port.set_timeout_offset(*settings.offset_ms);
  return port;
}

const char *group_name(Group group) {
  switch (group) {
  case Group::automatic:
    return "auto";
  case Group::each:
    return "each";
  case Group::sync:
    return "sync";
  case Group::bulk:
    return "bulk";
  }
  return "?";
}

const char *group_name(zq::GroupMode mode) {
  return mode == zq::GroupMode::sync ? "sync" : mode == zq::GroupMode::bulk ? "bulk" : "each";
}

// Group::automatic would silently come out as each, so the caller has to settle on a mode first.
zq::GroupMode group_mode(Group group) {
  return group == Group::sync   ? zq::GroupMode::sync
         : group == Group::bulk ? zq::GroupMode::bulk
                                : zq::GroupMode::each;
}

// The casts keep only the low eight bits (ID 300 would become 44), so callers must check ranges
// beforehand. One refused device drops the whole group.
std::optional<zq::GroupRead> make_group_read(zq::GroupMode mode, const std::vector<int> &ids,
                                             int address, int length, int retries) {
  zq::GroupRead group(mode, retries);
  for (int id : ids)
    if (!group.add(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(address),
                   static_cast<std::uint8_t>(length)))
      return std::nullopt;
  return group;
}

long long number_arg(const std::string &text, long long lo, long long hi, const std::string &what) {
  const auto v = parse_number(text, lo, hi);
  if (!v)
    throw ToolError(kExitUsage, fmt::format("bad {} \"{}\" (expected {}..{}, decimal or 0x-hex)",
                                            what, text, lo, hi));
  return *v;
}

int id_arg(const std::string &text, int hi) {
  return static_cast<int>(number_arg(text, 0, hi, "ID"));
}

std::string port_in_use_note(const Settings &settings) {
  const auto holders = os::port_holders(settings.port);
  if (holders.empty())
    return {};
  return fmt::format("{} is in use by {}: nothing else may use the port while zqtool does",
                     settings.port, fmt::join(holders, ", "));
}

std::string no_answer_hint(const Settings &settings) {
  const std::string note = port_in_use_note(settings);
  return note.empty() ? "try: zqtool scan --sweep" : note;
}

std::string duplicate_text(int id) {
  return fmt::format("more than one device answers at ID {}", id);
}

// End of input, an empty line or any other spelling, such as "Yes", counts as a refusal. The
// question goes to stderr, which keeps stdout for results.
bool confirm(const Settings &settings, const std::string &question) {
  if (settings.yes || !os::stdin_is_terminal())
    return true;
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer))
    return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

} // namespace zqtool
