// SPDX-License-Identifier: MIT
#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>

namespace zqtool {

using json = nlohmann::ordered_json;

namespace {

constexpr int kMaxDeviceId = 253;
constexpr int kMaxRead = 143;
constexpr int kMaxWrite = 142;
constexpr int kMaxSyncBlock = 143;

// ---- Arguments ------------------------------------------------------------

long long number_arg(const std::string &text, long long lo, long long hi, const std::string &what) {
  const auto v = parse_number(text, lo, hi);
  if (!v)
    throw ToolError(kExitUsage, fmt::format("bad {} \"{}\" (expected {}..{}, decimal or 0x-hex)",
                                            what, text, lo, hi));
  return *v;
}

int id_arg(const std::string &text, int hi = kMaxDeviceId) {
  return static_cast<int>(number_arg(text, 0, hi, "ID"));
}

// A register name from the map or an address (decimal or 0x-hex).
struct Target {
  int address = 0;
  const Register *reg = nullptr; // the register starting there, if mapped
};

Target target_arg(const Context &ctx, const std::string &text) {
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

// ---- Values and JSON ------------------------------------------------------

std::uint32_t little_endian(const std::uint8_t *p, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

json status_json(std::uint16_t status, const RegisterMap &map) {
  return {
      {"word", status}, {"text", status_text(status, map)}, {"names", status_names(status, map)}};
}

std::string hex_bytes(const std::vector<std::uint8_t> &bytes) {
  return fmt::format("{:02X}", fmt::join(bytes, " "));
}

std::string with_hex(std::uint32_t value, int size) {
  return fmt::format("{} (0x{:0{}X})", value, value, size * 2);
}

// One row of a decoded block: a mapped register, or a run of unmapped bytes.
struct Decoded {
  int address;
  const Register *reg;
  std::uint32_t value;
  std::vector<std::uint8_t> raw; // unmapped bytes (reg == nullptr)
};

std::vector<Decoded> decode(const RegisterMap &map, int start,
                            const std::vector<std::uint8_t> &bytes) {
  std::vector<Decoded> rows;
  const int end = start + static_cast<int>(bytes.size());
  for (int a = start; a < end;) {
    const Register *r = map.at(a);
    if (r != nullptr && r->end() <= end) {
      rows.push_back({a, r, little_endian(&bytes[a - start], r->size), {}});
      a = r->end();
      continue;
    }
    if (rows.empty() || rows.back().reg != nullptr)
      rows.push_back({a, nullptr, 0, {}});
    rows.back().raw.push_back(bytes[a - start]);
    ++a;
  }
  return rows;
}

json decoded_json(const std::vector<Decoded> &rows) {
  json regs = json::array();
  for (const Decoded &d : rows)
    if (d.reg != nullptr)
      regs.push_back({{"name", d.reg->name},
                      {"address", d.address},
                      {"size", d.reg->size},
                      {"access", d.reg->writable ? "RW" : "R"},
                      {"unit", d.reg->unit},
                      {"value", d.value}});
  return regs;
}

// ---- Reads used by several commands ---------------------------------------

bool read_register(const zq::Port &port, int id, const Register &reg, std::uint32_t &value,
                   std::uint16_t &status) {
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

// Model number and firmware version through the map, for scan results.
struct Identity {
  std::optional<std::uint32_t> model, firmware;
  std::uint16_t status = 0; // of the first read that failed
};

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
    if (read_register(port, id, *r, v, st))
      who.firmware = v;
    else if (who.status == 0)
      who.status = st;
  }
  return who;
}

std::string opt_hex(const std::optional<std::uint32_t> &v, int digits) {
  return v ? fmt::format("0x{:0{}X}", *v, digits) : "-";
}

json opt_json(const std::optional<std::uint32_t> &v) {
  return v ? json(*v) : json(nullptr);
}

double now_ms() {
  return GetQueryPerformanceCounter();
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

// ---- Progress bar (stderr, terminals only) --------------------------------

class Progress {
public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { clear(); }

  // fraction 0..1 of the predicted work, seconds elapsed, what is going on.
  void show(double fraction, double elapsed_s, const std::string &what) {
    if (!enabled_)
      return;
    const double now = now_ms();
    if (now - last_ms_ < 100 && fraction < 1.0)
      return;
    last_ms_ = now;
    std::string eta = "--:--";
    if (fraction > 0 && (fraction > 0.01 || elapsed_s > 1.0)) {
      const int left = static_cast<int>(std::lround(elapsed_s * (1.0 - fraction) / fraction));
      eta = fmt::format("{}:{:02}", left / 60, left % 60);
    }
    const std::string tail = fmt::format(" {:3.0f}%  ETA {}  {}", fraction * 100, eta, what);
    const int bar =
        std::max(10, std::min(40, terminal_width() - static_cast<int>(tail.size()) - 3));
    const int filled = static_cast<int>(fraction * bar);
    std::string line = "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]" + tail;
    if (static_cast<int>(line.size()) >= terminal_width())
      line.resize(terminal_width() - 1);
    std::fprintf(stderr, "\r\x1b[2K%s", line.c_str());
    std::fflush(stderr);
    shown_ = true;
  }

  void clear() {
    if (shown_) {
      std::fprintf(stderr, "\r\x1b[2K");
      std::fflush(stderr);
      shown_ = false;
    }
  }

private:
  bool enabled_;
  bool shown_ = false;
  double last_ms_ = -1e9;
};

// ---- scan -----------------------------------------------------------------

int broadcast_scan(Context &ctx) {
  zq::Port port = open_port(ctx.settings);
  std::uint8_t entries[ZQ_SCAN_ENTRY_SIZE * 254];
  std::uint32_t count = 254;
  std::uint16_t status = 0;
  ZQ_Ping2(port.native(), &count, entries, &status);

  struct Found {
    int id;
    std::uint16_t status;
  };
  std::vector<Found> found;
  for (std::uint32_t i = 0; i < count; ++i)
    found.push_back({entries[3 * i],
                     static_cast<std::uint16_t>(entries[3 * i + 1] | (entries[3 * i + 2] << 8))});
  std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.id < b.id; });

  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  for (const Found &f : found) {
    const Identity who = identify(ctx, port, f.id);
    const std::uint16_t st = f.status ? f.status : who.status;
    devices.push_back({{"id", f.id},
                       {"model_number", opt_json(who.model)},
                       {"firmware_version", opt_json(who.firmware)},
                       {"status", status_json(st, ctx.map)}});
    rows.push_back({std::to_string(f.id), opt_hex(who.model, 4), opt_hex(who.firmware, 2),
                    status_text(st, ctx.map)});
  }
  ctx.out["port"] = ctx.settings.port;
  ctx.out["baud"] = port.baudrate();
  ctx.out["devices"] = devices;
  if (!ctx.settings.json) {
    if (!ctx.settings.quiet)
      fmt::print("{} device(s) answered on {} at {} bit/s\n", found.size(), ctx.settings.port,
                 port.baudrate());
    if (!found.empty())
      print_table({"ID", "MODEL", "FIRMWARE", "STATUS"}, rows, !ctx.settings.quiet);
  }
  if (found.empty()) {
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: no device answered (try: zqtool scan --sweep)\n");
    return kExitFailed;
  }
  return kExitOk;
}

std::vector<int> baud_list(const std::string &text) {
  std::vector<int> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    out.push_back(static_cast<int>(number_arg(item, 1, 100000000, "speed")));
    if (comma == std::string::npos)
      return out;
    start = comma + 1;
  }
}

int sweep_scan(Context &ctx, const ScanArgs &args) {
  const std::vector<int> bauds = args.bauds.empty() ? common_bauds() : baud_list(args.bauds);
  const std::vector<int> ids = parse_list(args.ids, 0, kMaxDeviceId, "ID");
  zq::Port port = open_port(ctx.settings);
  catch_interrupts();

  // A missed ping costs its whole reply timeout; answers are rare, so the
  // prediction counts every ping as a miss.
  auto cost_ms = [&](int baud) { return ctx.settings.offset() + 120000.0 / baud + 1.0; };
  double total = 0;
  for (int b : bauds)
    total += cost_ms(b) * static_cast<double>(ids.size());

  Progress progress(stderr_is_terminal() && !ctx.settings.json && !ctx.settings.quiet);
  const double start = now_ms();
  double done = 0;
  json devices = json::array(), skipped = json::array();
  std::vector<std::vector<std::string>> rows;
  for (int baud : bauds) {
    if (g_interrupted)
      break;
    if (!port.set_baudrate(baud)) {
      skipped.push_back(baud);
      done += cost_ms(baud) * static_cast<double>(ids.size());
      continue;
    }
    for (int id : ids) {
      if (g_interrupted)
        break;
      progress.show(done / total, (now_ms() - start) / 1000.0,
                    fmt::format("{} bit/s, ID {}, found {}", baud, id, rows.size()));
      if (port.ping(static_cast<std::uint8_t>(id))) {
        const Identity who = identify(ctx, port, id);
        devices.push_back({{"id", id},
                           {"baud", baud},
                           {"model_number", opt_json(who.model)},
                           {"firmware_version", opt_json(who.firmware)}});
        rows.push_back({std::to_string(id), std::to_string(baud), opt_hex(who.model, 4),
                        opt_hex(who.firmware, 2)});
      }
      done += cost_ms(baud);
    }
  }
  progress.clear();
  const bool complete = !g_interrupted;
  ctx.out["port"] = ctx.settings.port;
  ctx.out["sweep"] = true;
  ctx.out["bauds"] = bauds;
  ctx.out["ids"] = ids.size();
  ctx.out["complete"] = complete;
  ctx.out["unsupported_bauds"] = skipped;
  ctx.out["devices"] = devices;
  if (!ctx.settings.json) {
    if (!ctx.settings.quiet)
      fmt::print("{} device(s) found on {} ({} speed(s), {} ID(s) each{})\n", rows.size(),
                 ctx.settings.port, bauds.size(), ids.size(),
                 complete ? "" : "; interrupted, partial result");
    if (!rows.empty())
      print_table({"ID", "BAUD", "MODEL", "FIRMWARE"}, rows, !ctx.settings.quiet);
    for (const auto &b : skipped)
      fmt::print(stderr, "zqtool: the port refused {} bit/s; skipped\n", b.get<int>());
  }
  if (!complete) {
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: interrupted\n");
    return kExitInterrupted;
  }
  return rows.empty() ? kExitFailed : kExitOk;
}

} // namespace

