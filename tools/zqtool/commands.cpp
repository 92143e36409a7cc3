// SPDX-License-Identifier: MIT
// The commands that find devices and read and write their registers.
#include "commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "journal.h"
#include "os.h"
#include "probe.h"

namespace zqtool {

// Carries out the scan, ping, reset, read, write, dump and sync commands. Each one parses its
// arguments, opens the port, does its exchanges, fills ctx.out and returns the exit code; a
// mistake in the arguments leaves as a ToolError before anything is sent. Names and addresses both
// become a Target, whose reg is null where the map has no register. Resets, sync writes and
// broadcast writes of persistent registers keep a fixed order: read the old bytes, create the
// JournalChange, send, then call finish with the outcome.
Target target_arg(const Context &ctx, const std::string &text) {
  // Names are tried first, so text that is a register's name is not looked at as a number.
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

// Sets status on success and on failure, but value only on success, so a caller must test the
// result before using value.
bool read_register(const zq::Port &port, int id, const Register &reg, std::uint32_t &value,
                   std::uint16_t &status) {
  // Room for two bytes: reg.size must not be larger, as the span below is made from it unchecked.
  std::uint8_t buf[2] = {0, 0};
  const auto r =
      port.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(reg.address),
                      std::span(buf, static_cast<size_t>(reg.size)));
  status = r.status().bits;
  if (!r)
    return false;
  value = little_endian(buf, reg.size);
  return true;
}

// Reads the two registers independently: a failed model read does not stop the firmware read, and
// a register the map lacks is passed over without a status. The status returned is that of the
// first read that failed.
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
    // Keeps the model read's failure, if there was one, as the status to report.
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
  // Equal IDs must stand next to each other for both the duplicate search and std::unique below.
  // The sort is stable, so the entry that survives is the first one the scan returned for that ID.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto &a, const auto &b) { return a.id < b.id; });
  // An ID heard twice: two devices answer to it.
  std::vector<int> twice;
  // Each doubled ID is listed once however often it was heard: for 1, 3, 3, 3, 5 the second 3 is
  // added, the third finds it at the back of the list, and the result is just 3.
  for (size_t i = 1; i < found.size(); ++i)
    if (found[i].id == found[i - 1].id && (twice.empty() || twice.back() != found[i].id))
      twice.push_back(found[i].id);
  // Has to come after the search above, which needs the repeated entries. From here on
  // found.size() counts IDs, so two devices sharing an ID count as one in the heading.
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
    // Bits from the scan reply take precedence; the status of a failed register read is shown only
    // when the scan reported none.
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
  // The members are already filled in, so the JSON document has an empty device list in this case
  // too.
  if (found.empty()) {
    ctx.out.error(fmt::format("no device answered ({})", no_answer_hint(ctx.settings)));
    return kExitFailed;
  }
  ctx.out.table({"ID", "MODEL", "FIRMWARE", "STATUS"}, rows);
  for (int id : twice)
    ctx.out.error(fmt::format("{}: give one of them another ID (disconnect the others first)",
                              duplicate_text(id)));
  // A shared ID makes the command fail although the table was filled, so that a script notices it.
  return twice.empty() ? kExitOk : kExitFailed;
}

// Splits at the commas and keeps the order given. Each item goes through number_arg, an empty one
// included: "9600," yields "9600" and then an empty item, which is not silently dropped.
std::vector<int> baud_list(const std::string &text) {
  std::vector<int> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // With "9600,115200" the comma is at 4, so the first item is 4 characters from 0; the second
    // starts at 5, finds no comma and takes the rest.
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    out.push_back(static_cast<int>(number_arg(item, 1, 100000000, "speed")));
    if (comma == std::string::npos)
      return out;
    start = comma + 1;
  }
}

