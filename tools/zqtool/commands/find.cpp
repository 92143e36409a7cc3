// SPDX-License-Identifier: MIT
// The commands that find devices: scan (a broadcast ping, or a sweep over
// speeds and IDs) and ping; and what every command shares to name a
// register and identify a device.
#include "commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "os.h"
#include "probe.h"
#include "sweep.h"

namespace zqtool {

// The map is searched before the text is parsed as a number, so a register name wins over a
// numeric reading. A plain "64" that names no register becomes address 64, paired with whatever
// the map holds there.
Target target_arg(const Context &ctx, const std::string &text) {
  if (const Register *r = ctx.map.find(text))
    return {r->address, r};
  const auto v = parse_number(text, 0, 255);
  if (!v)
    throw ToolError(kExitUsage,
                    fmt::format("\"{}\" is neither a register of the map nor an address 0..255 "
                                "(see: zqtool dump --help for the names)",
                                text));
  const int address = static_cast<int>(*v);
  return {address, ctx.map.at(address)};
}

// Writes value only on success but status in both cases, so a caller must test the result before
// using value. The buffer holds two bytes, so reg.size must be 1 or 2.
bool read_register(const zq::Port &port, int id, const Register &reg, std::uint32_t &value,
                   std::uint16_t &status) {
  std::uint8_t buf[2] = {0, 0};
  const auto r =
      port.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(reg.address),
                      std::span(buf, static_cast<size_t>(reg.size)));
  status = r.status().bits;
  if (!r)
    return false;
  // The low byte comes first: bytes 0x06, 0x04 with size 2 give 0x0406, which is 1030.
  value = little_endian(buf, reg.size);
  return true;
}

// Both reads are optional and independent: a register the map lacks is not requested, and a failed
// model read does not stop the firmware read. Fields that could not be read stay unset, and status
// keeps the first nonzero failure.
Identity identify(const Context &ctx, const zq::Port &port, int id) {
  Identity who;
  std::uint32_t v = 0;
  std::uint16_t st = 0;
  if (const Register *r = ctx.map.find("model_number")) {
    if (read_register(port, id, *r, v, st))
      who.model = v;
    else
      who.status = st;
  }
  if (const Register *r = ctx.map.find("firmware_version")) {
    if (read_register(port, id, *r, v, st))
      who.firmware = v;
    else if (who.status == 0)
      who.status = st;
  }
  return who;
}

namespace {

// ---- scan -----------------------------------------------------------------

int broadcast_scan(Context &ctx) {
  zq::Port port = open_port(ctx.settings);
  auto found = port.scan_entries();
  // Equal IDs must be neighbours for both the loop and std::unique below. The stable sort keeps
  // entries of one ID in the order scan_entries gave them, so the first of them is the one kept.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto &a, const auto &b) { return a.id < b.id; });
  // An ID heard twice: two devices answer to it.
  std::vector<int> twice;
  // Must run before the erase, which removes the evidence. IDs 1, 3, 3, 3, 7 give twice = {3}: the
  // second 3 is added, the third is skipped because twice already ends with it.
  for (size_t i = 1; i < found.size(); ++i)
    if (found[i].id == found[i - 1].id && (twice.empty() || twice.back() != found[i].id))
      twice.push_back(found[i].id);
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto &a, const auto &b) { return a.id == b.id; }),
              found.end());

  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  for (const auto &f : found) {
    // Two devices at an ID answer a read both: not asked, their replies
    // would spill into the next exchange.
    const bool dup = std::find(twice.begin(), twice.end(), f.id) != twice.end();
    const Identity who = dup ? Identity{} : identify(ctx, port, f.id);
    // Status bits from the scan reply take precedence; those of a failed identification read show
    // only when the scan reported none.
    const std::uint16_t st = f.status.bits ? f.status.bits : who.status;
    devices.push_back({{"id", f.id},
                       {"model_number", opt_json(who.model)},
                       {"firmware_version", opt_json(who.firmware)},
                       {"status", status_json(st, ctx.map)},
                       {"duplicate", dup}});
    rows.push_back({std::to_string(f.id), opt_hex(who.model, 4), opt_hex(who.firmware, 2),
                    dup ? duplicate_text(f.id) : status_text(st, ctx.map)});
  }
  ctx.out["port"] = ctx.settings.port;
  ctx.out["baud"] = port.baudrate();
  ctx.out["devices"] = devices;
  ctx.out["duplicates"] = twice;
  ctx.out.heading(fmt::format("{} device(s) answered on {} at {} bit/s", found.size(),
                              ctx.settings.port, port.baudrate()));
  // The JSON fields are already filled in here, so an empty scan still reports its port, speed and
  // an empty device list.
  if (found.empty()) {
    ctx.out.error(fmt::format("no device answered ({})", no_answer_hint(ctx.settings)));
    return kExitFailed;
  }
  ctx.out.table({"ID", "MODEL", "FIRMWARE", "STATUS"}, rows);
  for (int id : twice)
    ctx.out.error(fmt::format("{}: give one of them another ID (disconnect the others first)",
                              duplicate_text(id)));
  // One shared ID fails the command even when every other device was identified.
  return twice.empty() ? kExitOk : kExitFailed;
}