void print_table(const std::vector<std::string> &header,
                 const std::vector<std::vector<std::string>> &rows, bool with_header) {
  std::vector<size_t> width(header.size(), 0);
  for (size_t c = 0; c < header.size(); ++c) {
    width[c] = with_header ? header[c].size() : 0;
    for (const auto &row : rows)
      width[c] = std::max(width[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string> &cells) {
    std::string s;
    for (size_t c = 0; c < cells.size(); ++c)
      s += c + 1 < cells.size() ? fmt::format("{:<{}}  ", cells[c], width[c]) : cells[c];
    s.erase(s.find_last_not_of(' ') + 1);
    fmt::print("{}\n", s);
  };
  if (with_header)
    line(header);
  for (const auto &row : rows)
    line(row);
}

const std::vector<int> &common_bauds() {
  static const std::vector<int> bauds = {9600,   19200,  57600,   115200,  200000,  250000,
                                         400000, 500000, 1000000, 2000000, 3000000, 4000000};
  return bauds;
}

int cmd_scan(Context &ctx, const ScanArgs &args) {
  return args.sweep ? sweep_scan(ctx, args) : broadcast_scan(ctx);
}

// ---- ping, reset ----------------------------------------------------------

int cmd_ping(Context &ctx, const std::vector<std::string> &id_args) {
  std::vector<int> ids;
  for (const auto &a : id_args)
    ids.push_back(id_arg(a));
  zq::Port port = open_port(ctx.settings);
  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  int rc = kExitOk;
  for (int id : ids) {
    const double t0 = now_ms();
    const auto r = port.ping(static_cast<std::uint8_t>(id));
    const double ms = now_ms() - t0;
    const bool ok = r.ok();
    const std::uint16_t status = r.status().bits;
    if (!ok)
      rc = kExitFailed;
    // A reply from another ID or of the wrong length sets no status bit.
    const std::string text = ok || status != 0 ? status_text(status, ctx.map) : "unexpected reply";
    devices.push_back({{"id", id},
                       {"ok", ok},
                       {"status", status_json(status, ctx.map)},
                       {"time_ms", std::round(ms * 100) / 100}});
    rows.push_back({std::to_string(id), text, ok ? fmt::format("{:.2f} ms", ms) : ""});
  }
  ctx.out["port"] = ctx.settings.port;
  ctx.out["baud"] = port.baudrate();
  ctx.out["devices"] = devices;
  if (!ctx.settings.json)
    print_table({"ID", "STATUS", "TIME"}, rows, !ctx.settings.quiet);
  return rc;
}

int cmd_reset(Context &ctx, const std::string &id_text) {
  const int id = id_arg(id_text);
  zq::Port port = open_port(ctx.settings);
  ctx.out["id"] = id;
  if (!confirm(ctx.settings,
               fmt::format("Reset device {} on {}: every register but the ID back to its default?",
                           id, ctx.settings.port))) {
    ctx.out["ok"] = false;
    ctx.out["declined"] = true;
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: nothing done\n");
    return kExitFailed;
  }
  const auto r = port.reset(static_cast<std::uint8_t>(id));
  const bool ok = r.ok();
  const std::uint16_t status = r.status().bits;
  ctx.out["ok"] = ok;
  ctx.out["status"] = status_json(status, ctx.map);
  if (!ctx.settings.json)
    fmt::print("ID {}: reset {}\n", id,
               ok ? (status ? "(" + status_text(status, ctx.map) + ")" : "done")
                  : "failed: " + status_text(status, ctx.map));
  return ok ? kExitOk : kExitFailed;
}

// ---- read, write, dump ----------------------------------------------------

namespace {

void print_decoded(const std::vector<Decoded> &rows, bool header, bool quiet) {
  std::vector<std::vector<std::string>> table;
  for (const Decoded &d : rows) {
    if (quiet) {
      fmt::print("{}\n", d.reg ? std::to_string(d.value) : hex_bytes(d.raw));
      continue;
    }
    if (d.reg != nullptr)
      table.push_back({fmt::format("0x{:02X}", d.address), d.reg->name,
                       d.reg->writable ? "RW" : "R", with_hex(d.value, d.reg->size), d.reg->unit});
    else
      table.push_back({fmt::format("0x{:02X}", d.address), "-", "", hex_bytes(d.raw), ""});
  }
  if (!quiet)
    print_table({"ADDR", "NAME", "ACCESS", "VALUE", "UNIT"}, table, header);
}

} // namespace

int cmd_read(Context &ctx, const std::string &id_text, const std::string &addr_text,
             const std::string &count_text) {
  const int id = id_arg(id_text);
  const Target t = target_arg(ctx, addr_text);
  const int count = count_text.empty()
                        ? (t.reg ? t.reg->size : 1)
                        : static_cast<int>(number_arg(count_text, 1, kMaxRead, "count"));
  if (t.address + count > 256)
    throw ToolError(kExitUsage, fmt::format("0x{:02X} + {} bytes runs past the end of the table",
                                            t.address, count));
  zq::Port port = open_port(ctx.settings);
  std::vector<std::uint8_t> bytes(static_cast<size_t>(count));
  const auto r =
      port.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(t.address), bytes);
  const bool ok = r.ok();
  const std::uint16_t status = r.status().bits;
  ctx.out["id"] = id;
  ctx.out["address"] = t.address;
  ctx.out["count"] = count;
  ctx.out["ok"] = ok;
  ctx.out["status"] = status_json(status, ctx.map);
  if (!ok) {
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: ID {}: read of {} byte(s) at 0x{:02X} failed: {}\n", id, count,
                 t.address, status_text(status, ctx.map));
    return kExitFailed;
  }
  const auto rows = decode(ctx.map, t.address, bytes);
  ctx.out["bytes"] = bytes;
  ctx.out["registers"] = decoded_json(rows);
  if (!ctx.settings.json)
    print_decoded(rows, true, ctx.settings.quiet);
  return kExitOk;
}