int sweep_scan(Context &ctx, const ScanArgs &args) {
  // Both lists are parsed before the port is opened, so a bad entry costs no bus traffic.
  const std::vector<int> bauds = args.bauds.empty() ? common_bauds() : baud_list(args.bauds);
  const std::vector<int> ids = parse_list(args.ids, 0, kMaxDeviceId, "ID");
  zq::Port port = open_port(ctx.settings);
  // From here an interrupt is polled for with os::interrupted(), which lets the loops stop between
  // pings and the devices found so far still be reported.
  os::catch_interrupts();

  // A missed ping costs its whole reply timeout; answers are rare, so the
  // prediction counts every ping as a miss.
  auto cost_ms = [&](int baud) { return ctx.settings.offset() + 120000.0 / baud + 1.0; };
  // Time is added up instead of pings, because speeds differ widely in cost: apart from the
  // offset, a ping is reckoned at 120000 / 9600 + 1 = 13.5 ms at 9600 bit/s but 1.12 ms at
  // 1000000. Counting pings would make the bar crawl at first and then race.
  double total = 0;
  for (int b : bauds)
    total += cost_ms(b) * static_cast<double>(ids.size());

  // No bar where stderr is not a terminal, nor with --json or --quiet; show then returns at once,
  // so the loop needs no test of its own.
  Progress progress(os::stderr_is_terminal() && !ctx.settings.json && !ctx.settings.quiet);
  const double start = now_ms();
  double done = 0;
  json devices = json::array(), skipped = json::array();
  std::vector<std::vector<std::string>> rows;
  std::vector<std::pair<int, int>> twice; // (ID, speed) where two devices answer
  for (int baud : bauds) {
    // The break in the inner loop leaves only the list of IDs; without this test the sweep would
    // go on to set the next speed.
    if (os::interrupted())
      break;
    if (!port.set_baudrate(baud)) {
      // A refused speed is noted and its whole predicted cost counted as done, or the bar could
      // not reach the end.
      skipped.push_back(baud);
      done += cost_ms(baud) * static_cast<double>(ids.size());
      continue;
    }
    for (int id : ids) {
      if (os::interrupted())
        break;
      // Drawn before the ping, so the line names the ID being tried now.
      progress.show(done / total, (now_ms() - start) / 1000.0,
                    fmt::format("{} bit/s, ID {}, found {}", baud, id, rows.size()));
      const Probe p = probe(port, static_cast<std::uint8_t>(id));
      if (p.answers) {
        // Two devices at an ID are not asked more: their replies collide.
        const Identity who = p.duplicate ? Identity{} : identify(ctx, port, id);
        devices.push_back({{"id", id},
                           {"baud", baud},
                           {"model_number", opt_json(who.model)},
                           {"firmware_version", opt_json(who.firmware)},
                           {"duplicate", p.duplicate}});
        rows.push_back({std::to_string(id), std::to_string(baud), opt_hex(who.model, 4),
                        opt_hex(who.firmware, 2), p.duplicate ? duplicate_text(id) : ""});
        if (p.duplicate)
          twice.push_back({id, baud});
      }
      // Advances by the predicted cost, whether the ID answered or not, to stay in step with
      // total.
      done += cost_ms(baud);
    }
  }
  // Takes the bar off the line before the results are put together.
  progress.clear();
  // Read once, so that the document, the heading and the exit code agree. An interrupt during the
  // very last ping also counts as incomplete.
  const bool complete = !os::interrupted();
  ctx.out["port"] = ctx.settings.port;
  ctx.out["sweep"] = true;
  ctx.out["bauds"] = bauds;
  ctx.out["ids"] = ids.size();
  ctx.out["complete"] = complete;
  ctx.out["unsupported_bauds"] = skipped;
  ctx.out["devices"] = devices;
  ctx.out.heading(fmt::format("{} device(s) found on {} ({} speed(s), {} ID(s) each{})",
                              rows.size(), ctx.settings.port, bauds.size(), ids.size(),
                              complete ? "" : "; interrupted, partial result"));
  if (!rows.empty()) {
    // A column for the note only when a row has one.
    std::vector<std::string> header = {"ID", "BAUD", "MODEL", "FIRMWARE", "NOTE"};
    // The header and the rows must lose the column together: print_table reads a cell of each row
    // for every header column.
    if (twice.empty()) {
      header.pop_back();
      for (auto &row : rows)
        row.pop_back();
    }
    ctx.out.table(header, rows);
  }
  for (const auto &b : skipped)
    ctx.out.error(fmt::format("the port refused {} bit/s; skipped", b.get<int>()));
  for (const auto &[id, baud] : twice)
    ctx.out.error(fmt::format("{} at {} bit/s: give one of them another ID (disconnect the "
                              "others first)",
                              duplicate_text(id), baud));
  // Comes before the test for duplicates and empty results, so an interrupted sweep has its own
  // exit code whatever it found.
  if (!complete) {
    ctx.out.error("interrupted");
    return kExitInterrupted;
  }
  // Finding nothing and finding a shared ID both count as failure.
  return rows.empty() || !twice.empty() ? kExitFailed : kExitOk;
}
} // namespace

