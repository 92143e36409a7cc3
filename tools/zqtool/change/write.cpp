// SPDX-License-Identifier: MIT
// The commands that write registers: write (to one device or by broadcast),
// sync-write and reset; writes of persistent registers journalled ahead.
#include "commands.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "journal.h"
#include "os.h"

namespace zqtool {

// Turns command-line text into register writes, sends them on the opened port, and reports each
// result as JSON fields and as a line of text. Arguments are checked before the first byte is
// written. A write that touches a persistent register is planned with its old bytes, journalled as
// an intent, sent, and closed with an outcome; that order lets recovery find a change that was cut
// short. A broadcast of such registers leaves the single-device path, since no device replies to
// it and the effect has to be read back where that is possible. Writes elsewhere go straight to
// the port.
int cmd_reset(Context &ctx, const std::string &id_text) {
  const int id = id_arg(id_text);
  zq::Port port = open_port(ctx.settings);
  ctx.out["id"] = id;
  if (!confirm(ctx.settings,
               fmt::format("Reset device {} on {}: every register but the ID back to its default?",
                           id, ctx.settings.port))) {
    // Declining ends the command before a register is read or the journal gets an entry, so a
    // refused reset leaves nothing to recover.
    return ctx.out.declined();
  }
  // The persistent registers a reset puts back (all but the ID), journalled.
  const int first = ctx.map.require("id").address + 1;
  // What the reset leaves is known only after it: the outcome carries it.
  const auto before = read_old_bytes(port, id, first, kPersistentEnd - first);
  // The intent must be on file before port.reset: a run killed between the two then leaves the old
  // bytes, if they could be read, for recover to write back.
  JournalChange change(ctx.settings, port.baudrate(), "reset", {{id, first, before, {}}});
  const auto r = port.reset(static_cast<std::uint8_t>(id));
  const auto after = read_bytes(port, id, first, kPersistentEnd - first);
  // Flag and bytes belong to the one planned write, by position. When the read after the reset
  // fails, an empty vector stands in for the bytes, so the change is still closed.
  change.finish(r.ok() ? "done" : "failed", {r.ok()},
                {after.value_or(std::vector<std::uint8_t>{})});
  const bool ok = r.ok();
  const std::uint16_t status = r.status().bits;
  ctx.out["ok"] = ok;
  ctx.out["status"] = status_json(status, ctx.map);
  ctx.out.line(fmt::format("ID {}: reset {}", id,
                           ok ? (status ? "(" + status_text(status, ctx.map) + ")" : "done")
                              : "failed: " + status_text(status, ctx.map)));
  return ok ? kExitOk : kExitFailed;
}

namespace {

std::string where_text(const Target &t) {
  return t.reg ? fmt::format("{} (0x{:02X})", t.reg->name, t.address)
               : fmt::format("0x{:02X}", t.address);
}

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
  // Overlap of two half-open ranges: a write of 2 bytes at address 3 spans 3 and 4, so it covers a
  // one-byte register at 4 but not one at 5. A block that merely runs across the ID or the speed
  // therefore counts as moving the devices, even when it starts at another register.
  const auto covers = [&](const char *name) {
    const Register &r = ctx.map.require(name);
    return r.address < t.address + count && t.address < r.end();
  };
  const bool moves = covers("id") || covers("baud_code");
  if (moves) {
    const std::string why = covers("id") ? "would give every device on the bus the same ID"
                                         : "would move every device at once (zqtool set-baud --all "
                                           "checks each and takes them back on a failure)";
    if (!ctx.settings.force)
      throw ToolError(kExitUsage, fmt::format("a broadcast write of {} {} (--force to write it "
                                              "anyway, confirmed on a terminal)",
                                              where_text(t), why));
    if (!os::stdin_is_terminal())
      throw ToolError(kExitUsage, fmt::format("a broadcast write of {} is confirmed on a terminal "
                                              "only",
                                              where_text(t)));
  }
  // Each ID is kept once, whatever the scan repeats, so the plan, the read-back and the count
  // below have one place per ID.
  std::vector<int> ids;
  for (const auto &e : port.scan_entries())
    if (std::find(ids.begin(), ids.end(), e.id) == ids.end())
      ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  if (ids.empty())
    throw ToolError(kExitFailed, fmt::format("no device answered a scan ({}); nothing written",
                                             no_answer_hint(ctx.settings)));
  // The question comes after the scan because it names the devices found, and before the plan, so
  // declining leaves no journal entry.
  if (moves && !confirm(ctx.settings, fmt::format("Write {} to {} of all {} device(s) on {} ({})?",
                                                  what, where_text(t), ids.size(),
                                                  ctx.settings.port, fmt::join(ids, ", "))))
    return ctx.out.declined();
  std::vector<PlannedWrite> plan;
  // An old value that cannot be read does not stop the broadcast: the write is planned without
  // one, and recover then leaves that device as it is.
  for (int id : ids)
    plan.push_back({id, t.address, read_old_bytes(port, id, t.address, count), bytes});
  JournalChange change(ctx.settings, port.baudrate(), "write", plan);
  const auto r = port.write_block(BROADCAST_ID, static_cast<std::uint16_t>(t.address), bytes);
  // Each device read back where it is now (not where the ID or the speed
  // went: that is checked by finding them).
  std::vector<bool> confirmed;
  json devices = json::array();
  int changed = 0;
  for (int id : ids) {
    // After a write of the ID or the speed a device may no longer answer at `id`, so none is
    // asked. The empty optional does not equal `bytes`, which leaves these devices unconfirmed and
    // `changed` at 0; that is why the overall result below accepts `moves` in place of the count.
    const auto now = moves ? std::nullopt : read_bytes(port, id, t.address, count);
    confirmed.push_back(now == bytes);
    changed += now == bytes ? 1 : 0;
    devices.push_back({{"id", id}, {"ok", now == bytes}});
  }
  // The outcome tells whether the broadcast was sent; what each device read back is in the flags,
  // in the plan's order. It comes before the returns below, so a failed send is closed too. With 4
  // of 5 devices confirmed the journal says "done", yet the command ends with kExitFailed.
  change.finish(r.ok() ? "done" : "failed", confirmed);
  ctx.out["id"] = BROADCAST_ID;
  ctx.out["address"] = t.address;
  ctx.out["bytes"] = bytes;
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
  if (changed != static_cast<int>(ids.size())) {
    ctx.out.error("a device found by the scan did not read back the value written");
    return kExitFailed;
  }
  return kExitOk;
}

} // namespace

