// SPDX-License-Identifier: MIT
// zqtool doctor: checks a bus and gives a verdict per device and for the
// line, with what to do about each finding.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "alarms.h"
#include "commands.h"
#include "os.h"
#include "probe.h"

namespace zqtool {

namespace {

// Checks who answers on a bus and in what state, and gathers findings of rising severity into
// verdicts. cmd_doctor scans the port, runs check_device on each ID found and keeps that device's
// Verdict, then builds one more Verdict for the line from other speeds, adapter latency and
// network round trip. The worst level of them all becomes the overall verdict and decides the exit
// code. The order of the levels matters, because verdicts are merged with std::max. A speed sweep
// switches the port, so the speed is put back before the line is measured.
enum class Level { ok, warn, fail };

const char *level_name(Level l) {
  return l == Level::ok ? "ok" : l == Level::warn ? "warn" : "fail";
}

struct Finding {
  Level level;
  std::string text;
};

struct Verdict {
  std::vector<Finding> findings;
  json faults = json::array(); // the faults present now (alarms.h)
  void add(Level l, std::string text) { findings.push_back({l, std::move(text)}); }
  Level level() const {
    Level worst = Level::ok;
    for (const Finding &f : findings)
      worst = std::max(worst, f.level);
    return worst;
  }
  json to_json() const {
    json list = json::array();
    for (const Finding &f : findings)
      list.push_back({{"level", level_name(f.level)}, {"text", f.text}});
    return {{"verdict", level_name(level())}, {"findings", list}, {"faults", faults}};
  }
};

// A mapped register's value out of a block read from address 0.
std::optional<std::uint32_t> value_of(const RegisterMap &map,
                                      const std::vector<std::uint8_t> &table, const char *name) {
  // No value when the map lacks the name or the register reaches past the bytes read, so a check
  // that depends on it is skipped rather than fed a wrong number. A register that ends exactly at
  // the table's size is still read.
  const Register *r = map.find(name);
  if (r == nullptr || r->end() > static_cast<int>(table.size()))
    return std::nullopt;
  return little_endian(table.data() + r->address, r->size);
}

// The faults of an answer with error bits `bits` and the registers from
// address 0 in `table` (empty: not read): each bit, and each limit of the
// map that the present value is past.
json present_faults(const RegisterMap &map, std::uint8_t bits,
                    const std::vector<std::uint8_t> &table) {
  json faults = json::array();
  for (unsigned k = 0; k < 8; ++k)
    if ((bits >> k & 1u) != 0)
      faults.push_back(fault_json(Fault{error_bit_label(map, k), 1 << k, nullptr, 0, 0}));
  LimitWatch limits(map);
  for (const LimitWatch::Change &c : limits.hear(0, table))
    faults.push_back(fault_json(c.fault));
  return faults;
}

Verdict check_device(const Context &ctx, const zq::Port &port, int id, bool duplicate) {
  Verdict v;
  if (duplicate) {
    v.add(Level::fail, duplicate_text(id) + ": disconnect all but one and give the others new "
                                            "IDs (zqtool assign)");
    return v;
  }
  const int end = std::min(ctx.map.table_end(), kMaxRead);
  std::vector<std::uint8_t> table(static_cast<size_t>(end));
  const auto r = port.read_block(static_cast<std::uint8_t>(id), 0, table);
  // An answer's error bits are faults present now, also when they failed
  // the read (bits of 0x58); a reply that did not come, or came broken or
  // from another ID, tells none.
  const zq::Status st = r.status();
  if (r || (st.device_error() != 0 && !st.timeout() && !st.checksum() && !st.length() &&
            !st.id_mismatch()))
    v.faults = present_faults(ctx.map, st.device_error(), r ? table : std::vector<std::uint8_t>{});
  if (!r) {
    v.add(Level::fail, "its registers cannot be read: " + status_text(r.status().bits, ctx.map));
    return v;
  }
  if (const auto bits = r.status().device_error())
    v.add(Level::fail, "error bits set: " + status_text(bits, ctx.map));
  if (const auto delay = value_of(ctx.map, table, "return_delay"); delay && *delay > 0)
    v.add(Level::warn, fmt::format("return delay {} us: every reply waits that long; 0 is the "
                                   "fastest (zqtool write {} return_delay 0)",
                                   *delay * 2, id));
  if (const auto level = value_of(ctx.map, table, "status_return_level"); level && *level < 2)
    v.add(Level::warn, fmt::format("status return level {}: {} are not answered, so they cannot be "
                                   "confirmed (2 answers all; 0 and 1 save a reply per write)",
                                   *level, *level == 0 ? "reads and writes" : "writes"));
  const auto volts = value_of(ctx.map, table, "present_voltage");
  const auto lo = value_of(ctx.map, table, "lowest_voltage");
  const auto hi = value_of(ctx.map, table, "highest_voltage");
  if (volts && lo && hi) {
    const std::string at = fmt::format("voltage {:.1f} V", *volts / 10.0);
    if (*volts < *lo || *volts > *hi)
      v.add(Level::fail, fmt::format("{} outside the device's limits {:.1f}..{:.1f} V", at,
                                     *lo / 10.0, *hi / 10.0));
    else if (*volts - *lo < 5 || *hi - *volts < 5)
      v.add(Level::warn, fmt::format("{} within 0.5 V of the device's limits {:.1f}..{:.1f} V", at,
                                     *lo / 10.0, *hi / 10.0));
  }
  const auto temp = value_of(ctx.map, table, "present_temperature");
  const auto limit = value_of(ctx.map, table, "temperature_limit");
  if (temp && limit) {
    if (*temp >= *limit)
      v.add(Level::fail,
            fmt::format("temperature {} deg C at or above its limit {}", *temp, *limit));
    else if (*limit - *temp <= 10)
      v.add(Level::warn,
            fmt::format("temperature {} deg C within 10 of its limit {}", *temp, *limit));
  }
  return v;
}

// A network line's round trip, measured here (the library's own figure is
// not readable through its functions): the median of pings to a device
// that answers (`ping_ms`), less their time on the wire at the line's
// speed (12 bytes, `wire_ms`). Includes the device's answering time, small
// beside a network's.
struct LinkTrip {
  // Negative means no ping was answered; the caller then reports no round trip.
  double ping_ms = -1;
  double wire_ms = 0;
  // Never below 0, even if the ping measured is shorter than its computed wire time.
  double round_trip_ms() const { return std::max(ping_ms - wire_ms, 0.0); }
};

LinkTrip link_round_trip(const zq::Port &port, std::uint8_t id, int baud) {
  // An odd number, so that with all pings answered the median is a real middle value, index 10 of
  // 21. Unanswered pings are left out and do not add their waiting time.
  constexpr int kPings = 21;
  std::vector<double> ms;
  for (int i = 0; i < kPings && !os::interrupted(); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (port.ping(id))
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  LinkTrip t;
  // Ten bits a byte: 12 bytes take 0.12 ms at 1000000 bit/s and about 2.08 ms at 57600. The lower
  // bound of 1 rules out a division by zero.
  t.wire_ms = 12 * 10000.0 / std::max(baud, 1);
  if (!ms.empty()) {
    // Puts just the middle element in its place, which is all a median needs, without a full sort.
    std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2), ms.end());
    t.ping_ms = ms[ms.size() / 2];
  }
  return t;
}

bool network_line(const std::string &name) {
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  return name.rfind("rfc2217://", 0) == 0 || name.rfind("tcp://", 0) == 0;
}

} // namespace

