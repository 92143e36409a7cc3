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
// and at the speed new devices are given. `factory_used` tells whether a
// device answers at the factory ID at the other speed (at the factory
// speed, the new device itself does).
std::set<int> ids_in_use(zq::Port &port, int to_baud, int factory, bool &factory_used) {
  std::set<int> ids;
  factory_used = false;
  const int baud = port.baudrate();
  for (const int b : {baud, to_baud}) {
    if (b == 0 || (b != baud && !port.set_baudrate(b)))
      continue;
    for (const auto &e : port.scan_entries()) {
      ids.insert(e.id);
      factory_used = factory_used || (b != baud && e.id == factory);
    }
  }
  port.set_baudrate(baud);
  return ids;
}

// The first ID from `from` on that is not in use. The factory ID is free for
// the device that answers there now, unless another device is owed it.
int next_free(const std::set<int> &taken, int from, int factory, bool factory_owed) {
  for (int id = from; id <= kMaxDeviceId; ++id)
    if (id == factory ? !factory_owed : taken.count(id) == 0)
      return id;
  return -1;
}

// The highest free ID: where the device given the factory ID waits while
// the next ones come in at the factory ID.
int aside(const std::set<int> &taken, int factory) {
  for (int id = kMaxDeviceId; id >= 0; --id)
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
  bool factory_used = false;
  std::set<int> taken = ids_in_use(port, args.to_baud, args.from, factory_used);
  int next = args.start;
  int rc = kExitOk;
  int waiting = -1;    // the ID of the device owed the factory ID, while it waits aside
  size_t owed_row = 0; // its row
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
    next = next_free(taken, next, args.from, waiting >= 0 || factory_used);
    if (next < 0)
      throw ToolError(kExitFailed, fmt::format("no free ID from {} on", args.start));
    // The device given the factory ID keeps it at once when it is the last
    // one; else it waits aside and takes it when the last one is in.
    const bool keeps = next == args.from;
    const bool last = args.count != 0 && count + 1 == args.count;
    const int to = keeps && !last ? aside(taken, args.from) : next;
    if (to < 0)
      throw ToolError(kExitFailed, "no free ID to set a device aside at");
    const IdChange c = to == args.from ? IdChange{true, "kept", fmt::format("ID {} kept", to)}
                                       : change_id(ctx, port, args.from, to, "assign");
    json d = {{"from", args.from}, {"id", next}, {"ok", c.ok}, {"state", c.state}};
    std::string result = c.ok ? fmt::format("ID {}", next) : c.message;
    bool ok = c.ok;
    if (c.ok && args.to_baud != 0) {
      std::string state;
      ok = change_speed(ctx, port, to, args.to_baud, state, "assign");
      d["speed"] = state;
      result += ", " + state;
    }
    if (c.ok && to != next) {
      waiting = to;
      owed_row = rows.size();
    }
    d["ok"] = ok;
    devices.push_back(d);
    rows.push_back({std::to_string(count + 1), result});
    note_now(ctx.settings, fmt::format("device {}: {}", count + 1, result));
    if (!ok) {
      rc = kExitFailed;
      break;
    }
    taken.insert(to);
    taken.insert(next);
    ++count;
  }
  if (waiting >= 0) {
    // The last device is in: the one owed the factory ID takes it, where
    // it answers (at the new speed, if it was given one).
    std::string result;
    if (os::interrupted()) {
      result = fmt::format("left at ID {} (interrupted)", waiting);
    } else if (probe(port, static_cast<std::uint8_t>(args.from)).answers) {
      result = fmt::format("left at ID {}: a device answers at ID {} still", waiting, args.from);
    } else {
      const int factory_baud = port.baudrate();
      if (args.to_baud != 0)
        port.set_baudrate(args.to_baud);
      const IdChange c = change_id(ctx, port, waiting, args.from, "assign");
      port.set_baudrate(factory_baud);
      if (!c.ok)
        result = c.message;
    }
    if (!result.empty()) {
      devices[owed_row]["ok"] = false;
      devices[owed_row]["id"] = waiting;
      rows[owed_row][1] = result;
      fmt::print(stderr, "zqtool: device {}: {}\n", owed_row + 1, result);
      rc = kExitFailed;
    }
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