// Splits at commas, keeping order and repeats. For "57600,115200" the first comma is at 5, so the
// next item starts at 6 and runs to the end. An empty item, as after a trailing comma, is passed
// to number_arg and not skipped.
std::vector<int> baud_list(const std::string &text) {
  std::vector<int> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    out.push_back(static_cast<int>(number_arg(item, 1, 100000000, "speed")));
    if (comma == std::string::npos)
      return out;
    start = comma + 1;
  }
}

// The speed and ID lists are parsed before the port is opened, so a bad argument ends the command
// with the bus untouched.
int sweep_scan(Context &ctx, const ScanArgs &args) {
  SweepPlan plan;
  plan.bauds = args.bauds.empty() ? common_bauds() : baud_list(args.bauds);
  plan.ids = parse_list(args.ids, 0, kMaxDeviceId, "ID");
  plan.every_id = args.every_id;
  zq::Port port = open_port(ctx.settings);
  // From here Ctrl-C is seen through the stop hook, which lets sweep return what it has found so
  // far for the report below.
  os::catch_interrupts();

  Progress progress(os::stderr_is_terminal() && !ctx.settings.json && !ctx.settings.quiet);
  const double start = now_ms();
  // The speed is part of the key because one ID may be found at several speeds: (1, 57600) and (1,
  // 115200) remain separate entries.
  std::map<std::pair<int, int>, Identity> who; // by (ID, speed)
  SweepHooks hooks;
  hooks.stop = [] { return os::interrupted(); };
  hooks.progress = [&](const SweepStep &s) {
    progress.show(s.fraction, (now_ms() - start) / 1000.0,
                  s.id < 0 ? fmt::format("{} bit/s, broadcast ping", s.baud)
                           : fmt::format("{} bit/s, ID {}, found {}", s.baud, s.id, s.found));
  };
  // Two devices at an ID are not asked more: their replies collide.
  hooks.found = [&](const SweepDevice &d) {
    // identify takes no speed, so this relies on the hook running while the port is still set to
    // d.baud.
    if (!d.probe.duplicate)
      who[{d.id, d.baud}] = identify(ctx, port, d.id);
  };
  const SweepResult result = sweep(port, plan, hooks);
  progress.clear();

  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  std::vector<std::pair<int, int>> twice; // (ID, speed) where two devices answer
  for (const SweepDevice &d : result.devices) {
    // A duplicate was never entered in the map, so it gets an empty Identity and its model and
    // firmware stay unset.
    const auto it = who.find({d.id, d.baud});
    const Identity id = it == who.end() ? Identity{} : it->second;
    const bool dup = d.probe.duplicate;
    devices.push_back({{"id", d.id},
                       {"baud", d.baud},
                       {"model_number", opt_json(id.model)},
                       {"firmware_version", opt_json(id.firmware)},
                       {"duplicate", dup}});
    rows.push_back({std::to_string(d.id), std::to_string(d.baud), opt_hex(id.model, 4),
                    opt_hex(id.firmware, 2), dup ? duplicate_text(d.id) : ""});
    if (dup)
      twice.push_back({d.id, d.baud});
  }
  const bool complete = result.complete;
  ctx.out["port"] = ctx.settings.port;
  ctx.out["sweep"] = true;
  ctx.out["every_id"] = plan.every_id;
  ctx.out["bauds"] = plan.bauds;
  ctx.out["ids"] = plan.ids.size();
  ctx.out["complete"] = complete;
  ctx.out["unsupported_bauds"] = result.refused;
  ctx.out["bauds_in_use"] = result.in_use;
  ctx.out["id_budget_ms"] = result.budget_ms;
  ctx.out["devices"] = devices;
  ctx.out.heading(fmt::format("{} device(s) found on {} ({} speed(s), {} ID(s) each{})",
                              rows.size(), ctx.settings.port, plan.bauds.size(), plan.ids.size(),
                              complete ? "" : "; interrupted, partial result"));
  if (!rows.empty()) {
    // A column for the note only when a row has one.
    std::vector<std::string> header = {"ID", "BAUD", "MODEL", "FIRMWARE", "NOTE"};
    // The note is the last cell of the header and of each row, so one pop_back on each keeps the
    // columns aligned.
    if (twice.empty()) {
      header.pop_back();
      for (auto &row : rows)
        row.pop_back();
    }
    ctx.out.table(header, rows);
  }
  for (const int b : result.refused)
    ctx.out.error(fmt::format("the port refused {} bit/s; skipped", b));
  for (const auto &[id, baud] : twice)
    ctx.out.error(fmt::format("{} at {} bit/s: give one of them another ID (disconnect the "
                              "others first)",
                              duplicate_text(id), baud));
  // Checked after the table is printed and before the other results, so an interrupted sweep
  // returns its own exit code even if it found nothing or found duplicates.
  if (!complete) {
    ctx.out.error("interrupted");
    return kExitInterrupted;
  }
  return rows.empty() || !twice.empty() ? kExitFailed : kExitOk;
}
} // namespace

