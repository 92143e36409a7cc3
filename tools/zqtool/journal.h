// SPDX-License-Identifier: MIT
// The journal: every write zqtool makes to a device's persistent registers,
// one JSON line each, under the user's state directory. Appends are locked
// and flushed before the write is reported; a line that cannot be read is
// reported and skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli_helpers.h"

namespace zqtool {

struct JournalEntry {
  int line = 0; // 1-based, in the file: the number `undo` takes
  std::string time, port, command;
  int baud = 0; // the line speed the write went at
  int id = 0;
  int address = 0;
  std::optional<std::vector<std::uint8_t>> old_bytes; // none if they could not be read
  std::vector<std::uint8_t> new_bytes;
  bool ok = false; // the device confirmed the write
  int undo_of = 0; // the line this write undid, 0 if none
};

// The journal's file (ZQTOOL_JOURNAL overrides it).
std::string journal_path();

// Appends one entry (time filled in); throws ToolError when it cannot.
void journal_append(JournalEntry entry);

// True when a write at [address, address + count) touches a persistent
// register.
bool is_persistent(int address, int count);

struct JournalContents {
  std::vector<JournalEntry> entries;
  std::vector<std::string> problems; // "line 7: ..."
};
JournalContents journal_read();

// Writes `bytes` at `address` of device `id` (one write) and journals it
// when it touches a persistent register: `old` is what was there before,
// if known. The journal line is flushed before this returns.
zq::Result<void> write_recorded(const Settings &settings, const zq::Port &port, int id, int address,
                                const std::vector<std::uint8_t> &bytes,
                                std::optional<std::vector<std::uint8_t>> old,
                                const std::string &command, int undo_of = 0);

// Journals a change already made (a reset, a sync write): nothing is
// written to the device.
void record_change(const Settings &settings, const zq::Port &port, int id, int address,
                   std::optional<std::vector<std::uint8_t>> old, std::vector<std::uint8_t> now,
                   bool ok, const std::string &command);

// Reads `count` bytes at `address` of device `id`; nullopt when it fails.
std::optional<std::vector<std::uint8_t>> read_bytes(const zq::Port &port, int id, int address,
                                                    int count);

} // namespace zqtool
