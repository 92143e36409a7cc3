// SPDX-License-Identifier: MIT
// The commands that read registers: read, dump and sync-read.
#include "commands.h"

#include <algorithm>

#include <fmt/format.h>

namespace zqtool {

// Reads registers from one device (a range, or its whole table) or one range from several devices,
// and reports the result both as JSON fields and as text. A register name may sit elsewhere in
// another model's map, so a single-device read checks the text against all known maps before the
// port is opened and resolves it again once the device's own map is chosen. The dump finds that
// map from the first bytes it reads, while the group read uses the context's map for every ID.
// Usage errors are thrown; failed reads are reported and give the failure exit status.
void device_target_checked(Context &ctx, const std::string &text) {
  if (parse_number(text, 0, 255) || ctx.maps.any_has(text))
    return;
  target_arg(ctx, text); // the message of a name no map has
  throw ToolError(kExitUsage,
                  fmt::format("\"{}\" is neither a register of a known model's map nor an "
                              "address 0..255 (see: zqtool dump --help for the names)",
                              text));
}

// A name is tried before a number. A number with no register at its address is still a valid
// target, so users of the result must test `reg` for null.
Target device_target(const DeviceMap &map, int id, const std::string &text) {
  if (const Register *r = map.map->find(text))
    return {r->address, r};
  // Reached with a name when another model's map has it but this device's does not; the earlier
  // check lets such a name through.
  const auto v = parse_number(text, 0, 255);
  if (!v)
    throw ToolError(kExitUsage,
                    fmt::format("ID {} ({}) has no register named {}", id, map.describe(), text));
  const int address = static_cast<int>(*v);
  return {address, map.map->at(address)};
}

int cmd_read(Context &ctx, const std::string &id_text, const std::string &addr_text,
             const std::string &count_text) {
  const int id = id_arg(id_text);
  device_target_checked(ctx, addr_text);
  const auto count_of = [&](const Target &t) {
    const int count = count_text.empty()
                          ? (t.reg ? t.reg->size : 1)
                          : static_cast<int>(number_arg(count_text, 1, kMaxRead, "count"));
    // The end is exclusive: address 254 with 2 bytes gives 256 and passes, 255 with 2 bytes gives
    // 257 and is refused.
    if (t.address + count > 256)
      throw ToolError(kExitUsage, fmt::format("0x{:02X} + {} bytes runs past the end of the table",
                                              t.address, count));
    return count;
  };
  // What every map reads alike needs no model; else the device's map.
  std::optional<int> alike;
  // A name found only in some model's map skips this block, as its address is not known until the
  // device's map is. For the rest, a bad count is refused here, before the port is opened.
  if (ctx.map.find(addr_text) || parse_number(addr_text, 0, 255)) {
    const Target t = target_arg(ctx, addr_text);
    const int count = count_of(t);
    if (ctx.maps.same_everywhere(t.address, count))
      alike = count;
  }
  zq::Port port = open_port(ctx.settings);
  const DeviceMap dm =
      alike ? ctx.maps.for_model(std::nullopt) : ctx.maps.of(port, ctx.settings.port, id);
  const RegisterMap &map = *dm.map;
  // Resolved anew, and the count with it, because the device's map may give the name another
  // address or size than the common one did.
  const Target t = device_target(dm, id, addr_text);
  const int count = count_of(t);
  std::vector<std::uint8_t> bytes(static_cast<size_t>(count));
  const auto r =
      port.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(t.address), bytes);
  const bool ok = r.ok();
  const std::uint16_t status = r.status().bits;
  // Filled in before the result is looked at, so a failed read also reports what was asked and its
  // status.
  ctx.out["id"] = id;
  ctx.out["address"] = t.address;
  ctx.out["count"] = count;
  ctx.out["ok"] = ok;
  ctx.out["status"] = status_json(status, map);
  dm.to_json(ctx.out.doc);
  if (!ok) {
    ctx.out.error(fmt::format("ID {}: read of {} byte(s) at 0x{:02X} failed: {}", id, count,
                              t.address, status_text(status, map)));
    ctx.out.note_port_in_use(ctx.settings, status);
    return kExitFailed;
  }
  if (const std::string note = dm.note(); !note.empty())
    ctx.out.heading(fmt::format("ID {}: {}", id, note));
  const auto rows = decode(map, t.address, bytes);
  ctx.out["bytes"] = bytes;
  ctx.out["registers"] = decoded_json(rows);
  ctx.out.decoded(rows);
  return kExitOk;
}