// The map has to be chosen before the values are turned into bytes, because the register's size
// decides the width and its limits decide the range. Only then come the size checks, and after
// them the way the bytes are sent.
int cmd_write(Context &ctx, const std::string &id_text, const std::string &addr_text,
              const std::vector<std::string> &values, Width width) {
  const int id = id_arg(id_text, BROADCAST_ID);
  device_target_checked(ctx, addr_text);
  // The device's own map, unless every map has the bytes written alike; a
  // broadcast reaches every model: the names are the common layout's (or
  // those of --map).
  bool alike = id == BROADCAST_ID;
  if (!alike && (ctx.map.find(addr_text) || parse_number(addr_text, 0, 255))) {
    const Target first = target_arg(ctx, addr_text);
    // The width is not settled yet, so the range compared is the widest the values could fill, two
    // bytes each: three values at 0x30 make 6 bytes. The cap of 256 - address keeps it inside the
    // table; at 0xFF one byte is left.
    const int most = std::max(first.reg ? first.reg->size : 1, static_cast<int>(values.size()) * 2);
    alike = ctx.maps.same_everywhere(first.address, std::min(most, 256 - first.address));
  }
  zq::Port port = open_port(ctx.settings);
  const DeviceMap dm =
      alike ? ctx.maps.for_model(std::nullopt) : ctx.maps.of(port, ctx.settings.port, id);
  const Target t = device_target(dm, id, addr_text);
  if (width == Width::Auto)
    width = (t.reg && values.size() == 1) ? (t.reg->size == 2 ? Width::Word : Width::Byte)
                                          : Width::Block;
  if (width == Width::Byte && values.size() > 1)
    width = Width::Block;
  std::vector<std::uint8_t> bytes;
  for (const auto &v : values) {
    if (width == Width::Word) {
      // Low byte first: 700 is 0x02BC and goes out as BC 02.
      const auto w = static_cast<std::uint16_t>(number_arg(v, 0, 0xFFFF, "word value"));
      bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(w >> 8));
    } else {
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
    // Joins the bytes in the order they were split: 0xBC | 0x02 << 8 is 700 again. The map's
    // limits describe one whole register, so several values, or a width other than the register's
    // own, are not compared with them.
    const int v = count == 2 ? bytes[0] | bytes[1] << 8 : bytes[0];
    if (v < t.reg->minimum || v > t.reg->maximum)
      throw ToolError(kExitUsage, fmt::format("{} takes {}..{}, not {}", t.reg->name,
                                              t.reg->minimum, t.reg->maximum, v));
  }
  if (count > kMaxWrite)
    throw ToolError(kExitUsage, fmt::format("{} bytes is more than one write can carry ({})", count,
                                            kMaxWrite));
  if (t.address + count > 256)
    throw ToolError(kExitUsage, fmt::format("0x{:02X} + {} bytes runs past the end of the table",
                                            t.address, count));
  // Comes after the size checks, which write_broadcast does not repeat. A broadcast of other
  // registers goes on below like a write to one device, with no scan and no read-back.
  if (id == BROADCAST_ID && is_persistent(t.address, count))
    return write_broadcast(ctx, port, t, bytes, what_text(values));
  // Persistence is tested first below, since the direct port calls do not journal. After that the
  // byte count matters more than the width: a block of one byte goes by write_byte, two bytes go
  // by write_word only if they came as a word, and two words, being 4 bytes, go by write_block.
  const auto dev = static_cast<std::uint8_t>(id);
  const auto addr = static_cast<std::uint16_t>(t.address);
  // A persistent register: what was there goes to the journal with the write.
  const zq::Result<void> r =
      is_persistent(t.address, count)
          ? write_recorded(ctx.settings, port, id, t.address, bytes,
                           read_old_bytes(port, id, t.address, count), "write")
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
  ctx.out["status"] = status_json(status, *dm.map);
  dm.to_json(ctx.out.doc);
  const std::string where = where_text(t);
  const std::string what = what_text(values);
  if (!ok) {
    ctx.out.error(fmt::format("ID {}: write of {} to {} failed: {}", id, what, where,
                              status_text(status, ctx.map)));
    ctx.out.note_port_in_use(ctx.settings, status);
    return kExitFailed;
  }
  ctx.out.heading(fmt::format("ID {}: {} <- {}{}", id, where, what,
                              id == BROADCAST_ID ? " (broadcast, no reply)"
                              : status           ? " (" + status_text(status, ctx.map) + ")"
                                                 : ""));
  return kExitOk;
}