int cmd_doctor(Context &ctx, bool sweep) {
  zq::Port port = open_port(ctx.settings);
  os::catch_interrupts();
  const int baud = port.baudrate();
  // Who answers, and who answers twice.
  std::vector<int> ids, twice;
  // An ID seen again in the same scan has more than one device behind it. It goes into `twice`
  // once, however often it repeats.
  for (const auto &e : port.scan_entries()) {
    if (std::find(ids.begin(), ids.end(), e.id) == ids.end())
      ids.push_back(e.id);
    else if (std::find(twice.begin(), twice.end(), e.id) == twice.end())
      twice.push_back(e.id);
  }
  std::sort(ids.begin(), ids.end());
  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  Level worst = Level::ok;
  for (int id : ids) {
    if (os::interrupted())
      break;
    // The probe is a second look for devices the scan did not show twice; it is skipped when the
    // scan has already settled the matter.
    const bool dup = std::find(twice.begin(), twice.end(), id) != twice.end() ||
                     probe(port, static_cast<std::uint8_t>(id)).duplicate;
    const Verdict v = check_device(ctx, port, id, dup);
    worst = std::max(worst, v.level());
    json d = v.to_json();
    d["id"] = id;
    devices.push_back(d);
    std::string text;
    for (const Finding &f : v.findings)
      text += fmt::format("{}{}: {}", text.empty() ? "" : "; ", level_name(f.level), f.text);
    rows.push_back({std::to_string(id), level_name(v.level()), text.empty() ? "-" : text});
  }

  Verdict line;
  if (ids.empty())
    line.add(Level::fail,
             fmt::format("no device answers at {} bit/s ({})", baud, no_answer_hint(ctx.settings)));
  // Devices at other speeds: one broadcast ping at each common speed.
  json elsewhere = json::array();
  // Without a sweep the list is empty and the port stays at its speed.
  for (int other : sweep ? common_bauds() : std::vector<int>{}) {
    // The switch of speed comes last in the condition, so the port is not touched for its own
    // speed or after an interrupt. A speed the port refuses is passed over.
    if (other == baud || os::interrupted() || !port.set_baudrate(other))
      continue;
    std::vector<int> found;
    for (const auto &e : port.scan_entries())
      found.push_back(e.id);
    if (found.empty())
      continue;
    // Sorted first because std::unique drops only neighbouring repeats; an ID that answered twice
    // is then listed once.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    elsewhere.push_back({{"baud", other}, {"ids", found}});
    line.add(Level::warn,
             fmt::format("device(s) {} answer at {} bit/s, not at {}: move them "
                         "(zqtool --baud {} set-baud {} {})",
                         fmt::join(found, ","), other, baud, other, baud, fmt::join(found, " ")));
  }
  // Needed before the pings below, which go to a device found at the original speed.
  port.set_baudrate(baud);
  if (const auto latency = os::adapter_latency(ctx.settings.port)) {
    if (latency->ms > 1)
      line.add(Level::warn, fmt::format("the adapter holds replies up to {:g} ms (its latency "
                                        "timer): each request pays it; set 1 (as root: echo 1 > "
                                        "{})",
                                        latency->ms, latency->path));
  }
  // A network line: its round trip, which every exchange pays.
  if (network_line(ctx.settings.port) && !ids.empty()) {
    // `ids` is sorted, so this is the lowest ID that answered.
    const LinkTrip t = link_round_trip(port, static_cast<std::uint8_t>(ids.front()), baud);
    if (t.ping_ms >= 0) {
      const double rt = t.round_trip_ms();
      ctx.out["link"] = {{"round_trip_ms", rt}, {"ping_ms", t.ping_ms}, {"wire_ms", t.wire_ms}};
      const std::string text =
          fmt::format("network round trip {:.2f} ms (a ping's median {:.2f} ms, {:.2f} ms of "
                      "it on the wire)",
                      rt, t.ping_ms, t.wire_ms);
      // At 20 ms or less the figure is still listed, as an ok finding that leaves the verdict
      // unchanged.
      if (rt > 20)
        line.add(Level::warn, text + ": each request/reply pays it; group reads (sync, bulk) "
                                     "pay it once a cycle");
      else
        line.add(Level::ok, text);
    }
  }
  // Merged only now, since findings are added to `line` up to this point.
  worst = std::max(worst, line.level());

  ctx.out["port"] = ctx.settings.port;
  ctx.out["baud"] = baud;
  ctx.out["devices"] = devices;
  ctx.out["other_speeds"] = elsewhere;
  ctx.out["line"] = line.to_json();
  ctx.out["verdict"] = level_name(worst);
  ctx.out.heading(
      fmt::format("{} device(s) on {} at {} bit/s", ids.size(), ctx.settings.port, baud));
  if (!rows.empty())
    ctx.out.table({"ID", "VERDICT", "FINDINGS"}, rows);
  std::string text;
  for (const Finding &f : line.findings)
    text += fmt::format("\n  {}: {}", level_name(f.level), f.text);
  ctx.out.line(fmt::format("line: {}{}", level_name(line.level()), text));
  // An interrupt wins over the verdict, which then covers just the checks made so far. Warnings
  // alone still exit with kExitOk.
  if (os::interrupted())
    return kExitInterrupted;
  return worst == Level::fail ? kExitFailed : kExitOk;
}

} // namespace zqtool
