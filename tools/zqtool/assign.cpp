// SPDX-License-Identifier: MIT
// zqtool assign: new devices taken in one at a time, each found at its
// factory ID and speed and given the next free ID (and a speed), verified.
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "commands.h"
#include "os.h"
#include "probe.h"

namespace zqtool {

namespace {

// The IDs in use: those that answer a broadcast ping at the factory speed
// and at the speed new devices are given.
std::set<int> ids_in_use(zq::Port &port, int to_baud) {
  std::set<int> ids;
  const int baud = port.baudrate();
  for (const int b : {baud, to_baud}) {
    if (b == 0 || (b != baud && !port.set_baudrate(b)))
      continue;
    for (const auto &e : port.scan_entries())
      ids.insert(e.id);
  }
  port.set_baudrate(baud);
  return ids;
}

// The first ID from `from` on that is not in use and not the factory ID.
int next_free(const std::set<int> &taken, int from, int factory) {
  for (int id = from; id <= kMaxDeviceId; ++id)
    if (id != factory && taken.count(id) == 0)
      return id;
  return -1;
}

// On a terminal: waits for Enter (true) or "q" / end of input (false).
bool wait_for_device(const Settings &settings, const AssignArgs &args, int taken) {
  fmt::print(stderr,
             "Connect {} factory-fresh device (ID {} at {} bit/s), then press Enter (q: done): ",
             taken == 0 ? "one" : "the next", args.from, settings.baud);
  std::fflush(stderr);
  std::string answer;
  return std::getline(std::cin, answer) && answer != "q" && answer != "Q";
}

} // namespace

int cmd_assign(Context &ctx, const AssignArgs &args) {
  if (args.to_baud != 0) {
    const long code = std::lround(static_cast<double>(ctx.map.baud_clock) / args.to_baud) - 1;
    if (code < 0 || code > 253)
      throw ToolError(kExitUsage, fmt::format("{} bit/s cannot be set", args.to_baud));
  }
  zq::Port port = open_port(ctx.settings);
  os::catch_interrupts();
  const bool ask = os::stdin_is_terminal() && !ctx.settings.yes;
  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  std::set<int> taken = ids_in_use(port, args.to_baud);
  int next = args.start;
  int rc = kExitOk;
  for (int count = 0; args.count == 0 || count < args.count;) {
    if (os::interrupted())
      break;
    if (ask && !wait_for_device(ctx.settings, args, count))
      break;
    const Probe found = probe(port, static_cast<std::uint8_t>(args.from));
    if (found.duplicate) {
      fmt::print(stderr, "zqtool: {}: connect new devices one at a time\n",
                 duplicate_text(args.from));
      rc = kExitFailed;
      if (ask)
        continue;
      break;
    }
    if (!found.answers) {
      if (ask) {
        fmt::print(stderr, "zqtool: no device answers at ID {}; check the cable\n", args.from);
        continue;
      }
      break; // scripts: no new device left
    }
    next = next_free(taken, next, args.from);
    if (next < 0)
      throw ToolError(kExitFailed, fmt::format("no free ID from {} on", args.start));
    const IdChange c = change_id(ctx, port, args.from, next);
    json d = {{"from", args.from}, {"id", next}, {"ok", c.ok}, {"state", c.state}};
    std::string result = c.ok ? fmt::format("ID {}", next) : c.message;
    bool ok = c.ok;
    if (c.ok && args.to_baud != 0) {
      std::string state;
      ok = change_speed(ctx, port, next, args.to_baud, state);
      d["speed"] = state;
      result += ", " + state;
    }
    d["ok"] = ok;
    devices.push_back(d);
    rows.push_back({std::to_string(count + 1), result});
    note_now(ctx.settings, fmt::format("device {}: {}", count + 1, result));
    if (!ok) {
      rc = kExitFailed;
      break;
    }
    taken.insert(next);
    ++count;
  }
  ctx.out["port"] = ctx.settings.port;
  ctx.out["from"] = args.from;
  ctx.out["devices"] = devices;
  ctx.out["interrupted"] = os::interrupted();
  ctx.out.heading(fmt::format("{} device(s) taken in on {}", devices.size(), ctx.settings.port));
  if (!rows.empty())
    ctx.out.table({"N", "RESULT"}, rows);
  if (devices.empty() && rc == kExitOk && !ask) {
    ctx.out.error(
        fmt::format("no device answers at ID {} ({})", args.from, no_answer_hint(ctx.settings)));
    rc = kExitFailed;
  }
  return os::interrupted() ? kExitInterrupted : rc;
}

} // namespace zqtool