int cmd_write(Context &ctx, const std::string &id_text, const std::string &addr_text,
              const std::vector<std::string> &values, Width width) {
  const int id = id_arg(id_text, BROADCAST_ID);
  const Target t = target_arg(ctx, addr_text);
  if (width == Width::Auto)
    width = (t.reg && values.size() == 1) ? (t.reg->size == 2 ? Width::Word : Width::Byte)
                                          : Width::Block;
  if (width == Width::Byte && values.size() > 1)
    width = Width::Block;
  std::vector<std::uint8_t> bytes;
  for (const auto &v : values) {
    if (width == Width::Word) {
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
  if (count > kMaxWrite)
    throw ToolError(kExitUsage, fmt::format("{} bytes is more than one write can carry ({})", count,
                                            kMaxWrite));
  if (t.address + count > 256)
    throw ToolError(kExitUsage, fmt::format("0x{:02X} + {} bytes runs past the end of the table",
                                            t.address, count));
  zq::Port port = open_port(ctx.settings);
  const auto dev = static_cast<std::uint8_t>(id);
  const auto addr = static_cast<std::uint16_t>(t.address);
  const zq::Result<void> r =
      count == 1 ? port.write_byte(dev, addr, bytes[0])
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
  if (!ctx.settings.json) {
    const std::string where = t.reg ? fmt::format("{} (0x{:02X})", t.reg->name, t.address)
                                    : fmt::format("0x{:02X}", t.address);
    const std::string what = fmt::format("{}", fmt::join(values, " "));
    if (!ok)
      fmt::print(stderr, "zqtool: ID {}: write of {} to {} failed: {}\n", id, what, where,
                 status_text(status, ctx.map));
    else if (!ctx.settings.quiet)
      fmt::print("ID {}: {} <- {}{}\n", id, where, what,
                 id == BROADCAST_ID ? " (broadcast, no reply)"
                 : status           ? " (" + status_text(status, ctx.map) + ")"
                                    : "");
  }
  return ok ? kExitOk : kExitFailed;
}

int cmd_dump(Context &ctx, const std::string &id_text) {
  const int id = id_arg(id_text);
  const int end = ctx.map.table_end();
  if (end == 0)
    throw ToolError(kExitUsage, "the register map has no registers");
  zq::Port port = open_port(ctx.settings);
  std::vector<std::uint8_t> bytes(static_cast<size_t>(end));
  std::uint16_t status = 0;
  for (int at = 0; at < end; at += kMaxRead) {
    const int n = std::min(kMaxRead, end - at);
    const auto r =
        port.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(at),
                        std::span(bytes).subspan(static_cast<size_t>(at), static_cast<size_t>(n)));
    status = r.status().bits;
    if (!r) {
      ctx.out["id"] = id;
      ctx.out["ok"] = false;
      ctx.out["status"] = status_json(status, ctx.map);
      if (!ctx.settings.json)
        fmt::print(stderr, "zqtool: ID {}: read of 0x{:02X}..0x{:02X} failed: {}\n", id, at,
                   at + n - 1, status_text(status, ctx.map));
      return kExitFailed;
    }
  }
  auto rows = decode(ctx.map, 0, bytes);
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Decoded &d) { return !d.reg; }),
             rows.end());
  ctx.out["id"] = id;
  ctx.out["baud"] = port.baudrate();
  ctx.out["map"] = ctx.map.model;
  ctx.out["ok"] = true;
  ctx.out["status"] = status_json(status, ctx.map);
  ctx.out["registers"] = decoded_json(rows);
  if (!ctx.settings.json) {
    if (!ctx.settings.quiet)
      fmt::print("ID {} on {} at {} bit/s, register map: {}\n", id, ctx.settings.port,
                 port.baudrate(), ctx.map.model);
    print_decoded(rows, true, ctx.settings.quiet);
  }
  return kExitOk;
}

