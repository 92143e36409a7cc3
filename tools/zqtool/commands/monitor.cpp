// SPDX-License-Identifier: MIT
// zqtool monitor: registers of several devices sampled live, as a table
// redrawn in place, plain lines, JSON or CSV.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "alarms.h"
#include "commands.h"
#include "os.h"
#include "probe.h"

namespace zqtool {

namespace {

// The --csv file, or standard output for "-"; a failed write is an error.
class CsvFile {
public:
  // An empty path means that no CSV was asked for: file_ stays null and is_open() is false.
  // Opening with "w" empties an existing file, so the object should be created only after the
  // arguments have been checked.
  explicit CsvFile(const std::string &path) : path_(path) {
    if (path.empty())
      return;
    file_ = path == "-" ? stdout : std::fopen(path.c_str(), "w");
    if (file_ == nullptr)
      throw ToolError(kExitFailed, fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  }
  // Only a file opened here is closed; stdout belongs to the whole program and is still needed
  // after this object is gone.
  ~CsvFile() {
    if (file_ != nullptr && file_ != stdout)
      std::fclose(file_);
  }
  // A copy would hold the same FILE pointer, and the second destructor would close it again.
  CsvFile(const CsvFile &) = delete;
  CsvFile &operator=(const CsvFile &) = delete;
  bool is_open() const { return file_ != nullptr; }
  bool is_stdout() const { return file_ == stdout; }
  // Call this only when is_open() is true, as file_ is used without a check. Each line is flushed
  // so that a reader sees the sample at once, and because fprintf may only fill a buffer: a full
  // disk often shows up first in fflush.
  void line(const std::string &text) {
    if (std::fprintf(file_, "%s\n", text.c_str()) < 0 || std::fflush(file_) != 0)
      throw ToolError(kExitFailed,
                      fmt::format("cannot write {}: {}", is_stdout() ? "the CSV output" : path_,
                                  std::strerror(errno)));
  }

private:
  std::string path_;
  std::FILE *file_ = nullptr;
};

} // namespace

// One bus of the monitor: its port, the devices on it and the group reads
// that sample them.
struct Bus {
  std::string path;
  zq::Port port;
  // The position of an ID here is the device index d used with every group read of this bus, so
  // the order must not change once groups is built.
  std::vector<int> ids;
  // One group read per piece, in the order of the pieces in cmd_monitor. It stays empty for a bus
  // without devices.
  std::vector<zq::GroupRead> groups;
  zq::GroupMode used = zq::GroupMode::each;
};

// Each row: a device on a bus; its label is its ID, or BUS:ID with
// several buses (BUS counted from 1 in the order of the --port options).
struct Row {
  size_t bus, d;
  std::string label;
};

namespace {

// --alarms: every row's device watched with its model's map, its limits
// read now.
void watch_rows(AlarmWatch &alarms, const std::vector<Bus> &buses, const std::vector<Row> &rows,
                DeviceMaps &maps, bool several) {
  for (const Row &row : rows) {
    const Bus &b = buses[row.bus];
    const int id = b.ids[row.d];
    alarms.add_device(several ? fmt::format("bus {} ID {}", row.bus + 1, id)
                              : fmt::format("ID {}", id),
                      b.path, id, b.port, *maps.of(b.port, b.path, id).map);
  }
}

// --alarms: a sample's faults. The error bits come from the first group
// read of each bus (every piece's answer carries the same error byte: the
// others' events are dropped), the limits from the values sampled.
void watch_sample(AlarmWatch &alarms, std::vector<Bus> &buses, const std::vector<Row> &rows,
                  const std::vector<Register> &regs,
                  const std::vector<std::vector<std::optional<std::uint32_t>>> &values,
                  std::chrono::system_clock::time_point wall, double elapsed) {
  zq::FaultEvent events[32];
  for (size_t b = 0; b < buses.size(); ++b)
    for (size_t g = 0; g < buses[b].groups.size(); ++g)
      while (const size_t n = buses[b].groups[g].take_events(events)) {
        if (g != 0)
          continue;
        for (size_t e = 0; e < n; ++e)
          for (size_t w = 0; w < rows.size(); ++w)
            if (rows[w].bus == b && rows[w].d == events[e].device)
              alarms.on_bit(w, events[e], wall, elapsed);
      }
  for (size_t w = 0; w < rows.size(); ++w)
    for (size_t r = 0; r < regs.size(); ++r)
      alarms.on_value(w, regs[r], values[w][r], wall, elapsed);
}

} // namespace

int cmd_monitor(Context &ctx, const MonitorArgs &args) {
  std::vector<int> ids;
  for (const auto &a : args.ids)
    ids.push_back(id_arg(a));
  std::vector<Register> regs;
  for (const auto &r : args.regs)
    device_target_checked(ctx, r); // each device's map names them, once the ports are open
  if (args.regs.empty() && !args.alarms)
    throw ToolError(kExitUsage, "--reg is required (or --alarms)");
  if (!(args.rate > 0 && args.rate <= 1000))
    throw ToolError(kExitUsage, "--rate must be above 0 and at most 1000 Hz");
  // What each device is asked per sample: the whole range in one read when
  // it fits, else each register on its own; one group read per piece.
  struct Piece {
    int address, length;
  };
  std::vector<Piece> pieces;
  const auto plan = [&] {
    int lo = 255, hi = 0;
    for (const Register &r : regs) {
      lo = std::min(lo, r.address);
      hi = std::max(hi, r.end());
    }
    pieces.clear();
    if (hi - lo <= kMaxRead)
      pieces.push_back({lo, hi - lo});
    else
      for (const Register &r : regs)
        pieces.push_back({r.address, r.size});
  };
  auto groups_of = [&](zq::GroupMode mode, const std::vector<int> &on) {
    std::vector<zq::GroupRead> groups;
    for (const Piece &p : pieces) {
      auto g = make_group_read(mode, on, p.address, p.length);
      if (!g)
        return std::vector<zq::GroupRead>{};
      groups.push_back(std::move(*g));
    }
    return groups;
  };

  if (args.csv == "-" && (ctx.settings.json || args.json_lines))
    throw ToolError(kExitUsage, "--csv - and --json would both write to standard output");

  // The buses: one per --port. With several, each ID is monitored on every
  // bus where it answers a ping at start (one sample of every bus after the
  // other: the buses' group reads are not run in parallel here).
  std::vector<std::string> paths = ctx.settings.ports;
  if (paths.empty())
    paths.push_back(ctx.settings.port);
  const bool several = paths.size() > 1;
  std::vector<Bus> buses;
  for (const std::string &path : paths) {
    Settings one = ctx.settings;
    one.port = path;
    buses.push_back(Bus{path, open_port(one), {}, {}, zq::GroupMode::each});
  }
  if (several) {
    for (int id : ids) {
      bool found = false;
      for (Bus &b : buses)
        if (probe(b.port, static_cast<std::uint8_t>(id)).answers) {
          b.ids.push_back(id);
          found = true;
        }
      if (!found)
        throw ToolError(kExitFailed,
                        fmt::format("ID {} answers on none of the {} ports", id, buses.size()));
    }
  } else {
    buses[0].ids = ids;
  }
  // The registers as the maps of the devices' models place them.
  std::vector<DeviceMaps::Device> devices;
  for (const Bus &b : buses)
    for (int id : b.ids)
      devices.push_back({&b.port, b.path, id});
  regs = ctx.maps.registers_of(args.regs, devices);
  if (args.alarms)
    AlarmWatch::add_registers(ctx.maps, devices, regs);
  plan();
  for (Bus &b : buses) {
    if (b.ids.empty())
      continue;
    if (args.group != Group::automatic) {
      b.used = group_mode(args.group);
      b.groups = groups_of(b.used, b.ids);
      if (b.groups.empty())
        throw ToolError(kExitUsage, fmt::format("{} devices do not fit one {} read request",
                                                b.ids.size(), group_name(args.group)));
    }
  }

  CsvFile csv(args.csv);
  std::vector<Row> rows;
  for (size_t b = 0; b < buses.size(); ++b)
    for (size_t d = 0; d < buses[b].ids.size(); ++d)
      rows.push_back({b, d,
                      several ? fmt::format("{}:{}", b + 1, buses[b].ids[d])
                              : std::to_string(buses[b].ids[d])});
  if (csv.is_open()) {
    std::string header = "time,elapsed_s";
    for (const Row &row : rows)
      for (const Register &r : regs)
        header += fmt::format(",{}.{}", row.label, r.name);
    csv.line(header);
  }

  for (Bus &b : buses)
    refuse_shared_ids(b.port, b.ids, "its values would be either device's, or none");
  os::catch_interrupts();
  // auto: the first sample is read by sync, else bulk, else each reads. A
  // mode that every device answers wins at once; otherwise the first group
  // mode that lost no device answering single reads, else single reads.
  const bool probed = args.group == Group::automatic;
  if (probed) {
    for (Bus &b : buses) {
      if (b.ids.empty())
        continue;
      auto answered = [&](const std::vector<zq::GroupRead> &gs, size_t d) {
        return std::all_of(gs.begin(), gs.end(), [d](const zq::GroupRead &g) { return g.ok(d); });
      };
      std::vector<std::pair<zq::GroupMode, std::vector<zq::GroupRead>>> tried;
      for (const zq::GroupMode mode :
           {zq::GroupMode::sync, zq::GroupMode::bulk, zq::GroupMode::each}) {
        auto gs = groups_of(mode, b.ids);
        if (gs.empty())
          continue;
        bool all = true;
        for (zq::GroupRead &g : gs)
          all = g.run(b.port) && all;
        tried.emplace_back(mode, std::move(gs));
        if (all)
          break;
      }
      size_t pick = tried.size() - 1; // every device answered it, or each reads
      if (tried[pick].first == zq::GroupMode::each) {
        const auto &single = tried[pick].second;
        for (size_t m = 0; m + 1 < tried.size(); ++m) {
          bool lost = false, any = false;
          for (size_t d = 0; d < b.ids.size(); ++d) {
            const bool here = answered(tried[m].second, d);
            lost = lost || (answered(single, d) && !here);
            any = any || here;
          }
          if (any && !lost) {
            pick = m;
            break;
          }
        }
      }
      b.used = tried[pick].first;
      b.groups = std::move(tried[pick].second);
    }
  }
  std::string mode_names;
  for (const Bus &b : buses)
    if (!b.ids.empty())
      mode_names += std::string(mode_names.empty() ? "" : "/") + group_name(b.used);
  AlarmWatch alarms(args.json_lines);
  if (args.alarms)
    watch_rows(alarms, buses, rows, ctx.maps, several);
  const bool live =
      os::stdout_is_terminal() && !ctx.settings.json && !csv.is_stdout() && !args.alarms;
  const auto period = std::chrono::duration<double>(1.0 / args.rate);
  const auto start = std::chrono::steady_clock::now();
  json samples = json::array();
  bool any_failed = false;
  int drawn_lines = 0;
  const Bus *gone = nullptr;

  for (int k = 0; !os::interrupted(); ++k) {
    if (args.count > 0 && k >= args.count)
      break;
    const auto due =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * k);
    if (args.duration > 0 &&
        due - start > std::chrono::duration<double>(args.duration) + period / 2)
      break;
    // Sleep until the sample is due; Ctrl-C cuts the sleep short.
    while (!os::interrupted()) {
      const auto left = due - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      nanosleep(&ts, nullptr);
    }
    if (os::interrupted())
      break;
    const auto wall = std::chrono::system_clock::now();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The first sample of auto was read by the probe.
    if (!(probed && k == 0))
      for (Bus &b : buses)
        for (zq::GroupRead &g : b.groups)
          g.run(b.port);
    // values[row][register]: a value, or the status of the failed read
    std::vector<std::vector<std::optional<std::uint32_t>>> values(rows.size());
    std::vector<std::vector<std::uint16_t>> statuses(rows.size());
    // Why a device has no fresh answer: the first piece without one.
    std::vector<zq::Outcome> outcomes(rows.size(), zq::Outcome::ok);
    for (size_t w = 0; w < rows.size(); ++w) {
      const Bus &b = buses[rows[w].bus];
      const size_t d = rows[w].d;
      values[w].resize(regs.size());
      statuses[w].resize(regs.size(), 0);
      for (size_t r = 0; r < regs.size(); ++r) {
        const size_t p = pieces.size() == 1 ? 0 : r;
        statuses[w][r] = b.groups[p].status(d).bits;
        if (outcomes[w] == zq::Outcome::ok)
          outcomes[w] = b.groups[p].outcome(d);
        if (b.groups[p].ok(d))
          values[w][r] = little_endian(
              b.groups[p].data(d).data() + (regs[r].address - pieces[p].address), regs[r].size);
      }
      for (const auto &v : values[w])
        any_failed = any_failed || !v;
    }

    // A device without a fresh answer shows why, never a value.
    auto cell = [&](size_t w, size_t r) {
      if (values[w][r])
        return std::to_string(*values[w][r]);
      if (outcomes[w] == zq::Outcome::absent || outcomes[w] == zq::Outcome::collision)
        return std::string(zq::to_string(outcomes[w]));
      return status_text(statuses[w][r], ctx.map);
    };
    if (csv.is_open()) {
      std::string line = utc_timestamp(wall) + fmt::format(",{:.3f}", elapsed);
      for (size_t w = 0; w < rows.size(); ++w)
        for (size_t r = 0; r < regs.size(); ++r)
          line += ',' + (values[w][r] ? std::to_string(*values[w][r]) : std::string());
      csv.line(line);
    }
    // Every read of a bus failed: its adapter may have gone (unplugged).
    for (size_t b = 0; b < buses.size() && gone == nullptr; ++b) {
      bool all_failed = !buses[b].ids.empty();
      for (size_t w = 0; w < rows.size(); ++w)
        if (rows[w].bus == b)
          all_failed = all_failed && std::none_of(values[w].begin(), values[w].end(),
                                                  [](const auto &x) { return x.has_value(); });
      if (all_failed && (!buses[b].port.active() || !os::device_present(buses[b].path)))
        gone = &buses[b];
    }
    if (gone != nullptr)
      break;
    if (args.alarms) {
      watch_sample(alarms, buses, rows, regs, values, wall, elapsed);
    } else if (ctx.settings.json) {
      json devs = json::array();
      for (size_t w = 0; w < rows.size(); ++w) {
        json vals = json::object(), errs = json::object();
        for (size_t r = 0; r < regs.size(); ++r) {
          if (values[w][r])
            vals[regs[r].name] = *values[w][r];
          else
            errs[regs[r].name] = status_json(statuses[w][r], ctx.map);
        }
        json dev = {{"id", buses[rows[w].bus].ids[rows[w].d]},
                    {"outcome", zq::to_string(outcomes[w])},
                    {"values", vals},
                    {"errors", errs}};
        if (several)
          dev["port"] = buses[rows[w].bus].path;
        devs.push_back(dev);
      }
      samples.push_back({{"time", utc_timestamp(wall)},
                         {"elapsed", std::round(elapsed * 1000) / 1000},
                         {"devices", devs}});
    } else if (live) {
      std::vector<std::string> lines;
      if (!ctx.settings.quiet) {
        std::string where;
        for (const Bus &b : buses)
          where += (where.empty() ? "" : ", ") +
                   (several ? fmt::format("{} {}", &b - buses.data() + 1, b.path) : b.path);
        lines.push_back(fmt::format("{} at {} bit/s, {} reads, {:g} Hz, {:.1f} s  (Ctrl-C to stop)",
                                    where, buses[0].port.baudrate(), mode_names, args.rate,
                                    elapsed));
      }
      std::vector<std::string> header = {"ID"};
      for (const Register &r : regs)
        header.push_back(r.unit.empty() ? r.name : fmt::format("{} [{}]", r.name, r.unit));
      std::vector<size_t> width;
      for (const auto &h : header)
        width.push_back(std::max<size_t>(h.size(), 8));
      width[0] = several ? 6 : 3;
      auto row_text = [&](const std::vector<std::string> &cells) {
        std::string s;
        for (size_t c = 0; c < cells.size(); ++c)
          s += fmt::format("{}{:>{}}", c == 0 ? "" : "  ", cells[c], width[c]);
        return s;
      };
      lines.push_back(row_text(header));
      for (size_t w = 0; w < rows.size(); ++w) {
        std::vector<std::string> cells = {rows[w].label};
        for (size_t r = 0; r < regs.size(); ++r)
          cells.push_back(cell(w, r));
        lines.push_back(row_text(cells));
      }
      std::string frame;
      if (drawn_lines > 0)
        frame += fmt::format("\x1b[{}F", drawn_lines); // back to the table's first line
      for (const auto &l : lines)
        frame += "\x1b[2K" + l + "\n";
      print_out(frame);
      drawn_lines = static_cast<int>(lines.size());
    } else {
      std::string line = fmt::format("{:.3f}", elapsed);
      for (size_t w = 0; w < rows.size(); ++w)
        for (size_t r = 0; r < regs.size(); ++r)
          line += fmt::format(" {}.{}={}", rows[w].label, regs[r].name, cell(w, r));
      if (!csv.is_stdout())
        print_out(line + "\n");
    }
  }
  ctx.out["port"] = buses[0].path;
  ctx.out["baud"] = buses[0].port.baudrate();
  ctx.out["rate"] = args.rate;
  ctx.out["group"] = mode_names;
  ctx.out["ids"] = ids;
  if (several) {
    json per_bus = json::array();
    for (const Bus &b : buses)
      per_bus.push_back(
          {{"port", b.path}, {"group", b.ids.empty() ? "" : group_name(b.used)}, {"ids", b.ids}});
    ctx.out["buses"] = per_bus;
  }
  json reg_names = json::array();
  for (const Register &r : regs)
    reg_names.push_back(
        {{"name", r.name}, {"address", r.address}, {"size", r.size}, {"unit", r.unit}});
  ctx.out["registers"] = reg_names;
  ctx.out["interrupted"] = os::interrupted();
  ctx.out["samples"] = samples;
  // Each device's reads, summed over the pieces of a sample.
  json health = json::array();
  for (const Row &row : rows) {
    const Bus &b = buses[row.bus];
    zq::DeviceHealth sum;
    for (const zq::GroupRead &g : b.groups) {
      const zq::DeviceHealth &h = g.health(row.d);
      sum.successes += h.successes;
      sum.timeouts += h.timeouts;
      sum.checksum_errors += h.checksum_errors;
      sum.device_errors += h.device_errors;
      sum.other_errors += h.other_errors;
      sum.collisions += h.collisions;
      sum.departures += h.departures;
      sum.returns += h.returns;
      sum.present = sum.present && h.present;
    }
    json entry = {{"id", b.ids[row.d]},
                  {"successes", sum.successes},
                  {"timeouts", sum.timeouts},
                  {"checksum_errors", sum.checksum_errors},
                  {"device_errors", sum.device_errors},
                  {"other_errors", sum.other_errors},
                  {"collisions", sum.collisions},
                  {"departures", sum.departures},
                  {"returns", sum.returns},
                  {"present", sum.present}};
    if (several)
      entry["port"] = b.path;
    health.push_back(entry);
  }
  ctx.out["health"] = health;
  if (gone != nullptr) {
    ctx.out["port_gone"] = true;
    throw ToolError(kExitFailed,
                    fmt::format("{} went away (unplugged?): monitor stopped", gone->path));
  }
  return any_failed ? kExitFailed : kExitOk;
}

} // namespace zqtool
