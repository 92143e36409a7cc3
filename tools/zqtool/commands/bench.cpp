// SPDX-License-Identifier: MIT
// zqtool bench: cycles of each group read mode against real devices, beside
// the cycle time the library predicts, and where the time goes.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "commands.h"
#include "os.h"
#include "probe.h"
#include "zqlib_buses.hpp"

namespace zqtool {

namespace {

using json = nlohmann::ordered_json;

// Times group reads on real devices and splits a cycle into wire time, return delay, adapter
// latency and a rest. cmd_bench settles the IDs and the address, then hands several ports to
// bench_buses; with one port it keeps the devices that answer and goes through kModes in turn. A
// mode is predicted, probed with retries, then timed, and its Measured record feeds the advice,
// the JSON fields and the tables. bench_buses compares one bus alone with all buses run together.
// The timing loops poll os::interrupted(), so a stopped run still reports the cycles it has.
constexpr std::uint16_t kReturnDelayRegister = 0x05; // in units of 2 us
// The order in which the modes are timed and listed; on equal medians the earlier one is named the
// fastest.
constexpr zq::GroupMode kModes[] = {zq::GroupMode::each, zq::GroupMode::sync, zq::GroupMode::bulk};

// Where the adapter latency came from.
struct Latency {
  // Stays 0 when no source is found, so the prediction then holds no latency at all.
  double ms = 0;
  std::string source = "none"; // "option", "driver" or "none"
  std::string path;            // the driver's latency timer, for "driver"
};

// The option wins; else the driver's latency timer, where the system tells it.
Latency adapter_latency(const std::optional<double> &option, const std::string &port) {
  Latency l;
  // Tests whether the option was given, not its value: an explicit 0 counts and keeps the driver
  // from being asked.
  if (option) {
    l.ms = *option;
    l.source = "option";
  } else if (const auto driver = os::adapter_latency(port)) {
    l.ms = driver->ms;
    l.source = "driver";
    l.path = driver->path;
  }
  return l;
}

// The parts of the predicted cycle, as predict_cycle_ms adds them up.
struct Parts {
  double wire_ms = 0, delay_ms = 0, latency_ms = 0;
  std::uint32_t requests = 0;
  double total() const { return wire_ms + delay_ms + latency_ms; }
};

Parts parts(zq::GroupMode mode, int baud, std::uint32_t n, std::uint32_t length, double delay_us,
            double latency_ms) {
  const double reply = length + 6.0;
  const double bytes = mode == zq::GroupMode::each   ? n * (8.0 + reply)
                       : mode == zq::GroupMode::sync ? 8.0 + n + n * reply
                                                     : 7.0 + 3.0 * n + n * reply;
  Parts p;
  // Sync and bulk send one request for all devices, so they pay the adapter latency once a cycle;
  // mode each pays it n times.
  p.requests = mode == zq::GroupMode::each ? n : 1;
  // Ten bits on the line per byte, times 1000 for milliseconds.
  p.wire_ms = bytes * 10000.0 / baud;
  // Paid per reply, so the mode makes no difference: 12 devices at 500 us cost 6 ms in each of the
  // three.
  p.delay_ms = n * delay_us / 1000.0;
  p.latency_ms = p.requests * latency_ms;
  return p;
}

// One mode's outcome. The statistics give 0 while `ms` is empty, so callers check for that before
// they show a figure as measured.
struct Measured {
  zq::GroupMode mode = zq::GroupMode::each;
  bool probed = false; // false: interrupted before its turn
  bool supported = false;
  std::string why; // when not supported
  // One entry per cycle run, failed ones included, so the time a missing device costs shows in the
  // median and the p99.
  std::vector<double> ms;
  int failed = 0; // cycles in which some device did not answer
  double predicted = 0;
  Parts parts;

