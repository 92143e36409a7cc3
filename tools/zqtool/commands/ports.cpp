// SPDX-License-Identifier: MIT
// zqtool ports: the serial ports present, each with what the system tells of
// it: driver, USB adapter (vendor:product, serial number), stable name, the
// adapter's latency timer and low-latency flag, and who holds it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands.h"
#include "os.h"

namespace zqtool {

namespace {

json text_or_null(const std::string &s) {
  return s.empty() ? json(nullptr) : json(s);
}

std::string or_dash(const std::string &s) {
  return s.empty() ? "-" : s;
}

} // namespace

int cmd_ports(Context &ctx) {
  const auto ports = os::list_ports();
  json list = json::array();
  std::vector<std::vector<std::string>> rows;
  for (const os::PortInfo &p : ports) {
    json e;
    e["name"] = p.name;
    e["path"] = p.path;
    e["driver"] = text_or_null(p.driver);
    e["usb_id"] = text_or_null(p.usb_id);
    e["serial_number"] = text_or_null(p.serial);
    e["interface"] = text_or_null(p.interface);
    e["by_id"] = text_or_null(p.by_id);
    e["description"] = text_or_null(p.description);
    e["latency_timer_ms"] = p.latency_ms ? json(*p.latency_ms) : json(nullptr);
    e["low_latency"] = p.low_latency ? json(*p.low_latency) : json(nullptr);
    e["held_by"] = p.holders;
    list.push_back(std::move(e));
    // The name to give --port: by serial number when that is unique to
    // the port (the adapter's interface added when it has several).
    std::string by_serial;
    if (!p.serial.empty() && !p.by_id.empty()) {
      int same = 0;
      for (const os::PortInfo &q : ports)
        same += q.serial == p.serial && !q.by_id.empty() ? 1 : 0;
      by_serial = same == 1 ? "serial:" + p.serial : "serial:" + p.serial + ":" + p.interface;
    }
    rows.push_back({p.path, or_dash(p.driver), or_dash(p.usb_id), or_dash(by_serial),
                    p.latency_ms ? fmt::format("{:g} ms", *p.latency_ms) : "-",
                    p.low_latency ? (*p.low_latency ? "on" : "off") : "-",
                    p.holders.empty() ? "-" : fmt::format("{}", fmt::join(p.holders, ", ")),
                    or_dash(p.description)});
  }
  ctx.out["ports"] = std::move(list);
  if (ports.empty()) {
    ctx.out.heading("no serial ports found");
    return kExitOk;
  }
  ctx.out.table(
      {"PORT", "DRIVER", "USB", "NAME BY SERIAL", "LATENCY", "LOW-LAT", "HELD BY", "DESCRIPTION"},
      std::move(rows));
  for (const os::PortInfo &p : ports)
    if (!p.by_id.empty())
      ctx.out.heading(fmt::format("{}: {}", p.name, p.by_id));
  return kExitOk;
}

} // namespace zqtool
