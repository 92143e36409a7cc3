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

// An unknown old value prints as "?", so a table row still shows that a write took place.
std::string bytes_text(const std::optional<std::vector<std::uint8_t>> &bytes) {
  return bytes ? hex_bytes(*bytes) : "?";
}

// Problems are reported but don't stop the caller, which goes on with the entries that were read.
void report_problems(Context &ctx, const JournalContents &c) {
  for (const auto &p : c.problems)
    ctx.out.error(fmt::format("journal {}: {}", journal_path(), p));
}

// Where a device is after an entry: its ID and line speed, if the entry's
// bytes cover them.
struct Place {
  int id;
  int baud;
};

// Starts from `before` and replaces only the fields whose register lies in the entry's byte range,
// so a write elsewhere returns `before` unchanged. With `old` set it dereferences old_bytes, so
// the caller must have checked that they exist.
Place after(const RegisterMap &map, const JournalEntry &e, Place before, bool old) {
  const auto &bytes = old ? *e.old_bytes : e.new_bytes;
  const int n = static_cast<int>(bytes.size());
  const int id_at = map.require("id").address, baud_at = map.require("baud_code").address;
  // One entry can span several registers: address 3 with two bytes covers 3 and 4, and each
  // register's byte sits at its offset from e.address.
  if (id_at >= e.address && id_at < e.address + n)
    before.id = bytes[static_cast<size_t>(id_at - e.address)];
  if (baud_at >= e.address && baud_at < e.address + n) {
    // The speed of the code, named as the common speed it is (57600, not 57143).
    const double exact = map.baud_clock / (bytes[static_cast<size_t>(baud_at - e.address)] + 1.0);
    // The rounded speed stays when no common speed is within 3 percent. With a baud_clock of
    // 2000000, code 34 gives 2000000 / 35 = 57142.9; 57600 is about 457 away, inside its margin of
    // 1728, and replaces it.
    before.baud = static_cast<int>(std::lround(exact));
    for (int b : common_bauds())
      if (std::fabs(b - exact) <= b * 0.03)
        before.baud = b;
  }
  return before;
}

} // namespace

// Builds two views of the same entries: JSON, where an unknown old value is null, and table rows
// for reading.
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
                       {"undo_of", e.undo_of}});
    // An address with no register in the map gives null, and the row shows it in hex, such as 0x40
    // for 64.
    const Register *r = ctx.map.at(e.address);
    rows.push_back({std::to_string(e.line), e.time, e.port, std::to_string(e.id),
                    r ? r->name : fmt::format("0x{:02X}", e.address),
                    bytes_text(e.old_bytes) + " -> " + hex_bytes(e.new_bytes),
                    e.command + (e.ok ? "" : " (unconfirmed)")});
  }
  ctx.out["path"] = journal_path();
  ctx.out["entries"] = entries;
  ctx.out["problems"] = c.problems;
  ctx.out.heading(fmt::format("{} write(s) in {}", rows.size(), journal_path()));
  if (!rows.empty())
    ctx.out.table({"N", "TIME", "PORT", "ID", "REGISTER", "OLD -> NEW", "BY"}, rows);
  // An empty journal or reported problems still count as success.
  return kExitOk;
}

// Replays the journal to find where the device answers now, writes the old bytes there, then reads
// them back where the device should be afterwards.
int cmd_undo(Context &ctx, const std::string &n_text) {
  const JournalContents c = journal_read();
  report_problems(ctx, c);
  if (c.entries.empty())
    throw ToolError(kExitFailed, fmt::format("the journal {} has no writes", journal_path()));
  // Without an argument the last entry is taken, which relies on the empty check above. The upper
  // limit of 1 << 30 keeps the cast to int in range.
  const int n = n_text.empty() ? c.entries.back().line
                               : static_cast<int>(number_arg(n_text, 1, 1 << 30, "entry"));
  const auto it = std::find_if(c.entries.begin(), c.entries.end(),
                               [n](const JournalEntry &e) { return e.line == n; });
  if (it == c.entries.end())
    throw ToolError(kExitUsage, fmt::format("no entry {} in the journal (zqtool journal)", n));
  const JournalEntry &e = *it;
  // Must come before the call of after() with `old` set, which dereferences old_bytes.
  if (!e.old_bytes || e.id > kMaxDeviceId)
    throw ToolError(kExitFailed,
                    fmt::format("entry {}: the old value was not known; nothing to write back", n));
  if (e.port != ctx.settings.port)
    ctx.out.error(
        fmt::format("note: entry {} was made on {}; writing on {}", n, e.port, ctx.settings.port));
  // Where the device is now: after this write, and after every later write
  // to it that moved it (a new ID, a new speed).
  Place now = after(ctx.map, e, {e.id, e.baud}, false);
  // Matching against the updated `now` follows a chain in journal order: if this entry moved ID 1
  // to 7 and a later one moved 7 to 9, the search ends at 9. Later writes to ID 1 are passed over.
  for (auto later = std::next(it); later != c.entries.end(); ++later)
    if (later->id == now.id && later->port == e.port && later->baud == now.baud)
      now = after(ctx.map, *later, now, false);
  // Differs from `now` only if this entry covered the ID or speed register.
  const Place back = after(ctx.map, e, now, true);

  // A copy, so the port opens at the device's present speed while ctx.settings keeps its own.
  Settings at_now = ctx.settings;
  at_now.baud = now.baud;
  zq::Port port = open_port(at_now);
  const int count = static_cast<int>(e.old_bytes->size());
  ctx.out["entry"] = n;
  ctx.out["id"] = now.id;
  ctx.out["baud"] = now.baud;
  ctx.out["address"] = e.address;
  ctx.out["old"] = *e.old_bytes;
  // Shows that the device answers before anything is written, and supplies the bytes about to be
  // overwritten.
  const auto present = read_bytes(port, now.id, e.address, count);
  if (!present)
    throw ToolError(kExitFailed, fmt::format("entry {}: no device answers at ID {} at {} bit/s, "
                                             "where the journal puts it",
                                             n, now.id, now.baud));
  write_recorded(ctx.settings, port, now.id, e.address, *e.old_bytes, present, "undo", n);
  const bool moved = back.baud != now.baud;
  // The restored speed applies once the write is done, so the port must follow before the check
  // can be read.
  if (moved)
    port.set_baudrate(back.baud);
  const auto check = read_bytes(port, back.id, e.address, count);
  // No answer counts as a failure, just like differing bytes.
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
