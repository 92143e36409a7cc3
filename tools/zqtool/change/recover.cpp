// SPDX-License-Identifier: MIT
// zqtool recover: the changes the journal lists as unfinished (an intent
// without an outcome: zqtool killed mid-change) taken back, device by
// device, each checked where it then answers.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "commands.h"
#include "journal.h"

namespace zqtool {

namespace {

struct Back {
  bool ok = false;
  std::string state;
};

// One device of an unfinished change: found where the change would have
// put it (answering there with the new bytes) or where it was, and given
// its old bytes back.
Back take_back(const Context &ctx, zq::Port &port, const JournalEntry &e) {
  if (!e.old_bytes)
    return {true, "its old value was not known: left as it is"};
  const int count = static_cast<int>(e.old_bytes->size());
  const Place before{e.id, e.baud};
  const Place after = place_after(ctx.map, e, before, false);
  std::vector<Place> places{after};
  if (!(after == before))
    places.push_back(before);
  for (const Place &at : places) {
    if (!port.set_baudrate(at.baud))
      continue;
    // Asked twice: a reply the killed run left on the line may spoil the
    // first.
    auto present = read_bytes(port, at.id, e.address, count);
    if (!present)
      present = read_bytes(port, at.id, e.address, count);
    // Where the change went, only the device that took it counts.
    if (!present || (!(at == before) && *present != e.new_bytes))
      continue;
    if (at == before && *present == *e.old_bytes)
      return {true, fmt::format("at ID {}, {} bit/s, unchanged", before.id, before.baud)};
    port.write_block(static_cast<std::uint8_t>(at.id), static_cast<std::uint16_t>(e.address),
                     *e.old_bytes);
    port.set_baudrate(before.baud);
    const auto check = read_bytes(port, before.id, e.address, count);
    if (check && *check == *e.old_bytes)
      return {true, fmt::format("found at ID {}, {} bit/s: taken back to ID {}, {} bit/s, {}",
                                at.id, at.baud, before.id, before.baud, hex_bytes(*check))};
    return {false, fmt::format("found at ID {}, {} bit/s; the old bytes written back did not "
                               "read back at ID {}, {} bit/s",
                               at.id, at.baud, before.id, before.baud)};
  }
  std::vector<std::string> where;
  for (const Place &p : places)
    where.push_back(fmt::format("ID {} at {} bit/s", p.id, p.baud));
  return {false, fmt::format("not found ({}): zqtool scan --sweep finds it; connect it and run "
                             "zqtool recover again",
                             fmt::join(where, ", nor "))};
}

} // namespace

int recover_unfinished(Context &ctx, const JournalContents &c, const std::string &only) {
  // The unfinished changes, in the journal's order, each with its writes.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const JournalEntry *>> changes;
  for (const JournalEntry &e : c.entries)
    if (!e.finished && (only.empty() || e.change == only)) {
      if (changes.count(e.change) == 0)
        order.push_back(e.change);
      changes[e.change].push_back(&e);
    }
  json out = json::array();
  std::vector<std::vector<std::string>> rows;
  bool all_ok = true;
  for (const std::string &change : order) {
    const auto &writes = changes[change];
    Settings at = ctx.settings;
    if (at.port.empty())
      at.port = writes.front()->port;
    at.baud = writes.front()->baud;
    zq::Port port = open_port(at);
    bool ok = true;
    json devices = json::array();
    for (const JournalEntry *e : writes) {
      const Back b = take_back(ctx, port, *e);
      ok = ok && b.ok;
      devices.push_back({{"n", e->line}, {"id", e->id}, {"ok", b.ok}, {"state", b.state}});
      rows.push_back({std::to_string(e->line), e->command, std::to_string(e->id), b.state});
    }
    // A device not found leaves the change unfinished, for the next run.
    if (ok)
      journal_outcome(change, "recovered", std::vector<bool>(writes.size(), false));
    all_ok = all_ok && ok;
    out.push_back({{"change", change},
                   {"command", writes.front()->command},
                   {"port", at.port},
                   {"ok", ok},
                   {"devices", devices}});
  }
  ctx.out["changes"] = out;
  ctx.out["ok"] = all_ok;
  ctx.out.heading(fmt::format("{} unfinished change(s) in {}", order.size(), journal_path()));
  if (!rows.empty())
    ctx.out.table({"N", "BY", "ID", "RESULT"}, rows);
  if (!all_ok)
    ctx.out.error("a device was not found: its change stays unfinished in the journal");
  return all_ok ? kExitOk : kExitFailed;
}

int cmd_recover(Context &ctx) {
  const JournalContents c = journal_read();
  for (const auto &p : c.problems)
    ctx.out.error(fmt::format("journal {}: {}", journal_path(), p));
  return recover_unfinished(ctx, c, "");
}

} // namespace zqtool