// The speeds a sweep tries when none are given. The list is static, so the returned reference
// stays valid after the call.
const std::vector<int> &common_bauds() {
  static const std::vector<int> bauds = {9600,   19200,  57600,   115200,  200000,  250000,
                                         400000, 500000, 1000000, 2000000, 3000000, 4000000};
  return bauds;
}

// The IDs and speeds in args matter only to the sweep; the broadcast scan does not get them.
int cmd_scan(Context &ctx, const ScanArgs &args) {
  return args.sweep ? sweep_scan(ctx, args) : broadcast_scan(ctx);
}

// ---- ping, reset ----------------------------------------------------------

int cmd_ping(Context &ctx, const std::vector<std::string> &id_args) {
  // The whole list is parsed before the port is opened, so a bad last ID means that none is
  // pinged.
  std::vector<int> ids;
  for (const auto &a : id_args)
    ids.push_back(id_arg(a));
  zq::Port port = open_port(ctx.settings);
  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  // One device that is not ok fails the command, but the remaining ones are still pinged.
  int rc = kExitOk;
  bool any_answer = false;
  for (int id : ids) {
    const Probe p = probe(port, static_cast<std::uint8_t>(id));
    const std::uint16_t status = p.status.bits;
    // Only the bits in EXCHANGE_ERROR_MASK make an answer count as failed. Other status bits are
    // shown in the text and leave the device ok.
    const bool ok = p.answers && !p.duplicate && (status & EXCHANGE_ERROR_MASK) == 0;
    any_answer = any_answer || p.answers;
    if (!ok)
      rc = kExitFailed;
    // A reply from another ID or of the wrong length sets no status bit.
    const std::string text = p.duplicate                ? duplicate_text(id)
                             : p.answers || status != 0 ? status_text(status, ctx.map)
                                                        : "unexpected reply";
    // The time is rounded to two decimals as in the table: 1.2367 becomes 124 / 100 = 1.24.
    devices.push_back({{"id", id},
                       {"ok", ok},
                       {"duplicate", p.duplicate},
                       {"status", status_json(status, ctx.map)},
                       {"time_ms", std::round(p.ms * 100) / 100}});
    rows.push_back({std::to_string(id), text, p.answers ? fmt::format("{:.2f} ms", p.ms) : ""});
  }
  // Looked up only if no device answered at all. With a single answer the port evidently works,
  // and silence from the others has another cause.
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

// Confirms, records the old registers, resets, then reads the same range again so that the journal
// has both sides. The port is opened before the question, so a port that cannot be opened is
// reported without asking.
int cmd_reset(Context &ctx, const std::string &id_text) {
  const int id = id_arg(id_text);
  zq::Port port = open_port(ctx.settings);
  ctx.out["id"] = id;
  if (!confirm(ctx.settings,
               fmt::format("Reset device {} on {}: every register but the ID back to its default?",
                           id, ctx.settings.port))) {
    return ctx.out.declined();
  }
  // The persistent registers a reset puts back (all but the ID), journalled.
  const int first = ctx.map.require("id").address + 1;
  // What the reset leaves is known only after it: the outcome carries it.
  const auto before = read_bytes(port, id, first, kPersistentEnd - first);
  // Created before the reset, since the old bytes are gone afterwards. The new bytes are left
  // empty here and handed to finish.
  JournalChange change(ctx.settings, port.baudrate(), "reset", {{id, first, before, {}}});
  const auto r = port.reset(static_cast<std::uint8_t>(id));
  // The device is asked under the same ID, which a reset leaves alone. If it cannot be read, the
  // journal gets an empty list and the command still reports the reset's own result.
  const auto after = read_bytes(port, id, first, kPersistentEnd - first);
  change.finish(r.ok() ? "done" : "failed", {r.ok()},
                {after.value_or(std::vector<std::uint8_t>{})});
  const bool ok = r.ok();
  const std::uint16_t status = r.status().bits;
  ctx.out["ok"] = ok;
  ctx.out["status"] = status_json(status, ctx.map);
  // A reset can succeed with status bits set; they are then shown in parentheses in place of
  // "done".
  ctx.out.line(fmt::format("ID {}: reset {}", id,
                           ok ? (status ? "(" + status_text(status, ctx.map) + ")" : "done")
                              : "failed: " + status_text(status, ctx.map)));
  return ok ? kExitOk : kExitFailed;
}

// ---- read, write, dump ----------------------------------------------------

int cmd_read(Context &ctx, const std::string &id_text, const std::string &addr_text,
             const std::string &count_text) {
  // The count falls back to the size of the register at the target, also when it was given as a
  // number, and to one byte where the map has none.
  const int id = id_arg(id_text);
  const Target t = target_arg(ctx, addr_text);
  const int count = count_text.empty()
                        ? (t.reg ? t.reg->size : 1)
                        : static_cast<int>(number_arg(count_text, 1, kMaxRead, "count"));
  // The table has addresses 0 to 255: 0xFE + 2 = 256 still fits, 0xFF + 2 = 257 does not. Checked
  // before the port is opened.
  if (t.address + count > 256)
    throw ToolError(kExitUsage, fmt::format("0x{:02X} + {} bytes runs past the end of the table",
                                            t.address, count));
  zq::Port port = open_port(ctx.settings);
  std::vector<std::uint8_t> bytes(static_cast<size_t>(count));
  const auto r =
      port.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(t.address), bytes);
  const bool ok = r.ok();
  const std::uint16_t status = r.status().bits;
  // Set before the outcome is looked at, so a failed read is described in the document as well.
  ctx.out["id"] = id;
  ctx.out["address"] = t.address;
  ctx.out["count"] = count;
  ctx.out["ok"] = ok;
  ctx.out["status"] = status_json(status, ctx.map);
  if (!ok) {
    ctx.out.error(fmt::format("ID {}: read of {} byte(s) at 0x{:02X} failed: {}", id, count,
                              t.address, status_text(status, ctx.map)));
    ctx.out.note_port_in_use(ctx.settings, status);
    return kExitFailed;
  }
  // A count that ends inside a register leaves those bytes as a raw row, so the output can mix
  // registers and plain bytes.
  const auto rows = decode(ctx.map, t.address, bytes);
  ctx.out["bytes"] = bytes;
  ctx.out["registers"] = decoded_json(rows);
  ctx.out.decoded(rows);
  return kExitOk;
}