// ---- sync-write, sync-read ------------------------------------------------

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
      const long long max = (1LL << (8 * len)) - 1;
      auto v = static_cast<std::uint32_t>(number_arg(value, 0, max, "value"));
      for (int i = 0; i < len; ++i, v >>= 8)
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    fits = fits && group.add(static_cast<std::uint8_t>(id), bytes);
    devices.push_back({{"id", id}, {"bytes", bytes}});
  }
  if (!fits)
    throw ToolError(kExitUsage, fmt::format("{} devices of {} byte(s) do not fit one packet",
                                            pairs.size(), len));
  if (t.address + len > 256)
    throw ToolError(kExitUsage, "the range runs past the end of the table");
  zq::Port port = open_port(ctx.settings);
  const auto sent = group.send(port);
  const bool ok = sent.ok();
  const std::uint16_t status = sent.status().bits;
  ctx.out["address"] = t.address;
  ctx.out["length"] = len;
  ctx.out["devices"] = devices;
  ctx.out["ok"] = ok;
  ctx.out["status"] = status_json(status, ctx.map);
  if (!ctx.settings.json) {
    if (!ok)
      fmt::print(stderr, "zqtool: sync write failed: {}\n", status_text(status, ctx.map));
    else if (!ctx.settings.quiet)
      fmt::print("sync write of {} byte(s) at {} to {} device(s): sent (no replies)\n", len,
                 t.reg ? fmt::format("{} (0x{:02X})", t.reg->name, t.address)
                       : fmt::format("0x{:02X}", t.address),
                 pairs.size());
  }
  return ok ? kExitOk : kExitFailed;
}

