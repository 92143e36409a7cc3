// SPDX-License-Identifier: MIT
// zqtool journal and undo: the writes zqtool made to persistent registers,
// and writing the old values back, verified.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "commands.h"
#include "journal.h"

namespace zqtool {

namespace {

// An old value that could not be read is shown as "?", so that it is not taken for an empty byte
// list. It is the same optional that cmd_undo refuses to write back when it is empty.
std::string bytes_text(const std::optional<std::vector<std::uint8_t>> &bytes) {
  return bytes ? hex_bytes(*bytes) : "?";
}

// Problems found while reading the journal go to the error output and do not stop the command: the
// entries that could be read are still listed or undone.
void report_problems(Context &ctx, const JournalContents &c) {
  for (const auto &p : c.problems)
    ctx.out.error(fmt::format("journal {}: {}", journal_path(), p));
}

// What became of an entry, for the listing.
std::string outcome_text(const JournalEntry &e) {
  // Tested before the outcome, since an unfinished entry has none to show.
  if (!e.finished)
    return " (unfinished: zqtool recover)";
  // These three outcomes mean that the new value did not stay. They are the same three that
  // taken_back tests, so the two lists must change together.
  if (e.outcome == "taken back" || e.outcome == "recovered" || e.outcome == "not made")
    return " (" + e.outcome + ")";
  // A finished write can still be unconfirmed: a sync-write gets no replies and finishes with
  // false for each device, even when the packet went out.
  return e.ok ? "" : " (unconfirmed)";
}

// True when the entry must not be counted as a lasting change to the device. Unfinished entries
// are included, so a caller that wants to recover them has to test finished first, as cmd_undo
// does.
bool taken_back(const JournalEntry &e) {
  return !e.finished || e.outcome == "taken back" || e.outcome == "recovered" ||
         e.outcome == "not made";
}

} // namespace

int cmd_journal(Context &ctx) {
  const JournalContents c = journal_read();
  report_problems(ctx, c);
  json entries = json::array();
  std::vector<std::vector<std::string>> rows;
  for (const JournalEntry &e : c.entries) {
    entries.push_back({{"n", e.line},
                       {"time", e.time},
                       {"port", e.port},
                       {"baud", e.baud},
                       {"id", e.id},
                       {"address", e.address},
                       {"old", e.old_bytes ? json(*e.old_bytes) : json(nullptr)},
                       {"new", e.new_bytes},
                       {"ok", e.ok},
                       {"command", e.command},
                       {"undo_of", e.undo_of},
                       {"change", e.change},
                       {"finished", e.finished},
                       {"outcome", e.outcome}});
    // A register the map does not know has no name, so its address is shown in hex instead.
    const Register *r = ctx.map.at(e.address);
    // The new bytes are empty where a change was journalled before its result was known, as for a
    // reset, and are then shown as "?".
    rows.push_back(
        {std::to_string(e.line), e.time, e.port, std::to_string(e.id),
         r ? r->name : fmt::format("0x{:02X}", e.address),
         bytes_text(e.old_bytes) + " -> " + (e.new_bytes.empty() ? "?" : hex_bytes(e.new_bytes)),
         e.command + outcome_text(e)});
  }
  ctx.out["path"] = journal_path();
  ctx.out["entries"] = entries;
  ctx.out["problems"] = c.problems;
  ctx.out.heading(fmt::format("{} write(s) in {}", rows.size(), journal_path()));
  if (!rows.empty())
    ctx.out.table({"N", "TIME", "PORT", "ID", "REGISTER", "OLD -> NEW", "BY"}, rows);
  // Counts entries, not changes: one broadcast cut short over five devices counts as five.
  const auto unfinished = std::count_if(c.entries.begin(), c.entries.end(),
                                        [](const JournalEntry &e) { return !e.finished; });
  ctx.out["unfinished"] = unfinished;
  if (unfinished > 0)
    ctx.out.error(fmt::format("{} write(s) of a change cut short, the devices maybe half "
                              "changed: zqtool recover takes them back",
                              unfinished));
  return kExitOk;
}

int cmd_undo(Context &ctx, const std::string &n_text) {
  const JournalContents c = journal_read();
  report_problems(ctx, c);
  if (c.entries.empty())
    throw ToolError(kExitFailed, fmt::format("the journal {} has no writes", journal_path()));
  // An entry is named by its line number, not by its position in the list, so it has to be
  // searched for below. With no number given, the last entry is taken.
  const int n = n_text.empty() ? c.entries.back().line
                               : static_cast<int>(number_arg(n_text, 1, 1 << 30, "entry"));
  const auto it = std::find_if(c.entries.begin(), c.entries.end(),
                               [n](const JournalEntry &e) { return e.line == n; });
  if (it == c.entries.end())
    throw ToolError(kExitUsage, fmt::format("no entry {} in the journal (zqtool journal)", n));
  const JournalEntry &e = *it;
  // Comes before the taken_back test, which is true for unfinished entries too and would refuse
  // them. The whole change is recovered, not just this entry.
  if (!e.finished)
    return recover_unfinished(ctx, c, e.change);
  if (taken_back(e))
    throw ToolError(kExitFailed, fmt::format("entry {}: the change was {} already; nothing to "
                                             "write back",
                                             n, e.outcome));
  // A broadcast ID names no single device that could be read back and checked, so such an entry is
  // refused like one without an old value.
  if (!e.old_bytes || e.id > kMaxDeviceId)
    throw ToolError(kExitFailed,
                    fmt::format("entry {}: the old value was not known; nothing to write back", n));
  if (!ctx.settings.port.empty() && e.port != ctx.settings.port)
    ctx.out.error(
        fmt::format("note: entry {} was made on {}; writing on {}", n, e.port, ctx.settings.port));
  // Where the device is now: after this write, and after every later write
  // to it that moved it (a new ID, a new speed) and stayed.
  Place now = place_after(ctx.map, e, {e.id, e.baud}, false);
  // Journal order matters, because each match is made against the place reached so far. If entry 3
  // moved ID 1 to 7 and entry 4 moved 7 to 9, undoing entry 3 starts at 7, matches entry 4, and
  // writes to ID 9.
  for (auto later = std::next(it); later != c.entries.end(); ++later)
    if (later->id == now.id && later->port == e.port && later->baud == now.baud &&
        !taken_back(*later))
      now = place_after(ctx.map, *later, now, false);
  // Where the device will answer once the old bytes are in. It differs from now only when the
  // entry touches the ID or the speed.
  const Place back = place_after(ctx.map, e, now, true);

  // A copy, so that the entry's port and the device's present speed do not change the settings of
  // the command.
  Settings at_now = ctx.settings;
  if (at_now.port.empty())
    at_now.port = e.port;
  at_now.baud = now.baud;
  zq::Port port = open_port(at_now);
  const int count = static_cast<int>(e.old_bytes->size());
  ctx.out["entry"] = n;
  ctx.out["id"] = now.id;
  ctx.out["baud"] = now.baud;
  ctx.out["address"] = e.address;
  ctx.out["old"] = *e.old_bytes;
  // Proves that a device answers before anything is written. The bytes read also become the old
  // value of the undo's own journal entry, so the undo can itself be undone.
  const auto present = read_bytes(port, now.id, e.address, count);
  if (!present)
    throw ToolError(kExitFailed, fmt::format("entry {}: no device answers at ID {} at {} bit/s, "
                                             "where the journal puts it",
                                             n, now.id, now.baud));
  write_recorded(at_now, port, now.id, e.address, *e.old_bytes, present, "undo", n);
  // After an undone speed change the device listens at the old speed, so the port has to follow
  // before the check can reach it.
  const bool moved = back.baud != now.baud;
  if (moved)
    port.set_baudrate(back.baud);
  // The verdict rests on this read at the device's new place, not on the result of the write. No
  // answer counts as a failure, just as wrong bytes do.
  const auto check = read_bytes(port, back.id, e.address, count);
  const bool ok = check && *check == *e.old_bytes;
  ctx.out["ok"] = ok;
  ctx.out["now"] = {{"id", back.id}, {"baud", back.baud}};
  const Register *r = ctx.map.at(e.address);
  const std::string what = r ? r->name : fmt::format("0x{:02X}", e.address);
  if (ok)
    ctx.out.line(fmt::format("entry {} undone: {} is {} again; the device answers at ID {}, {} "
                             "bit/s",
                             n, what, hex_bytes(*e.old_bytes), back.id, back.baud));
  else
    ctx.out.error(fmt::format("entry {}: wrote {} back to ID {}, but the check at ID {}, {} "
                              "bit/s failed",
                              n, hex_bytes(*e.old_bytes), now.id, back.id, back.baud));
  return ok ? kExitOk : kExitFailed;
}

} // namespace zqtool