namespace {

std::string where_text(const Target &t) {
  return t.reg ? fmt::format("{} (0x{:02X})", t.reg->name, t.address)
               : fmt::format("0x{:02X}", t.address);
}

// Joins the values as the user typed them, so messages show 0x10 as 0x10 and not as 16.
std::string what_text(const std::vector<std::string> &values) {
  return fmt::format("{}", fmt::join(values, " "));
}

// A broadcast write of persistent registers: each device's old bytes are
// read and journalled first, as for sync-write, and each is read back. The
// ID and the speed move every device at once: refused without --force, and
// then asked on a terminal.
int write_broadcast(Context &ctx, zq::Port &port, const Target &t,
                    const std::vector<std::uint8_t> &bytes, const std::string &what) {
  const int count = static_cast<int>(bytes.size());
  // Two ranges overlap when each starts before the other ends. A write of 3 bytes at 4 ends at 7:
  // a one-byte register at 6 is covered (6 < 7 and 4 < 7), one at 7 is not (7 < 7 fails). Writing
  // a neighbour can therefore reach the ID or the speed too.
  const auto covers = [&](const char *name) {
    const Register &r = ctx.map.require(name);
    return r.address < t.address + count && t.address < r.end();
  };
  // Decides most of what follows: whether --force and a question are needed, and whether the
  // devices can be read back afterwards.
  const bool moves = covers("id") || covers("baud_code");
  if (moves) {
    const std::string why = covers("id") ? "would give every device on the bus the same ID"
                                         : "would move every device at once (zqtool set-baud --all "
                                           "checks each and takes them back on a failure)";
    // --force alone is not enough: the terminal test after it still applies, so a script cannot
    // get this write through.
    if (!ctx.settings.force)
      throw ToolError(kExitUsage, fmt::format("a broadcast write of {} {} (--force to write it "
                                              "anyway, confirmed on a terminal)",
                                              where_text(t), why));
    if (!os::stdin_is_terminal())
      throw ToolError(kExitUsage, fmt::format("a broadcast write of {} is confirmed on a terminal "
                                              "only",
                                              where_text(t)));
  }
  // Each ID is taken once, even if the scan heard it twice, so the plan has one entry per ID.
  std::vector<int> ids;
  for (const auto &e : port.scan_entries())
    if (std::find(ids.begin(), ids.end(), e.id) == ids.end())
      ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  // Without a known device there is nothing to record, so the write is not sent blindly.
  if (ids.empty())
    throw ToolError(kExitFailed, fmt::format("no device answered a scan ({}); nothing written",
                                             no_answer_hint(ctx.settings)));
  // Asked after the scan, so that the question can give the number of devices and their IDs.
  if (moves && !confirm(ctx.settings, fmt::format("Write {} to {} of all {} device(s) on {} ({})?",
                                                  what, where_text(t), ids.size(),
                                                  ctx.settings.port, fmt::join(ids, ", "))))
    return ctx.out.declined();
  // The old bytes are read from each device in turn, before the one packet that overwrites them
  // everywhere.
  std::vector<PlannedWrite> plan;
  for (int id : ids)
    plan.push_back({id, t.address, read_bytes(port, id, t.address, count), bytes});
  // The journal entry comes before the packet, so the old bytes are already handed over when the
  // devices change.
  JournalChange change(ctx.settings, port.baudrate(), "write", plan);
  // Broadcasts get no reply: r tells how the sending went, not whether a device took the value.
  // That is what the loop below finds out.
  const auto r = port.write_block(BROADCAST_ID, static_cast<std::uint16_t>(t.address), bytes);
  // Each device read back where it is now (not where the ID or the speed
  // went: that is checked by finding them).
  std::vector<bool> confirmed;
  json devices = json::array();
  int changed = 0;
  for (int id : ids) {
    // An empty optional equals no vector, so a device that cannot be read counts as unchanged.
    // When the ID or the speed moved, nothing is read, and each device is reported as not
    // confirmed even if the write was sent.
    const auto now = moves ? std::nullopt : read_bytes(port, id, t.address, count);
    confirmed.push_back(now == bytes);
    changed += now == bytes ? 1 : 0;
    devices.push_back({{"id", id}, {"ok", now == bytes}});
  }
  // The flags are in the order of the plan, one for each ID.
  change.finish(r.ok() ? "done" : "failed", confirmed);
  ctx.out["id"] = BROADCAST_ID;
  ctx.out["address"] = t.address;
  ctx.out["bytes"] = bytes;
  // With 3 devices and 2 that read back the new bytes, changed is 2 and the write is not ok. When
  // the ID or the speed moved, the sending alone decides.
  ctx.out["ok"] = r.ok() && (moves || changed == static_cast<int>(ids.size()));
  ctx.out["devices"] = devices;
  ctx.out["changed"] = changed;
  if (!r.ok()) {
    ctx.out.error(fmt::format("broadcast write of {} to {} failed: {}", what, where_text(t),
                              status_text(r.status().bits, ctx.map)));
    return kExitFailed;
  }
  if (moves) {
    ctx.out.heading(fmt::format("ID 254: {} <- {} (broadcast to {} device(s) found: {}; each "
                                "journalled, zqtool scan --sweep finds them)",
                                where_text(t), what, ids.size(), fmt::join(ids, ", ")));
    return kExitOk;
  }
  ctx.out.heading(fmt::format("ID 254: {} <- {} (broadcast): {} of {} device(s) changed",
                              where_text(t), what, changed, ids.size()));
  // A packet that went out but did not change every device found is a failure.
  if (changed != static_cast<int>(ids.size())) {
    ctx.out.error("a device found by the scan did not read back the value written");
    return kExitFailed;
  }
  return kExitOk;
}

} // namespace

