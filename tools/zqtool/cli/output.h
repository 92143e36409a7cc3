// SPDX-License-Identifier: MIT
// Output shared by the commands: tables, values with their hex, status words
// as JSON, decoded register blocks, timestamps and the progress bar. Nothing
// here talks to a device.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "register_map.h"

namespace zqtool {

using json = nlohmann::ordered_json;

// A left-aligned text table with a header row.
void print_table(const std::vector<std::string> &header,
                 const std::vector<std::vector<std::string>> &rows, bool with_header);

std::uint32_t little_endian(const std::uint8_t *p, int size);
json status_json(std::uint16_t status, const RegisterMap &map);
std::string hex_bytes(const std::vector<std::uint8_t> &bytes);
std::string with_hex(std::uint32_t value, int size);
std::string opt_hex(const std::optional<std::uint32_t> &v, int digits); // "-" when empty
json opt_json(const std::optional<std::uint32_t> &v);                   // null when empty

// One row of a decoded block: a mapped register, or a run of unmapped bytes.
struct Decoded {
  int address;
  const Register *reg;
  std::uint32_t value;
  std::vector<std::uint8_t> raw; // unmapped bytes (reg == nullptr)
};
std::vector<Decoded> decode(const RegisterMap &map, int start,
                            const std::vector<std::uint8_t> &bytes);
json decoded_json(const std::vector<Decoded> &rows);

double now_ms(); // the library's clock
std::string utc_timestamp(std::chrono::system_clock::time_point t);

// Writes `text` to standard output; a failed write (a full disk, a closed
// pipe) is a ToolError with the system's reason.
void print_out(const std::string &text);

// A progress bar on stderr, on terminals only.
class Progress {
public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { clear(); }
  // fraction 0..1 of the predicted work, seconds elapsed, what is going on.
  void show(double fraction, double elapsed_s, const std::string &what);
  void clear();

private:
  bool enabled_;
  bool shown_ = false;
  double last_ms_ = -1e9;
};

} // namespace zqtool