int cmd_sync_read(Context &ctx, const std::string &addr_text, const std::string &len_text,
                  const std::vector<std::string> &id_args) {
  const Target t = target_arg(ctx, addr_text);
  const int len = static_cast<int>(number_arg(len_text, 1, kMaxRead, "length"));
  if (t.address + len > 256)
    throw ToolError(kExitUsage, "the range runs past the end of the table");
  std::vector<std::uint8_t> request = {static_cast<std::uint8_t>(t.address),
                                       static_cast<std::uint8_t>(len)};
  for (const auto &a : id_args)
    request.push_back(static_cast<std::uint8_t>(id_arg(a)));
  const size_t n = id_args.size();
  std::vector<std::uint8_t> result(n * static_cast<size_t>(len + 3), 0);
  zq::Port port = open_port(ctx.settings);
  std::uint16_t status = 0;
  const bool ok =
      ZQ_ReadSyncData(port.native(), request.data(), static_cast<std::uint32_t>(request.size()),
                      result.data(), &status) != 0;
  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < n; ++i) {
    const std::uint8_t *e = &result[i * static_cast<size_t>(len + 3)];
    const auto st = static_cast<std::uint16_t>(e[1] | e[2] << 8);
    const bool dev_ok = (st & 0xFF00u) == 0 && (st & EXCHANGE_ERROR_MASK) == 0;
    std::vector<std::uint8_t> bytes(e + 3, e + 3 + len);
    json d = {{"id", e[0]}, {"ok", dev_ok}, {"status", status_json(st, ctx.map)}};
    std::string value;
    if (dev_ok) {
      d["bytes"] = bytes;
      if (len <= 4) {
        d["value"] = little_endian(bytes.data(), len);
        value = std::to_string(little_endian(bytes.data(), len));
      } else {
        value = hex_bytes(bytes);
      }
    }
    devices.push_back(d);
    rows.push_back({std::to_string(e[0]), status_text(st, ctx.map), value});
  }
  ctx.out["address"] = t.address;
  ctx.out["length"] = len;
  ctx.out["ok"] = ok;
  ctx.out["devices"] = devices;
  if (!ctx.settings.json)
    print_table({"ID", "STATUS", t.reg && t.reg->size == len ? t.reg->name : "VALUE"}, rows,
                !ctx.settings.quiet);
  return ok ? kExitOk : kExitFailed;
}

// ---- monitor --------------------------------------------------------------