// Settles the width, turns the values into bytes, checks range and length, and only then opens the
// port and picks the kind of write. The bytes vector is what the checks, the write and the JSON
// document all use.
int cmd_write(Context &ctx, const std::string &id_text, const std::string &addr_text,
              const std::vector<std::string> &values, Width width) {
  // The second argument admits BROADCAST_ID, which the code below treats apart.
  const int id = id_arg(id_text, BROADCAST_ID);
  const Target t = target_arg(ctx, addr_text);
  // A single value for a mapped register takes that register's width. Several values, or an
  // address without a register, are taken as single bytes.
  if (width == Width::Auto)
    width = (t.reg && values.size() == 1) ? (t.reg->size == 2 ? Width::Word : Width::Byte)
                                          : Width::Block;
  // Bytes are encoded the same way for both widths; this only changes which write is used.
  if (width == Width::Byte && values.size() > 1)
    width = Width::Block;
  std::vector<std::uint8_t> bytes;
  for (const auto &v : values) {
    if (width == Width::Word) {
      const auto w = static_cast<std::uint16_t>(number_arg(v, 0, 0xFFFF, "word value"));
      // Low byte first: 0x1234 is sent as 34 12.
      bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(w >> 8));
    } else {
      // Uses parse_number and not number_arg, so that the message can point to --word for larger
      // values.
      const auto b = parse_number(v, 0, 0xFF);
      if (!b)
        throw ToolError(
            kExitUsage,
            fmt::format("bad byte value \"{}\" (0..255; use --word for 16-bit values)", v));
      bytes.push_back(static_cast<std::uint8_t>(*b));
    }
  }
  const int count = static_cast<int>(bytes.size());
  // One value for a named register, of its own width: within the map's range.
  if (t.reg && values.size() == 1 && count == t.reg->size) {
    // Puts the value together again from its bytes: 2C 01 gives 44 + 256 = 300, which is held
    // against the map's limits. A single byte aimed at a two-byte register does not get here, as
    // the sizes differ.
    const int v = count == 2 ? bytes[0] | bytes[1] << 8 : bytes[0];
    if (v < t.reg->minimum || v > t.reg->maximum)
      throw ToolError(kExitUsage, fmt::format("{} takes {}..{}, not {}", t.reg->name,
                                              t.reg->minimum, t.reg->maximum, v));
  }
  // Several words can pass this limit at half the number of values, since it is the bytes that
  // count.
  if (count > kMaxWrite)
    throw ToolError(kExitUsage, fmt::format("{} bytes is more than one write can carry ({})", count,
                                            kMaxWrite));
  if (t.address + count > 256)
    throw ToolError(kExitUsage, fmt::format("0x{:02X} + {} bytes runs past the end of the table",
                                            t.address, count));
  zq::Port port = open_port(ctx.settings);
  // Only persistent registers take this route. A broadcast to others has no old bytes to keep and
  // goes out as an ordinary write below.
  if (id == BROADCAST_ID && is_persistent(t.address, count))
    return write_broadcast(ctx, port, t, bytes, what_text(values));
  // The route depends on the range. Persistent registers go through write_recorded, with the old
  // bytes read as its argument and so before the write. Otherwise one byte uses write_byte, and
  // two bytes use write_word only if they were given as a word: two separate byte values go as a
  // block.
  const auto dev = static_cast<std::uint8_t>(id);
  const auto addr = static_cast<std::uint16_t>(t.address);
  // A persistent register: what was there goes to the journal with the write.
  const zq::Result<void> r =
      is_persistent(t.address, count)
          ? write_recorded(ctx.settings, port, id, t.address, bytes,
                           read_bytes(port, id, t.address, count), "write")
      : count == 1 ? port.write_byte(dev, addr, bytes[0])
      : count == 2 && width == Width::Word
          ? port.write_word(dev, addr, static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8))
          : port.write_block(dev, addr, bytes);
  const bool ok = r.ok();
  const std::uint16_t status = r.status().bits;
  ctx.out["id"] = id;
  ctx.out["address"] = t.address;
  ctx.out["bytes"] = bytes;
  ctx.out["ok"] = ok;
  ctx.out["status"] = status_json(status, ctx.map);
  const std::string where = where_text(t);
  const std::string what = what_text(values);
  if (!ok) {
    ctx.out.error(fmt::format("ID {}: write of {} to {} failed: {}", id, what, where,
                              status_text(status, ctx.map)));
    ctx.out.note_port_in_use(ctx.settings, status);
    return kExitFailed;
  }
  // A successful write can still carry status bits, which are added here. A broadcast says instead
  // that no reply was expected.
  ctx.out.heading(fmt::format("ID {}: {} <- {}{}", id, where, what,
                              id == BROADCAST_ID ? " (broadcast, no reply)"
                              : status           ? " (" + status_text(status, ctx.map) + ")"
                                                 : ""));
  return kExitOk;
}

