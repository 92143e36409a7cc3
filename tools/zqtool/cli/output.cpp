// SPDX-License-Identifier: MIT
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "cli_helpers.h"
#include "os.h"
#include "zqlib.hpp"

namespace zqtool {

// Formats values, register blocks and timestamps for the commands and writes them out. Table lines
// go one at a time through print_out, which throws a ToolError when standard output does not take
// the text. decode cuts a run of device bytes into rows by the register map, and decoded_json
// keeps the mapped ones. Progress works apart from these: it redraws one line of stderr in place
// and remembers when it last drew and whether there is something to erase.
void print_table(const std::vector<std::string> &header,
                 const std::vector<std::vector<std::string>> &rows, bool with_header) {
  std::vector<size_t> width(header.size(), 0);
  for (size_t c = 0; c < header.size(); ++c) {
    width[c] = with_header ? header[c].size() : 0;
    // Each row needs a cell for every header column, also when the header itself is not printed.
    for (const auto &row : rows)
      width[c] = std::max(width[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string> &cells) {
    std::string s;
    for (size_t c = 0; c < cells.size(); ++c)
      s += c + 1 < cells.size() ? fmt::format("{:<{}}  ", cells[c], width[c]) : cells[c];
    // A line of nothing but blanks becomes empty: npos + 1 wraps to 0.
    s.erase(s.find_last_not_of(' ') + 1);
    print_out(s + "\n");
  };
  if (with_header)
    line(header);
  for (const auto &row : rows)
    line(row);
}

std::uint32_t little_endian(const std::uint8_t *p, int size) {
  std::uint32_t v = 0;
  // Goes from the last byte to the first: 2C 01 gives 0x01, then 0x012C, which is 300.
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

std::vector<Decoded> decode(const RegisterMap &map, int start,
                            const std::vector<std::uint8_t> &bytes) {
  std::vector<Decoded> rows;
  const int end = start + static_cast<int>(bytes.size());
  for (int a = start; a < end;) {
    const Register *r = map.at(a);
    // A register running past the block is not decoded: with 3 bytes from 0 and a two-byte
    // register at 2, its end 4 is beyond 3 and byte 2 stays raw.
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

double now_ms() {
  return zq::now_ms();
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  const std::tm tm = os::utc_time(secs);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

std::string opt_hex(const std::optional<std::uint32_t> &v, int digits) {
  return v ? fmt::format("0x{:0{}X}", *v, digits) : "-";
}

json opt_json(const std::optional<std::uint32_t> &v) {
  return v ? json(*v) : json(nullptr);
}

void print_out(const std::string &text) {
  // Flushed at once, so that a failure of the buffered write shows here and not at exit.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw ToolError(kExitFailed, fmt::format("cannot write the output: {}", std::strerror(errno)));
}

// ---- Progress bar (stderr, terminals only) --------------------------------

void Progress::show(double fraction, double elapsed_s, const std::string &what) {
  if (!enabled_)
    return;
  const double now = now_ms();
  // Redraws at most every 100 ms, but the finished bar is let through.
  if (now - last_ms_ < 100 && fraction < 1.0)
    return;
  last_ms_ = now;
  std::string eta = "--:--";
  // 10 s spent at a fraction of 0.25 leave 10 * 0.75 / 0.25 = 30 s, shown as 0:30. A fraction of 0
  // would divide by zero.
  if (fraction > 0 && (fraction > 0.01 || elapsed_s > 1.0)) {
    const int left = static_cast<int>(std::lround(elapsed_s * (1.0 - fraction) / fraction));
    eta = fmt::format("{}:{:02}", left / 60, left % 60);
  }
  const std::string tail = fmt::format(" {:3.0f}%  ETA {}  {}", fraction * 100, eta, what);
  const int width = os::terminal_width();
  // The 3 stands for the two brackets and one free column.
  const int bar = std::max(10, std::min(40, width - static_cast<int>(tail.size()) - 3));
  const int filled = static_cast<int>(fraction * bar);
  std::string line = "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]" + tail;
  // A wrapped line could not be erased: the carriage return goes back only to the start of its
  // last row.
  if (static_cast<int>(line.size()) >= width)
    line.resize(width - 1);
  std::fprintf(stderr, "\r\x1b[2K%s", line.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  if (shown_) {
    std::fprintf(stderr, "\r\x1b[2K");
    std::fflush(stderr);
    shown_ = false;
  }
}

} // namespace zqtool