// Works in two passes: all pairs are parsed and packed first, and the port is opened only when
// everything fits, so bad input ends the command before the bus is touched. `devices` serves both
// as the report and as the source of IDs and bytes for the journal's plan.
int cmd_sync_write(Context &ctx, const std::string &addr_text, const std::string &len_text,
                   const std::vector<std::string> &pairs) {
  const Target t = target_arg(ctx, addr_text);
  const int len = static_cast<int>(number_arg(len_text, 1, kMaxSyncBlock - 3, "length"));
  zq::GroupWrite group(static_cast<std::uint8_t>(t.address), static_cast<std::uint8_t>(len));
  bool fits = true; // every device's bytes went into the one packet
  json devices = json::array();
  for (const std::string &pair : pairs) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos)
      throw ToolError(kExitUsage, fmt::format("\"{}\" is not ID=VALUE", pair));
    const int id = id_arg(pair.substr(0, eq));
    const std::string value = pair.substr(eq + 1);
    std::vector<std::uint8_t> bytes;
    if (value.find(':') != std::string::npos) {
      // Bytes one by one: 1:2:0x30
      for (size_t s = 0;;) {
        // For 1:2:0x30, s = 0 finds the colon at 1 and takes "1", s = 2 takes "2", and s = 4 finds
        // no colon, takes the rest and ends the loop with bytes 01 02 30.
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
      if (len > 4)
        throw ToolError(kExitUsage, fmt::format("ID {}: give {} bytes as B:B:...", id, len));
      // The largest value that len bytes hold: 65535 for 2, 4294967295 for 4. It is worked out in
      // long long because a shift by 32 does not fit a 32-bit type.
      const long long max = (1LL << (8 * len)) - 1;
      auto v = static_cast<std::uint32_t>(number_arg(value, 0, max, "value"));
      for (int i = 0; i < len; ++i, v >>= 8)
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    // Once a device does not fit, add is no longer called, but the loop goes on, so a malformed
    // pair further along is reported before the packet's size is.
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
  if (is_persistent(t.address, len))
    for (const auto &d : devices)
      olds.push_back(read_old_bytes(port, d["id"].get<int>(), t.address, len));
  std::optional<JournalChange> change;
  if (!olds.empty()) {
    std::vector<PlannedWrite> plan;
    // olds was filled by walking devices, so index i is the same device in both, and the flags
    // given to finish follow this order too.
    for (size_t i = 0; i < olds.size(); ++i)
      plan.push_back({devices[i]["id"].get<int>(), t.address, olds[i],
                      devices[i]["bytes"].get<std::vector<std::uint8_t>>()});
    change.emplace(ctx.settings, port.baudrate(), "sync-write", plan);
  }
  const auto sent = group.send(port);
  if (change) // no replies: unconfirmed
    change->finish(sent.ok() ? "done" : "failed", std::vector<bool>(olds.size(), false));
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

} // namespace zqtool