// Reads the table from 0 to its end in pieces, then decodes it in one go. The first failed piece
// ends the command without printing the part already read.
int cmd_dump(Context &ctx, const std::string &id_text) {
  const int id = id_arg(id_text);
  const int end = ctx.map.table_end();
  if (end == 0)
    throw ToolError(kExitUsage, "the register map has no registers");
  zq::Port port = open_port(ctx.settings);
  std::vector<std::uint8_t> bytes(static_cast<size_t>(end));
  std::uint16_t status = 0;
  // The last piece is cut to what is left: with a limit of 100 and an end of 230, the pieces would
  // be 100, 100 and 30 bytes.
  for (int at = 0; at < end; at += kMaxRead) {
    const int n = std::min(kMaxRead, end - at);
    const auto r =
        port.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(at),
                        std::span(bytes).subspan(static_cast<size_t>(at), static_cast<size_t>(n)));
    // Overwritten by each piece, so a successful dump reports the status of its last read.
    status = r.status().bits;
    if (!r) {
      ctx.out["id"] = id;
      ctx.out["ok"] = false;
      ctx.out["status"] = status_json(status, ctx.map);
      ctx.out.error(fmt::format("ID {}: read of 0x{:02X}..0x{:02X} failed: {}", id, at, at + n - 1,
                                status_text(status, ctx.map)));
      ctx.out.note_port_in_use(ctx.settings, status);
      return kExitFailed;
    }
  }
  // Decoding waits until all pieces are in, so a register lying across two of them is still whole.
  auto rows = decode(ctx.map, 0, bytes);
  // Unmapped runs are dropped here, unlike in cmd_read, which shows them.
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Decoded &d) { return !d.reg; }),
             rows.end());
  ctx.out["id"] = id;
  ctx.out["baud"] = port.baudrate();
  ctx.out["map"] = ctx.map.model;
  ctx.out["ok"] = true;
  ctx.out["status"] = status_json(status, ctx.map);
  ctx.out["registers"] = decoded_json(rows);
  ctx.out.heading(fmt::format("ID {} on {} at {} bit/s, register map: {}", id, ctx.settings.port,
                              port.baudrate(), ctx.map.model));
  ctx.out.decoded(rows);
  return kExitOk;
}