  double median() const { return percentile(0.5); }
  double p99() const { return percentile(0.99); }
  double mean() const {
    double sum = 0;
    for (double v : ms)
      sum += v;
    return ms.empty() ? 0 : sum / static_cast<double>(ms.size());
  }
  // Nearest rank.
  double percentile(double q) const {
    if (ms.empty())
      return 0;
    // Sorts a copy, because `ms` keeps the order of the cycles and the method is const. Each call
    // sorts again.
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // With 100 samples, q = 0.99 gives rank 99 and index 98; q = 0.5 gives rank 50 and index 49.
    // The clamp keeps the rank at 1 or more, so that taking 1 off cannot wrap the unsigned index.
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
  }
};

double round3(double v) {
  return std::round(v * 1000) / 1000;
}

std::string ms_text(double ms) {
  return fmt::format("{:.3f} ms", ms);
}

// Takes its argument by value and sorts that copy. For an even count it picks the upper of the two
// middle values (index 2 of 4), where Measured::median() picks the lower (index 1 of 4).
double median_of(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Several --port: the sync read of the IDs on every bus, first on the
// first bus alone (on this thread), then on all buses at once (zq::BusSet,
// a thread a bus). Reads only: nothing is written to the devices.
int bench_buses(Context &ctx, const BenchArgs &args, const std::vector<int> &ids, int address) {
  std::vector<zq::Port> ports;
  for (const std::string &path : ctx.settings.ports) {
    // A copy of the settings per bus, with only the port replaced, so the buses share the speed
    // and the other options.
    Settings one = ctx.settings;
    one.port = path;
    ports.push_back(open_port(one));
  }
  os::catch_interrupts();
  const auto length = static_cast<std::uint8_t>(args.length);
  std::vector<zq::GroupRead> reads;
  for (std::size_t b = 0; b < ports.size(); ++b) {
    reads.emplace_back(zq::GroupMode::sync);
    for (int id : ids)
      reads.back().add(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(address), length);
    // A separate read with retries checks that the devices answer, while the read in `reads`,
    // built without them, is the one timed. A bus with a silent device ends the command here,
    // before any timing.
    zq::GroupRead probe(zq::GroupMode::sync, 2);
    for (int id : ids)
      probe.add(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(address), length);
    if (!probe.run(ports[b]))
      throw ToolError(kExitFailed, fmt::format("not every device of {} answers a sync read on {}",
                                               args.ids, ctx.settings.ports[b]));
  }
  // One bus alone, for the comparison.
  std::vector<double> alone;
  // Runs before the bus threads exist, so nothing else of this command competes for the host while
  // the baseline is taken.
  for (int k = 0; k < args.cycles && !os::interrupted(); ++k) {
    const double t0 = zq::now_ms();
    reads[0].run(ports[0]);
    alone.push_back(zq::now_ms() - t0);
  }
  zq::BusSet set;
  for (std::size_t b = 0; b < ports.size(); ++b)
    set.add(ports[b], reads[b]);
  if (!set.start())
    throw ToolError(kExitFailed, "the bus threads could not be started");
  std::vector<double> cycles;
  std::vector<std::vector<double>> per_bus(ports.size());
  long failed = 0;
  // The clock for the overall rate starts after set.start(), which keeps the cost of creating the
  // threads out of it.
  const double start = zq::now_ms();
  for (int k = 0; k < args.cycles && !os::interrupted(); ++k) {
    const double t0 = zq::now_ms();
    failed += set.run() ? 0 : 1;
    cycles.push_back(zq::now_ms() - t0);
    // Read after each run, because last_ms describes the latest cycle; per_bus[b] thus gets one
    // entry for each entry of `cycles`.
    for (std::size_t b = 0; b < ports.size(); ++b)
      per_bus[b].push_back(set.timing(b).last_ms);
  }
  const double wall_ms = zq::now_ms() - start;
  set.stop();

  const double n = static_cast<double>(ids.size());
  // The baseline rate comes from the median cycle, the rate of all buses from the wall time of the
  // whole loop, with the bookkeeping between cycles in it. A median of 2 ms gives 500 cycles/s;
  // 100 cycles in 250 ms give 400, a scaling of 0.8.
  const double alone_rate = alone.empty() ? 0 : 1000.0 / median_of(alone);
  const double rate = cycles.empty() ? 0 : 1000.0 * static_cast<double>(cycles.size()) / wall_ms;
  json buses = json::array();
  std::vector<std::vector<std::string>> rows;
  for (std::size_t b = 0; b < ports.size(); ++b) {
    const zq::BusTiming &t = set.timing(b);
    // -1 stands for unknown, either a negative cpu_ms or no cycle run, and is shown as null in the
    // JSON and as "-" in the table. 5 ms over 100 cycles is 50 us.
    const double cpu_us =
        t.cpu_ms >= 0 && t.cycles > 0 ? 1000.0 * t.cpu_ms / static_cast<double>(t.cycles) : -1;
    buses.push_back({{"port", ctx.settings.ports[b]},
                     {"cycles", t.cycles},
                     {"failed_cycles", t.failed_cycles},
                     {"median_ms", round3(median_of(per_bus[b]))},
                     {"worst_ms", round3(t.worst_ms)},
                     {"cpu_us_per_cycle", cpu_us >= 0 ? json(std::round(cpu_us)) : json(nullptr)}});
    rows.push_back({ctx.settings.ports[b], ms_text(median_of(per_bus[b])), ms_text(t.worst_ms),
                    fmt::format("{}/{}", t.failed_cycles, t.cycles),
                    cpu_us >= 0 ? fmt::format("{:.0f} us", cpu_us) : "-"});
  }
  const double buses_n = static_cast<double>(ports.size());
  ctx.out["ports"] = ctx.settings.ports;
  ctx.out["baud"] = ports[0].baudrate();
  ctx.out["ids"] = ids;
  ctx.out["address"] = address;
  ctx.out["length"] = args.length;
  ctx.out["mode"] = "sync";
  ctx.out["one_bus"] = {{"port", ctx.settings.ports[0]},
                        {"median_ms", round3(median_of(alone))},
                        {"cycles_per_s", std::round(alone_rate * 10) / 10}};
  ctx.out["buses"] = buses;
  ctx.out["cycles"] = cycles.size();
  ctx.out["failed_cycles"] = failed;
  ctx.out["median_ms"] = round3(median_of(cycles));
  ctx.out["cycles_per_s"] = std::round(rate * 10) / 10;
  // Devices per bus times buses: 400 cycles/s with 6 devices on each of 2 buses are 4800
  // samples/s.
  ctx.out["samples_per_s"] = std::round(rate * n * buses_n);
  ctx.out["scaling"] =
      alone_rate > 0 ? json(std::round(1000 * rate / alone_rate) / 1000) : json(nullptr);
  ctx.out["interrupted"] = os::interrupted();
  ctx.out.heading(fmt::format("{} bus(es), {} device(s) each, a sync read of {} byte(s) at "
                              "0x{:02X}, {} cycle(s), a thread a bus",
                              ports.size(), ids.size(), args.length, address, cycles.size()));
  ctx.out.table({"PORT", "MEDIAN", "WORST", "FAILED", "CPU/CYCLE"}, rows);
  ctx.out.heading(fmt::format(
      "All buses: {} a cycle, {:.1f} cycles/s, {:.0f} device samples/s; one bus alone: {} a "
      "cycle, {:.1f} cycles/s ({:.2f} x its rate with {} buses)",
      ms_text(median_of(cycles)), rate, rate * n * buses_n, ms_text(median_of(alone)), alone_rate,
      alone_rate > 0 ? rate / alone_rate : 0.0, ports.size()));
  // Tested before the failures, so an interrupted run returns its own exit code even when cycles
  // failed.
  if (os::interrupted()) {
    ctx.out.error("interrupted");
    return kExitInterrupted;
  }
  return failed == 0 ? kExitOk : kExitFailed;
}

} // namespace

int cmd_bench(Context &ctx, const BenchArgs &args) {
  const std::vector<int> ids = parse_list(args.ids, 0, kMaxDeviceId, "ID");
  int address = 0;
  // The map is asked first, so a register name wins; other text has to parse as a number from 0 to
  // 255.
  if (const Register *r = ctx.map.find(args.address)) {
    address = r->address;
  } else {
    const auto v = parse_number(args.address, 0, 255);
    if (!v)
      throw ToolError(kExitUsage, fmt::format("\"{}\" is neither a register of the map nor an "
                                              "address 0..255",
                                              args.address));
    address = static_cast<int>(*v);
  }
  // A sum of 256 is still allowed, since the last byte read is then 255: address 250 with 6 bytes
  // fits, with 7 it does not.
  if (address + args.length > 256)
    throw ToolError(kExitUsage, "the range runs past the end of the table");
  // Branches off before ctx.settings.port is opened, as bench_buses opens each port of the list
  // itself.
  if (ctx.settings.ports.size() > 1)
    return bench_buses(ctx, args, ids, address);

  zq::Port port = open_port(ctx.settings);
  os::catch_interrupts();
  const int baud = port.baudrate();

  // The devices there, and their return delays.
  std::vector<int> present, absent;
  json delays = json::array();
  double delay_sum_us = 0;
  for (int id : ids) {
    // This read also serves as the presence test: an ID that does not answer is left out of the
    // groups, where it would make each cycle fail.
    const auto r = port.read_byte(static_cast<std::uint8_t>(id), kReturnDelayRegister);
    if (!r) {
      absent.push_back(id);
      continue;
    }
    present.push_back(id);
    delay_sum_us += 2.0 * r.value();
    delays.push_back({{"id", id}, {"return_delay_us", 2 * r.value()}});
  }
  if (present.empty())
    throw ToolError(kExitFailed, fmt::format("no device of {} answered", args.ids));
  refuse_shared_ids(port, present, "their replies would collide in every cycle timed");
  const auto n = static_cast<std::uint32_t>(present.size());
  // parts() multiplies the mean by n again and so gets the sum back: delays of 0 and 500 us give a
  // mean of 250 and 2 * 250 = 500 us a cycle. n is not 0 here, because an empty `present` has
  // ended the command.
  const double delay_us = delay_sum_us / n; // the mean: the prediction counts n of them
  const Latency latency = adapter_latency(args.latency, ctx.settings.port);

  auto predicted = [&](zq::GroupMode mode) {
    return zq::predict_cycle_ms(mode, baud, n, static_cast<std::uint32_t>(args.length), delay_us,
                                latency.ms);
  };
  std::vector<Measured> modes;
  // Each mode gets a record, even when it cannot be timed, so its prediction still appears in the
  // results.
  for (const zq::GroupMode mode : kModes) {
    Measured m;
    m.mode = mode;
    m.predicted = predicted(mode);
    m.parts = parts(mode, baud, n, static_cast<std::uint32_t>(args.length), delay_us, latency.ms);
    auto group = make_group_read(mode, present, address, args.length);
    // Noted once per mode and before the probe, which tells "not timed" apart from "unsupported"
    // in the reports.
    m.probed = !os::interrupted();
    if (!m.probed) {
      m.why = "not timed: interrupted";
    } else if (!group) {
      m.why = "the devices do not fit one request";
    } else if (auto probe = make_group_read(mode, present, address, args.length, 2);
               !probe->run(port)) {
      // Every device, within three tries; otherwise the mode would lose some.
      m.why = mode == zq::GroupMode::each ? "a device stopped answering"
                                          : "not every device answers it";
    } else {
      m.supported = true;
      for (int k = 0; k < args.cycles && !os::interrupted(); ++k) {
        // The clock encloses the run alone; storing the time and counting the failure stay outside
        // it.
        const double t0 = zq::now_ms();
        const bool ok = group->run(port);
        m.ms.push_back(zq::now_ms() - t0);
        m.failed += ok ? 0 : 1;
      }
    }
    modes.push_back(std::move(m));
  }

  // The fastest mode measured, and what would make it faster.
  const Measured *best = nullptr;
  // `best` points into `modes`, which must not grow or be reordered from here on. It stays null
  // when no mode gave a sample, and the uses below check for that.
  for (const Measured &m : modes)
    if (m.supported && !m.ms.empty() && (best == nullptr || m.median() < best->median()))
      best = &m;
  std::vector<std::string> advice;
  // With a single device a group read saves no request, hence n > 1.
  if (best != nullptr && best->mode == zq::GroupMode::each && n > 1) {
    const bool none = std::none_of(modes.begin(), modes.end(), [](const Measured &m) {
      return m.mode != zq::GroupMode::each && m.supported;
    });
    advice.push_back(fmt::format(
        "a group read: one request a cycle instead of {} (predicted: sync {}, bulk {}){}", n,
        ms_text(predicted(zq::GroupMode::sync)), ms_text(predicted(zq::GroupMode::bulk)),
        none ? "; these devices do not answer group reads" : ""));
  }
  if (delay_us > 0 && best != nullptr)
    advice.push_back(fmt::format("return delay 0 (register 0x05 of every device): {} less a "
                                 "cycle (zqtool write 254 return_delay 0)",
                                 ms_text(best->parts.delay_ms)));
  if (latency.ms > 0 && best != nullptr)
    advice.push_back(fmt::format(
        "a lower adapter latency: {} ms per request, {} request(s) a cycle with {} reads = {}{}",
        latency.ms, best->parts.requests, group_name(best->mode), ms_text(best->parts.latency_ms),
        latency.source == "driver"
            ? fmt::format(" (as root: echo 1 > {}, the lowest the driver takes)", latency.path)
            : ""));

  // Applies only where no latency is known, so the prediction holds none. The fixed 1 ms keeps
  // short cycles from setting it off: a prediction of 1.6 ms needs a median above 4.2 ms.
  if (best != nullptr && latency.source == "none" && best->median() > 2 * best->predicted + 1)
    advice.push_back(fmt::format(
        "{} of each cycle is not wire time or return delay: if the port is a USB serial adapter, "
        "its latency is likely the cause; give it with --latency to see it predicted",
        ms_text(best->median() - best->predicted)));

  json jmodes = json::object();
  for (const Measured &m : modes) {
    // Three states: true, false when the mode was tried or could not be built, and null when an
    // interrupt came first.
    json e = {{"supported", m.probed ? json(m.supported) : json(nullptr)}};
    if (!m.supported)
      e["reason"] = m.why;
    const bool have = m.supported && !m.ms.empty();
    // Turns a statistic without samples into null, so that the 0 from an empty `ms` is not taken
    // for a measured time.
    const auto measured = [&](double v) { return have ? json(round3(v)) : json(nullptr); };
    e["cycles"] = m.ms.size();
    e["failed_cycles"] = m.failed;
    e["median_ms"] = measured(m.median());
    e["p99_ms"] = measured(m.p99());
    e["mean_ms"] = measured(m.mean());
    // Rounds to one decimal: a mean of 3 ms gives 3333 / 10 = 333.3 cycles/s.
    e["cycles_per_s"] =
        have && m.mean() > 0 ? json(std::round(10000 / m.mean()) / 10) : json(nullptr);
    e["predicted_ms"] = round3(m.predicted);
    e["requests"] = m.parts.requests;
    e["wire_ms"] = round3(m.parts.wire_ms);
    e["return_delay_ms"] = round3(m.parts.delay_ms);
    e["adapter_latency_ms"] = round3(m.parts.latency_ms);
    // Not clamped, so it is negative when the devices are faster than predicted.
    e["rest_ms"] = measured(m.median() - m.predicted);
    jmodes[group_name(m.mode)] = e;
  }
  ctx.out["port"] = ctx.settings.port;
  ctx.out["baud"] = baud;
  ctx.out["ids"] = present;
  ctx.out["absent"] = absent;
  ctx.out["address"] = address;
  ctx.out["length"] = args.length;
  // The number asked for; the "cycles" of each mode is the number actually run, which is lower
  // after an interrupt.
  ctx.out["cycles"] = args.cycles;
  ctx.out["return_delay_us"] = round3(delay_us);
  ctx.out["return_delays"] = delays;
  ctx.out["adapter_latency_ms"] = latency.ms;
  ctx.out["latency_source"] = latency.source;
  if (!latency.path.empty())
    ctx.out["latency_path"] = latency.path;
  ctx.out["modes"] = jmodes;
  ctx.out["fastest"] = best != nullptr ? json(group_name(best->mode)) : json(nullptr);
  ctx.out["advice"] = advice;
  ctx.out["interrupted"] = os::interrupted();

  ctx.out.heading(fmt::format(
      "{} device(s) on {} at {} bit/s, {} byte(s) at 0x{:02X}, {} cycle(s) a mode\n"
      "return delay {:g} us (mean of register 0x05), adapter latency {:g} ms ({})",
      n, ctx.settings.port, baud, args.length, address, args.cycles, delay_us, latency.ms,
      latency.source == "option"   ? "--latency"
      : latency.source == "driver" ? latency.path
                                   : "none found"));
  std::vector<std::vector<std::string>> rows;
  for (const Measured &m : modes) {
    if (m.supported && !m.ms.empty())
      rows.push_back({group_name(m.mode), ms_text(m.median()), ms_text(m.p99()),
                      fmt::format("{:.1f}", 1000 / m.mean()), ms_text(m.predicted),
                      fmt::format("{}/{}", m.failed, m.ms.size())});
    else
      rows.push_back({group_name(m.mode), m.probed ? "unsupported" : "not timed", "", "",
                      ms_text(m.predicted), ""});
  }
  ctx.out.table({"MODE", "MEDIAN", "P99", "CYCLES/S", "PREDICTED", "FAILED"}, rows);
  if (best != nullptr) {
    const Parts &p = best->parts;
    ctx.out.heading(fmt::format(
        "Where the time goes ({} reads, {} a cycle): wire {}, return delays {}, adapter "
        "latency {} ({} request(s)), the rest {} (host, driver, system)",
        group_name(best->mode), ms_text(best->median()), ms_text(p.wire_ms), ms_text(p.delay_ms),
        ms_text(p.latency_ms), p.requests, ms_text(best->median() - p.total())));
    ctx.out.heading("What would help:");
    for (const std::string &a : advice)
      ctx.out.heading("  - " + a);
    if (advice.empty())
      ctx.out.heading("  - little more: the wire time is most of the cycle; only a higher line "
                      "speed or fewer bytes would shorten it");
  }
  for (int id : absent)
    ctx.out.error(fmt::format("ID {} did not answer; left out", id));
  // An interrupt outranks absent devices. Failed cycles are listed in the table and the JSON but
  // do not change the exit code here, unlike in bench_buses.
  if (os::interrupted()) {
    ctx.out.error("interrupted");
    return kExitInterrupted;
  }
  return absent.empty() ? kExitOk : kExitFailed;
}

} // namespace zqtool