const std::vector<int> &common_bauds() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<int> bauds = {9600,   19200,  57600,   115200,  200000,  250000,
                                         400000, 500000, 1000000, 2000000, 3000000, 4000000};
  return bauds;
}

int cmd_scan(Context &ctx, const ScanArgs &args) {
  return args.sweep ? sweep_scan(ctx, args) : broadcast_scan(ctx);
}

// ---- ping, reset ----------------------------------------------------------

int cmd_ping(Context &ctx, const std::vector<std::string> &id_args) {
  std::vector<int> ids;
  // Every ID is converted before the port is opened: one bad ID means none is pinged.
  for (const auto &a : id_args)
    ids.push_back(id_arg(a));
  zq::Port port = open_port(ctx.settings);
  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  int rc = kExitOk;
  bool any_answer = false;
  for (int id : ids) {
    const Probe p = probe(port, static_cast<std::uint8_t>(id));
    const std::uint16_t status = p.status.bits;
    // Only bits within EXCHANGE_ERROR_MASK count as failure. A device that answers with other
    // status bits set is still ok, though its status text shows them.
    const bool ok = p.answers && !p.duplicate && (status & EXCHANGE_ERROR_MASK) == 0;
    any_answer = any_answer || p.answers;
    // Once set, the failure stays: later devices that answer do not clear it.
    if (!ok)
      rc = kExitFailed;
    // A reply from another ID or of the wrong length sets no status bit.
    const std::string text = p.duplicate                ? duplicate_text(id)
                             : p.answers || status != 0 ? status_text(status, ctx.map)
                                                        : "unexpected reply";
    devices.push_back({{"id", id},
                       {"ok", ok},
                       {"duplicate", p.duplicate},
                       {"status", status_json(status, ctx.map)},
                       {"time_ms", std::round(p.ms * 100) / 100}});
    rows.push_back({std::to_string(id), text, p.answers ? fmt::format("{:.2f} ms", p.ms) : ""});
  }
  // The note is looked up only when no ID answered; a single answer, even from a duplicate, rules
  // it out.
  const std::string in_use = any_answer ? std::string() : port_in_use_note(ctx.settings);
  if (!in_use.empty())
    ctx.out["in_use"] = in_use;
  ctx.out["port"] = ctx.settings.port;
  ctx.out["baud"] = port.baudrate();
  ctx.out["devices"] = devices;
  ctx.out.table({"ID", "STATUS", "TIME"}, rows);
  if (!in_use.empty())
    ctx.out.error(in_use);
  return rc;
}

} // namespace zqtool
