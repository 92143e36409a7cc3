// SPDX-License-Identifier: MIT
// zqtool set-id and set-baud: changes of a device's ID or line speed.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "commands.h"
#include "os.h"

namespace zqtool {

// Pings the new ID, asks the user, writes the ID register at the old ID, then pings the new ID
// again. The order matters: the first ping guards against two devices sharing an ID, and its
// silence is what lets a later answer be credited to the changed device.
int cmd_set_id(Context &ctx, const std::string &old_text, const std::string &new_text) {
  const int old_id = id_arg(old_text), new_id = id_arg(new_text);
  // Checked before the port is opened, so that a usage error touches no device.
  if (old_id == new_id)
    throw ToolError(kExitUsage, "the old and the new ID are the same");
  const Register &id_reg = ctx.map.require("id");
  zq::Port port = open_port(ctx.settings);
  ctx.out["old"] = old_id;
  ctx.out["new"] = new_id;
  if (port.ping(static_cast<std::uint8_t>(new_id)))
    throw ToolError(kExitFailed,
                    fmt::format("ID {} is taken already: a device answers to it", new_id));
  if (!confirm(ctx.settings, fmt::format("Change the ID of device {} on {} to {}?", old_id,
                                         ctx.settings.port, new_id))) {
    ctx.out["ok"] = false;
    ctx.out["declined"] = true;
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: nothing done\n");
    // Declining counts as failure for the exit code; "declined" in the output tells it from a
    // failed write.
    return kExitFailed;
  }
  const auto w =
      port.write_byte(static_cast<std::uint8_t>(old_id), static_cast<std::uint16_t>(id_reg.address),
                      static_cast<std::uint8_t>(new_id));
  const bool written = w.ok();
  const std::uint16_t status = w.status().bits;
  // The status in the output is that of the write, even when the later ping is what fails; the
  // ping's status appears only in the text message.
  ctx.out["status"] = status_json(status, ctx.map);
  if (!written) {
    ctx.out["ok"] = false;
    ctx.out["confirmed"] = false;
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: ID {}: write of the new ID failed: {}\n", old_id,
                 status_text(status, ctx.map));
    return kExitFailed;
  }
  // A successful write alone is not taken as proof: only an answer at the new ID sets "ok" and
  // "confirmed".
  const auto echo = port.ping(static_cast<std::uint8_t>(new_id));
  const bool answers = echo.ok();
  const std::uint16_t ping_status = echo.status().bits;
  ctx.out["ok"] = answers;
  ctx.out["confirmed"] = answers;
  if (!ctx.settings.json) {
    if (answers)
      fmt::print("ID {} -> {}: done, the device answers to {}\n", old_id, new_id, new_id);
    else
      fmt::print(stderr, "zqtool: ID {} -> {}: written, but ID {} does not answer: {}\n", old_id,
                 new_id, new_id, status_text(ping_status, ctx.map));
  }
  return answers ? kExitOk : kExitFailed;
}