// ---- sync-write, sync-read ------------------------------------------------

int cmd_sync_write(Context &ctx, const std::string &addr_text, const std::string &len_text,
                   const std::vector<std::string> &pairs) {
  // Builds one packet with the same address and length for all devices and a value for each. All
  // pairs are parsed before the port is opened, so a bad one means nothing is sent to any device.
  const Target t = target_arg(ctx, addr_text);
  const int len = static_cast<int>(number_arg(len_text, 1, kMaxSyncBlock - 3, "length"));
  zq::GroupWrite group(static_cast<std::uint8_t>(t.address), static_cast<std::uint8_t>(len));
  bool fits = true; // every device's bytes went into the one packet
  json devices = json::array();
  for (const std::string &pair : pairs) {
    // Split at the first equals sign: the ID is before it, the rest is the value.
    const size_t eq = pair.find('=');
    if (eq == std::string::npos)
      throw ToolError(kExitUsage, fmt::format("\"{}\" is not ID=VALUE", pair));
    const int id = id_arg(pair.substr(0, eq));
    const std::string value = pair.substr(eq + 1);
    std::vector<std::uint8_t> bytes;
    // A colon selects the byte form. 1:2:0x30 is cut at positions 1 and 3 and gives the bytes 1, 2
    // and 48, which must be exactly as many as the length asks for.
    if (value.find(':') != std::string::npos) {
      // Bytes one by one: 1:2:0x30
      for (size_t s = 0;;) {
        const size_t c = value.find(':', s);
        bytes.push_back(static_cast<std::uint8_t>(
            number_arg(value.substr(s, c == std::string::npos ? c : c - s), 0, 255, "byte")));
        if (c == std::string::npos)
          break;
        s = c + 1;
      }
      if (static_cast<int>(bytes.size()) != len)
        throw ToolError(kExitUsage,
                        fmt::format("ID {}: {} byte(s) given, {} expected", id, bytes.size(), len));
    } else {
      // A single number is held in 32 bits, so longer blocks have to be given byte by byte.
      if (len > 4)
        throw ToolError(kExitUsage, fmt::format("ID {}: give {} bytes as B:B:...", id, len));
      // The largest value for the length: 2 bytes give 65536 - 1 = 65535. The shift is done in
      // long long because 4 bytes need a shift by 32, too far for a 32-bit int.
      const long long max = (1LL << (8 * len)) - 1;
      auto v = static_cast<std::uint32_t>(number_arg(value, 0, max, "value"));
      // Takes the low byte first: 300 in 2 bytes becomes 44, then 1. Small values are filled up
      // with zero bytes to the full length.
      for (int i = 0; i < len; ++i, v >>= 8)
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    // After the first refusal no more are added, but the loop goes on, so a malformed pair further
    // along is reported before the size.
    fits = fits && group.add(static_cast<std::uint8_t>(id), bytes);
    devices.push_back({{"id", id}, {"bytes", bytes}});
  }
  if (!fits)
    throw ToolError(kExitUsage, fmt::format("{} devices of {} byte(s) do not fit one packet",
                                            pairs.size(), len));
  if (t.address + len > 256)
    throw ToolError(kExitUsage, "the range runs past the end of the table");
  zq::Port port = open_port(ctx.settings);
  // Persistent registers: each device's old bytes go to the journal.
  std::vector<std::optional<std::vector<std::uint8_t>>> olds;
  // olds stays empty for registers that are not persistent, and that is what turns the journal off
  // below. It follows the order of devices, so index i means the same device in both.
  if (is_persistent(t.address, len))
    for (const auto &d : devices)
      olds.push_back(read_bytes(port, d["id"].get<int>(), t.address, len));
  // Declared out here because the entry must outlive the block that fills it: finish is called on
  // it after the packet is sent.
  std::optional<JournalChange> change;
  if (!olds.empty()) {
    std::vector<PlannedWrite> plan;
    for (size_t i = 0; i < olds.size(); ++i)
      plan.push_back({devices[i]["id"].get<int>(), t.address, olds[i],
                      devices[i]["bytes"].get<std::vector<std::uint8_t>>()});
    change.emplace(ctx.settings, port.baudrate(), "sync-write", plan);
  }
  const auto sent = group.send(port);
  if (change) // no replies: unconfirmed
    change->finish(sent.ok() ? "done" : "failed", std::vector<bool>(olds.size(), false));
  // True means that the packet was sent. Nothing here shows whether a device took its value.
  const bool ok = sent.ok();
  const std::uint16_t status = sent.status().bits;
  ctx.out["address"] = t.address;
  ctx.out["length"] = len;
  ctx.out["devices"] = devices;
  ctx.out["ok"] = ok;
  ctx.out["status"] = status_json(status, ctx.map);
  if (!ok) {
    ctx.out.error(fmt::format("sync write failed: {}", status_text(status, ctx.map)));
    return kExitFailed;
  }
  ctx.out.heading(fmt::format("sync write of {} byte(s) at {} to {} device(s): sent (no replies)",
                              len,
                              t.reg ? fmt::format("{} (0x{:02X})", t.reg->name, t.address)
                                    : fmt::format("0x{:02X}", t.address),
                              pairs.size()));
  return kExitOk;
}

int cmd_sync_read(Context &ctx, const std::string &addr_text, const std::string &len_text,
                  const std::vector<std::string> &id_args) {
  // Reads the same range from several devices in one group exchange and reports each device by
  // itself, so one that fails does not hide the data of the others.
  const Target t = target_arg(ctx, addr_text);
  const int len = static_cast<int>(number_arg(len_text, 1, kMaxRead, "length"));
  if (t.address + len > 256)
    throw ToolError(kExitUsage, "the range runs past the end of the table");
  std::vector<int> ids;
  for (const auto &a : id_args)
    ids.push_back(id_arg(a));
  // Results are later asked for by position, so index i belongs to ids[i].
  auto group = make_group_read(zq::GroupMode::each, ids, t.address, len);
  zq::Port port = open_port(ctx.settings);
  // The loop below runs even if this is false, to show which devices failed and why.
  const bool ok = group->run(port);
  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::uint16_t st = group->status(i).bits;
    const bool dev_ok = group->ok(i);
    const auto data = group->data(i);
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    json d = {{"id", ids[i]}, {"ok", dev_ok}, {"status", status_json(st, ctx.map)}};
    std::string value;
    // Bytes and value are given only for a device that is ok; the others keep an empty cell and
    // just their status.
    if (dev_ok) {
      d["bytes"] = bytes;
      // Four bytes are the most little_endian can hold. 2C 01 is shown as 300, while a longer
      // block is printed as hex bytes.
      if (len <= 4) {
        d["value"] = little_endian(bytes.data(), len);
        value = std::to_string(little_endian(bytes.data(), len));
      } else {
        value = hex_bytes(bytes);
      }
    }
    devices.push_back(d);
    rows.push_back({std::to_string(ids[i]), status_text(st, ctx.map), value});
  }
  ctx.out["address"] = t.address;
  ctx.out["length"] = len;
  ctx.out["ok"] = ok;
  ctx.out["devices"] = devices;
  // The register's name heads the column only if the length matches its size exactly; otherwise
  // the value covers a part of it or more than it.
  ctx.out.table({"ID", "STATUS", t.reg && t.reg->size == len ? t.reg->name : "VALUE"}, rows);
  return ok ? kExitOk : kExitFailed;
}

} // namespace zqtool