int cmd_monitor(Context &ctx, const MonitorArgs &args) {
  std::vector<int> ids;
  for (const auto &a : args.ids)
    ids.push_back(id_arg(a));
  std::vector<Register> regs;
  for (const auto &r : args.regs) {
    const Target t = target_arg(ctx, r);
    regs.push_back(t.reg ? *t.reg
                         : Register{fmt::format("0x{:02X}", t.address), t.address, 1, true, "",
                                    fmt::format("0x{:02X}", t.address)});
  }
  if (!(args.rate > 0 && args.rate <= 1000))
    throw ToolError(kExitUsage, "--rate must be above 0 and at most 1000 Hz");
  int lo = 255, hi = 0;
  for (const Register &r : regs) {
    lo = std::min(lo, r.address);
    hi = std::max(hi, r.end());
  }
  // What each device is asked per sample: the whole range in one read when
  // it fits, else each register on its own; one group read per piece.
  struct Piece {
    int address, length;
  };
  std::vector<Piece> pieces;
  if (hi - lo <= kMaxRead)
    pieces.push_back({lo, hi - lo});
  else
    for (const Register &r : regs)
      pieces.push_back({r.address, r.size});
  auto groups_of = [&](zq::GroupMode mode) {
    std::vector<zq::GroupRead> groups;
    for (const Piece &p : pieces) {
      auto g = make_group_read(mode, ids, p.address, p.length);
      if (!g)
        return std::vector<zq::GroupRead>{};
      groups.push_back(std::move(*g));
    }
    return groups;
  };
  std::vector<zq::GroupRead> groups;
  zq::GroupMode used = zq::GroupMode::each;
  if (args.group != Group::automatic) {
    used = group_mode(args.group);
    groups = groups_of(used);
    if (groups.empty())
      throw ToolError(kExitUsage, fmt::format("{} devices do not fit one {} read request",
                                              ids.size(), group_name(args.group)));
  }

  std::ofstream csv;
  if (!args.csv.empty()) {
    csv.open(args.csv);
    if (!csv)
      throw ToolError(kExitFailed, fmt::format("cannot write {}", args.csv));
    csv << "time,elapsed_s";
    for (int id : ids)
      for (const Register &r : regs)
        csv << fmt::format(",{}.{}", id, r.name);
    csv << '\n';
  }

  zq::Port port = open_port(ctx.settings);
  catch_interrupts();
  // auto: the first sample is read by sync, else bulk, else each reads. A
  // mode that every device answers wins at once; otherwise the first group
  // mode that lost no device answering single reads, else single reads.
  const bool probed = args.group == Group::automatic;
  if (probed) {
    auto answered = [&](const std::vector<zq::GroupRead> &gs, size_t d) {
      return std::all_of(gs.begin(), gs.end(), [d](const zq::GroupRead &g) { return g.ok(d); });
    };
    std::vector<std::pair<zq::GroupMode, std::vector<zq::GroupRead>>> tried;
    for (const zq::GroupMode mode :
         {zq::GroupMode::sync, zq::GroupMode::bulk, zq::GroupMode::each}) {
      auto gs = groups_of(mode);
      if (gs.empty())
        continue;
      bool all = true;
      for (zq::GroupRead &g : gs)
        all = g.run(port) && all;
      tried.emplace_back(mode, std::move(gs));
      if (all)
        break;
    }
    size_t pick = tried.size() - 1; // every device answered it, or each reads
    if (tried[pick].first == zq::GroupMode::each) {
      const auto &single = tried[pick].second;
      for (size_t m = 0; m + 1 < tried.size(); ++m) {
        bool lost = false, any = false;
        for (size_t d = 0; d < ids.size(); ++d) {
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
    used = tried[pick].first;
    groups = std::move(tried[pick].second);
  }
  const char *mode_name = group_name(used);
  const bool live = stdout_is_terminal() && !ctx.settings.json;
  const auto period = std::chrono::duration<double>(1.0 / args.rate);
  const auto start = std::chrono::steady_clock::now();
  json samples = json::array();
  bool any_failed = false;
  int drawn_lines = 0;

  for (int k = 0; !g_interrupted; ++k) {
    if (args.count > 0 && k >= args.count)
      break;
    const auto due =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * k);
    if (args.duration > 0 &&
        due - start > std::chrono::duration<double>(args.duration) + period / 2)
      break;
    // Sleep until the sample is due; Ctrl-C cuts the sleep short.
    while (!g_interrupted) {
      const auto left = due - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      nanosleep(&ts, nullptr);
    }
    if (g_interrupted)
      break;
    const auto wall = std::chrono::system_clock::now();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The first sample of auto was read by the probe.
    if (!(probed && k == 0))
      for (zq::GroupRead &g : groups)
        g.run(port);
    // values[device][register]: a value, or the status of the failed read
    std::vector<std::vector<std::optional<std::uint32_t>>> values(ids.size());
    std::vector<std::vector<std::uint16_t>> statuses(ids.size());
    for (size_t d = 0; d < ids.size(); ++d) {
      values[d].resize(regs.size());
      statuses[d].resize(regs.size(), 0);
      for (size_t r = 0; r < regs.size(); ++r) {
        const size_t p = pieces.size() == 1 ? 0 : r;
        statuses[d][r] = groups[p].status(d).bits;
        if (groups[p].ok(d))
          values[d][r] = little_endian(
              groups[p].data(d).data() + (regs[r].address - pieces[p].address), regs[r].size);
      }
      for (const auto &v : values[d])
        any_failed = any_failed || !v;
    }

    auto cell = [&](size_t d, size_t r) {
      return values[d][r] ? std::to_string(*values[d][r]) : status_text(statuses[d][r], ctx.map);
    };
    if (csv.is_open()) {
      csv << utc_timestamp(wall) << ',' << fmt::format("{:.3f}", elapsed);
      for (size_t d = 0; d < ids.size(); ++d)
        for (size_t r = 0; r < regs.size(); ++r)
          csv << ',' << (values[d][r] ? std::to_string(*values[d][r]) : std::string());
      csv << '\n';
      csv.flush();
    }
    if (ctx.settings.json) {
      json devs = json::array();
      for (size_t d = 0; d < ids.size(); ++d) {
        json vals = json::object(), errs = json::object();
        for (size_t r = 0; r < regs.size(); ++r) {
          if (values[d][r])
            vals[regs[r].name] = *values[d][r];
          else
            errs[regs[r].name] = status_json(statuses[d][r], ctx.map);
        }
        devs.push_back({{"id", ids[d]}, {"values", vals}, {"errors", errs}});
      }
      samples.push_back({{"time", utc_timestamp(wall)},
                         {"elapsed", std::round(elapsed * 1000) / 1000},
                         {"devices", devs}});
    } else if (live) {
      std::vector<std::string> lines;
      if (!ctx.settings.quiet)
        lines.push_back(fmt::format("{} at {} bit/s, {} reads, {:g} Hz, {:.1f} s  (Ctrl-C to stop)",
                                    ctx.settings.port, port.baudrate(), mode_name, args.rate,
                                    elapsed));
      std::vector<std::string> header = {"ID"};
      for (const Register &r : regs)
        header.push_back(r.unit.empty() ? r.name : fmt::format("{} [{}]", r.name, r.unit));
      std::vector<size_t> width;
      for (const auto &h : header)
        width.push_back(std::max<size_t>(h.size(), 8));
      auto row_text = [&](const std::vector<std::string> &cells) {
        std::string s;
        for (size_t c = 0; c < cells.size(); ++c)
          s += fmt::format("{}{:>{}}", c == 0 ? "" : "  ", cells[c], c == 0 ? 3 : width[c]);
        return s;
      };
      lines.push_back(row_text(header));
      for (size_t d = 0; d < ids.size(); ++d) {
        std::vector<std::string> cells = {std::to_string(ids[d])};
        for (size_t r = 0; r < regs.size(); ++r)
          cells.push_back(cell(d, r));
        lines.push_back(row_text(cells));
      }
      std::string frame;
      if (drawn_lines > 0)
        frame += fmt::format("\x1b[{}F", drawn_lines); // back to the table's first line
      for (const auto &l : lines)
        frame += "\x1b[2K" + l + "\n";
      fmt::print("{}", frame);
      std::fflush(stdout);
      drawn_lines = static_cast<int>(lines.size());
    } else {
      std::string line = fmt::format("{:.3f}", elapsed);
      for (size_t d = 0; d < ids.size(); ++d)
        for (size_t r = 0; r < regs.size(); ++r)
          line += fmt::format(" {}.{}={}", ids[d], regs[r].name, cell(d, r));
      fmt::print("{}\n", line);
      std::fflush(stdout);
    }
  }
  ctx.out["port"] = ctx.settings.port;
  ctx.out["baud"] = port.baudrate();
  ctx.out["rate"] = args.rate;
  ctx.out["group"] = mode_name;
  ctx.out["ids"] = ids;
  json reg_names = json::array();
  for (const Register &r : regs)
    reg_names.push_back(
        {{"name", r.name}, {"address", r.address}, {"size", r.size}, {"unit", r.unit}});
  ctx.out["registers"] = reg_names;
  ctx.out["interrupted"] = g_interrupted != 0;
  ctx.out["samples"] = samples;
  // Each device's reads, summed over the pieces of a sample.
  json health = json::array();
  for (size_t d = 0; d < ids.size(); ++d) {
    zq::DeviceHealth sum;
    for (const zq::GroupRead &g : groups) {
      const zq::DeviceHealth &h = g.health(d);
      sum.successes += h.successes;
      sum.timeouts += h.timeouts;
      sum.checksum_errors += h.checksum_errors;
      sum.device_errors += h.device_errors;
      sum.other_errors += h.other_errors;
    }
    health.push_back({{"id", ids[d]},
                      {"successes", sum.successes},
                      {"timeouts", sum.timeouts},
                      {"checksum_errors", sum.checksum_errors},
                      {"device_errors", sum.device_errors},
                      {"other_errors", sum.other_errors}});
  }
  ctx.out["health"] = health;
  return any_failed ? kExitFailed : kExitOk;
}

// ---- set-id, set-baud -----------------------------------------------------

int cmd_set_id(Context &ctx, const std::string &old_text, const std::string &new_text) {
  const int old_id = id_arg(old_text), new_id = id_arg(new_text);
  if (old_id == new_id)
    throw ToolError(kExitUsage, "the old and the new ID are the same");
  const Register &id_reg = ctx.map.require("id");
  zq::Port port = open_port(ctx.settings);
  ctx.out["old"] = old_id;
  ctx.out["new"] = new_id;
  if (port.ping(static_cast<std::uint8_t>(new_id)))
    throw ToolError(kExitFailed,
                    fmt::format("ID {} is taken already: a device answers to it", new_id));
  if (!confirm(ctx.settings, fmt::format("Change the ID of device {} on {} to {}?", old_id,
                                         ctx.settings.port, new_id))) {
    ctx.out["ok"] = false;
    ctx.out["declined"] = true;
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: nothing done\n");
    return kExitFailed;
  }
  const auto w =
      port.write_byte(static_cast<std::uint8_t>(old_id), static_cast<std::uint16_t>(id_reg.address),
                      static_cast<std::uint8_t>(new_id));
  const bool written = w.ok();
  const std::uint16_t status = w.status().bits;
  ctx.out["status"] = status_json(status, ctx.map);
  if (!written) {
    ctx.out["ok"] = false;
    ctx.out["confirmed"] = false;
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: ID {}: write of the new ID failed: {}\n", old_id,
                 status_text(status, ctx.map));
    return kExitFailed;
  }
  const auto echo = port.ping(static_cast<std::uint8_t>(new_id));
  const bool answers = echo.ok();
  const std::uint16_t ping_status = echo.status().bits;
  ctx.out["ok"] = answers;
  ctx.out["confirmed"] = answers;
  if (!ctx.settings.json) {
    if (answers)
      fmt::print("ID {} -> {}: done, the device answers to {}\n", old_id, new_id, new_id);
    else
      fmt::print(stderr, "zqtool: ID {} -> {}: written, but ID {} does not answer: {}\n", old_id,
                 new_id, new_id, status_text(ping_status, ctx.map));
  }
  return answers ? kExitOk : kExitFailed;
}

int cmd_set_baud(Context &ctx, const std::string &baud_text,
                 const std::vector<std::string> &id_args, bool all) {
  const int baud = static_cast<int>(number_arg(baud_text, 1, 100000000, "speed"));
  if (all == !id_args.empty())
    throw ToolError(kExitUsage, "give the devices' IDs or --all (not both)");
  const Register &baud_reg = ctx.map.require("baud_code");
  const long code = std::lround(static_cast<double>(ctx.map.baud_clock) / baud) - 1;
  const double actual = code >= 0 ? static_cast<double>(ctx.map.baud_clock) / (code + 1) : 0;
  if (code < 0 || code > 253 || std::fabs(actual - baud) / baud > 0.03)
    throw ToolError(kExitUsage,
                    fmt::format("{} bit/s cannot be set: the speeds are {} / (code + 1), code "
                                "0..253, within 3%",
                                baud, ctx.map.baud_clock));
  std::vector<int> ids;
  for (const auto &a : id_args)
    ids.push_back(id_arg(a));

  zq::Port port = open_port(ctx.settings);
  const int old_baud = port.baudrate();
  if (all) {
    // Who is there now, so that each can be asked again at the new speed.
    std::uint8_t entries[ZQ_SCAN_ENTRY_SIZE * 254];
    std::uint32_t count = 254;
    ZQ_Ping2(port.native(), &count, entries, nullptr);
    for (std::uint32_t i = 0; i < count; ++i)
      ids.push_back(entries[3 * i]);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  ctx.out["from"] = old_baud;
  ctx.out["to"] = baud;
  ctx.out["code"] = code;
  ctx.out["all"] = all;
  const std::string who =
      all ? fmt::format("every device on {} ({} found)", ctx.settings.port, ids.size())
          : fmt::format("device(s) {} on {}", fmt::join(ids, ", "), ctx.settings.port);
  if (!confirm(ctx.settings, fmt::format("Change the line speed of {} from {} to {} bit/s?", who,
                                         old_baud, baud))) {
    ctx.out["ok"] = false;
    ctx.out["declined"] = true;
    if (!ctx.settings.json)
      fmt::print(stderr, "zqtool: nothing done\n");
    return kExitFailed;
  }

  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  std::vector<int> written;
  std::uint16_t status = 0;
  const auto reg = static_cast<std::uint16_t>(baud_reg.address);
  if (all) {
    const auto w = port.write_byte(BROADCAST_ID, reg, static_cast<std::uint8_t>(code));
    status = w.status().bits;
    if (!w)
      throw ToolError(kExitFailed,
                      fmt::format("broadcast write failed: {}", status_text(status, ctx.map)));
    written = ids;
  } else {
    for (int id : ids) {
      const auto w =
          port.write_byte(static_cast<std::uint8_t>(id), reg, static_cast<std::uint8_t>(code));
      status = w.status().bits;
      if (w) {
        written.push_back(id);
      } else {
        devices.push_back({{"id", id},
                           {"ok", false},
                           {"written", false},
                           {"status", status_json(status, ctx.map)}});
        rows.push_back({std::to_string(id), "write failed: " + status_text(status, ctx.map)});
      }
    }
  }
  if (!port.set_baudrate(baud))
    throw ToolError(kExitFailed, fmt::format("the devices were told {} bit/s, but the port refused "
                                             "that speed",
                                             baud));
  // With --all and nobody found before the change, nothing can be checked.
  bool all_ok = rows.empty() && !(all && ids.empty());
  for (int id : written) {
    const auto r = port.ping(static_cast<std::uint8_t>(id));
    const bool ok = r.ok();
    const std::uint16_t st = r.status().bits;
    all_ok = all_ok && ok;
    devices.push_back(
        {{"id", id}, {"ok", ok}, {"written", true}, {"status", status_json(st, ctx.map)}});
    rows.push_back({std::to_string(id), ok ? fmt::format("answers at {} bit/s", baud)
                                           : fmt::format("no answer at {} bit/s ({})", baud,
                                                         status_text(st, ctx.map))});
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto &a, const auto &b) { return std::stoi(a[0]) < std::stoi(b[0]); });
  ctx.out["ok"] = all_ok;
  ctx.out["devices"] = devices;
  if (!ctx.settings.json) {
    if (!ctx.settings.quiet)
      fmt::print("{} -> {} bit/s (baud code {}){}\n", old_baud, baud, code,
                 all ? " by broadcast" : "");
    print_table({"ID", "RESULT"}, rows, !ctx.settings.quiet);
    if (all && ids.empty())
      fmt::print(stderr, "zqtool: no device answered before the change; none could be checked\n");
  }
  return all_ok ? kExitOk : kExitFailed;
}

} // namespace zqtool