// Works in a fixed order: check the speed, list the devices, ask, write the baud code at the old
// speed, switch the port, then ping each written device at the new speed.
int cmd_set_baud(Context &ctx, const std::string &baud_text,
                 const std::vector<std::string> &id_args, bool all) {
  const int baud = static_cast<int>(number_arg(baud_text, 1, 100000000, "speed"));
  // True in both wrong cases: --all together with IDs, and neither of them.
  if (all == !id_args.empty())
    throw ToolError(kExitUsage, "give the devices' IDs or --all (not both)");
  const Register &baud_reg = ctx.map.require("baud_code");
  // The divisor is rounded to the nearest whole number. If baud_clock were 2,000,000, a speed of
  // 57,600 would give 34.7, so 35 and code 34: really 57,143 bit/s, 0.8% off and accepted. A speed
  // of 800,000 would give 2.5, so 3 and 666,667 bit/s, 17% off and refused.
  const long code = std::lround(static_cast<double>(ctx.map.baud_clock) / baud) - 1;
  // A speed above twice the clock rounds to divisor 0 and code -1; the test on code avoids
  // dividing by zero before the range check refuses it.
  const double actual = code >= 0 ? static_cast<double>(ctx.map.baud_clock) / (code + 1) : 0;
  if (code < 0 || code > 253 || std::fabs(actual - baud) / baud > 0.03)
    throw ToolError(kExitUsage,
                    fmt::format("{} bit/s cannot be set: the speeds are {} / (code + 1), code "
                                "0..253, within 3%",
                                baud, ctx.map.baud_clock));
  std::vector<int> ids;
  for (const auto &a : id_args)
    ids.push_back(id_arg(a));

  zq::Port port = open_port(ctx.settings);
  const int old_baud = port.baudrate();
  if (all) {
    // Who is there now, so that each can be asked again at the new speed.
    std::uint8_t entries[ZQ_SCAN_ENTRY_SIZE * 254];
    // The room in entries on the way in, the number of entries filled on the way out; it must
    // match the size of the buffer.
    std::uint32_t count = 254;
    ZQ_Ping2(port.native(), &count, entries, nullptr);
    for (std::uint32_t i = 0; i < count; ++i)
      ids.push_back(entries[3 * i]);
    // An ID may be listed more than once, and unique drops only equal neighbours, hence the sort
    // first: 3, 1, 3 becomes 1, 3.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  ctx.out["from"] = old_baud;
  ctx.out["to"] = baud;
  ctx.out["code"] = code;
  ctx.out["all"] = all;
  const std::string who =
      all ? fmt::format("every device on {} ({} found)", ctx.settings.port, ids.size())
          : fmt::format("device(s) {} on {}", fmt::join(ids, ", "), ctx.settings.port);
  // Asked after the scan, so that the question can name how many devices were found.
  if (!confirm(ctx.settings, fmt::format("Change the line speed of {} from {} to {} bit/s?", who,
                                         old_baud, baud))) {
    ctx.out["ok"] = false;
    ctx.out["declined"] = true;
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: nothing done\n");
    return kExitFailed;
  }

  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  std::vector<int> written;
  std::uint16_t status = 0;
  const auto reg = static_cast<std::uint16_t>(baud_reg.address);
  if (all) {
    // One write addresses every device, including any the scan did not list. A failure throws
    // while the port is still at the old speed.
    const auto w = port.write_byte(BROADCAST_ID, reg, static_cast<std::uint8_t>(code));
    status = w.status().bits;
    if (!w)
      throw ToolError(kExitFailed,
                      fmt::format("broadcast write failed: {}", status_text(status, ctx.map)));
    // The broadcast tells nothing about single devices, so all those found are taken as written
    // and left to the pings to judge.
    written = ids;
  } else {
    // One refusal does not stop the rest: it becomes a failed row, and that device is not pinged
    // later.
    for (int id : ids) {
      const auto w =
          port.write_byte(static_cast<std::uint8_t>(id), reg, static_cast<std::uint8_t>(code));
      status = w.status().bits;
      if (w) {
        written.push_back(id);
      } else {
        devices.push_back({{"id", id},
                           {"ok", false},
                           {"written", false},
                           {"status", status_json(status, ctx.map)}});
        rows.push_back({std::to_string(id), "write failed: " + status_text(status, ctx.map)});
      }
    }
  }
  // Must follow the last write, since devices not yet changed listen at the old speed, and precede
  // the pings, since changed ones answer at the new.
  if (!port.set_baudrate(baud))
    throw ToolError(kExitFailed, fmt::format("the devices were told {} bit/s, but the port refused "
                                             "that speed",
                                             baud));
  // With --all and nobody found before the change, nothing can be checked.
  bool all_ok = rows.empty() && !(all && ids.empty());
  // A row already present here stands for a failed write, so all_ok starts false then. The loop
  // still pings every written device after a failure, to report on each.
  for (int id : written) {
    const auto r = port.ping(static_cast<std::uint8_t>(id));
    const bool ok = r.ok();
    const std::uint16_t st = r.status().bits;
    all_ok = all_ok && ok;
    devices.push_back(
        {{"id", id}, {"ok", ok}, {"written", true}, {"status", status_json(st, ctx.map)}});
    rows.push_back({std::to_string(id), ok ? fmt::format("answers at {} bit/s", baud)
                                           : fmt::format("no answer at {} bit/s ({})", baud,
                                                         status_text(st, ctx.map))});
  }
  // Failed writes were added before the pinged devices, so the rows are put in ID order, compared
  // as numbers: as text, "10" would come before "9". The devices list in the output keeps its
  // order, failed writes first.
  std::sort(rows.begin(), rows.end(),
            [](const auto &a, const auto &b) { return std::stoi(a[0]) < std::stoi(b[0]); });
  ctx.out["ok"] = all_ok;
  ctx.out["devices"] = devices;
  if (!ctx.settings.json) {
    if (!ctx.settings.quiet)
      fmt::print("{} -> {} bit/s (baud code {}){}\n", old_baud, baud, code,
                 all ? " by broadcast" : "");
    print_table({"ID", "RESULT"}, rows, !ctx.settings.quiet);
    if (all && ids.empty())
      fmt::print(stderr, "zqtool: no device answered before the change; none could be checked\n");
  }
  return all_ok ? kExitOk : kExitFailed;
}

} // namespace zqtool