int cmd_dump(Context &ctx, const std::string &id_text) {
  const int id = id_arg(id_text);
  if (ctx.map.table_end() == 0)
    throw ToolError(kExitUsage, "the register map has no registers");
  zq::Port port = open_port(ctx.settings);
  std::vector<std::uint8_t> bytes;
  std::uint16_t status = 0;
  // Reads the table on to `end`, in pieces one reply carries.
  const auto read_to = [&](int end, const RegisterMap &map) {
    // Starting at the bytes already held lets a second call carry on: with 64 read and an end of
    // 80 it asks from 64 on, and with an end of 60 it reads nothing.
    for (int at = static_cast<int>(bytes.size()); at < end; at += kMaxRead) {
      const int n = std::min(kMaxRead, end - at);
      // The buffer grows before the span is taken, since growing may move the storage and leave an
      // older span dangling.
      bytes.resize(static_cast<size_t>(at + n));
      const auto r = port.read_block(
          static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(at),
          std::span(bytes).subspan(static_cast<size_t>(at), static_cast<size_t>(n)));
      status = r.status().bits;
      if (!r) {
        ctx.out["id"] = id;
        ctx.out["ok"] = false;
        ctx.out["status"] = status_json(status, map);
        ctx.out.error(fmt::format("ID {}: read of 0x{:02X}..0x{:02X} failed: {}", id, at,
                                  at + n - 1, status_text(status, map)));
        ctx.out.note_port_in_use(ctx.settings, status);
        return false;
      }
    }
    return true;
  };
  // The table as far as the common layout (or --map) goes first: its first
  // two bytes are the model number, which chooses the device's map; then on
  // to where that map ends.
  if (!read_to(ctx.map.table_end(), ctx.map))
    return kExitFailed;
  // Low byte first: 0x2C then 0x01 make 0x012C, or 300. This has to come before the map is looked
  // up below, and is skipped when the user chose the map.
  if (!ctx.maps.given() && bytes.size() >= 2)
    ctx.maps.learn(ctx.settings.port, id, bytes[0] | bytes[1] << 8);
  const DeviceMap &dm = ctx.maps.of(port, ctx.settings.port, id);
  const RegisterMap &map = *dm.map;
  if (!read_to(map.table_end(), map))
    return kExitFailed;
  // Cuts off the tail when the device's map ends before the common layout, so that no bytes past
  // its end are decoded.
  bytes.resize(static_cast<size_t>(map.table_end()));
  auto rows = decode(map, 0, bytes);
  // Rows for addresses that belong to no register are dropped; a dump lists named registers only.
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Decoded &d) { return !d.reg; }),
             rows.end());
  ctx.out["id"] = id;
  ctx.out["baud"] = port.baudrate();
  dm.to_json(ctx.out.doc);
  ctx.out["ok"] = true;
  ctx.out["status"] = status_json(status, map);
  ctx.out["registers"] = decoded_json(rows);
  ctx.out.heading(fmt::format("ID {} on {} at {} bit/s, register map: {}", id, ctx.settings.port,
                              port.baudrate(), dm.describe()));
  ctx.out.decoded(rows);
  return kExitOk;
}

int cmd_sync_read(Context &ctx, const std::string &addr_text, const std::string &len_text,
                  const std::vector<std::string> &id_args) {
  const Target t = target_arg(ctx, addr_text);
  const int len = static_cast<int>(number_arg(len_text, 1, kMaxRead, "length"));
  if (t.address + len > 256)
    throw ToolError(kExitUsage, "the range runs past the end of the table");
  // All IDs are parsed before the port is opened, so a bad one stops the command with nothing
  // sent. Their order matters: the group's results are read back by the same index.
  std::vector<int> ids;
  for (const auto &a : id_args)
    ids.push_back(id_arg(a));
  auto group = make_group_read(zq::GroupMode::each, ids, t.address, len);
  zq::Port port = open_port(ctx.settings);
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
    if (dev_ok) {
      d["bytes"] = bytes;
      // Up to 4 bytes are shown as one number, low byte first: 0x10 0x02 is 0x0210, or 528. Longer
      // data appears as hex in the table and as plain bytes in the JSON.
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
  // The register's name heads the column only when the length is exactly its size; otherwise the
  // value covers part of it or runs into its neighbours.
  ctx.out.table({"ID", "STATUS", t.reg && t.reg->size == len ? t.reg->name : "VALUE"}, rows);
  return ok ? kExitOk : kExitFailed;
}

} // namespace zqtool
