// SPDX-License-Identifier: MIT
// The journal: every change zqtool makes to devices' persistent registers,
// under the user's state directory, written ahead. A change's intent (one
// JSON line per device write: the device, its old bytes, the new ones) is
// appended and flushed before the first byte goes to the bus; its outcome
// (one line) after. An intent without an outcome is an unfinished change,
// which `zqtool recover` takes back. Appends are locked and start on a fresh
// line; a line that cannot be read is reported and skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli_helpers.h"
#include "register_map.h"

namespace zqtool {

struct JournalEntry {
  int line = 0; // 1-based, in the file: the number `undo` takes
  std::string time, port, command;
  int baud = 0; // the line speed the write went at
  int id = 0;
  int address = 0;
  std::optional<std::vector<std::uint8_t>> old_bytes; // none if they could not be read
  std::vector<std::uint8_t> new_bytes;                // empty: not known before the change (reset)
  bool ok = false;                                    // the device confirmed the write
  int undo_of = 0;                                    // the line this write undid, 0 if none
  // The change the write belongs to ("" in entries of one line, which are
  // finished by their nature) and what became of it.
  std::string change;
  bool finished = true;
  std::string outcome; // "done", "taken back", "recovered", ...
};

// The journal's file (ZQTOOL_JOURNAL overrides it).
std::string journal_path();

// True when a write at [address, address + count) touches a persistent
// register.
bool is_persistent(int address, int count);

struct JournalContents {
  std::vector<JournalEntry> entries;
  std::vector<std::string> problems; // "line 7: ..."
};
JournalContents journal_read();

// One device write of a change, as planned.
struct PlannedWrite {
  int id = 0;
  int address = 0;
  std::optional<std::vector<std::uint8_t>> old_bytes;
  std::vector<std::uint8_t> new_bytes; // empty: known only after the change
};

// A change of persistent registers, written ahead. The constructor appends
// the intent and flushes it; when the journal cannot take it, it throws
// ToolError (exit 1) saying that nothing was changed, and the caller has not
// touched the bus. finish() appends the outcome.
class JournalChange {
public:
  JournalChange(const Settings &settings, int baud, std::string command,
                std::vector<PlannedWrite> writes, int undo_of = 0);
  // `ok`: each write confirmed, in the order planned; `now`: the bytes of
  // writes planned without new bytes, once known. Throws ToolError when the
  // journal cannot take it (the change is then listed as unfinished).
  void finish(const std::string &outcome, const std::vector<bool> &ok,
              const std::vector<std::vector<std::uint8_t>> &now = {});
  const std::string &id() const { return id_; }

private:
  std::string id_;
};

// Appends the outcome of the change `change_id` (recover uses it for a
// change another run left unfinished).
void journal_outcome(const std::string &change_id, const std::string &outcome,
                     const std::vector<bool> &ok,
                     const std::vector<std::vector<std::uint8_t>> &now = {});

// Writes `bytes` at `address` of device `id` (one write) and journals it,
// ahead, when it touches a persistent register: `old` is what was there
// before, if known. Throws ToolError before the write when the journal
// cannot take it.
zq::Result<void> write_recorded(const Settings &settings, const zq::Port &port, int id, int address,
                                const std::vector<std::uint8_t> &bytes,
                                std::optional<std::vector<std::uint8_t>> old,
                                const std::string &command, int undo_of = 0);

// Where a device answers: its ID and line speed.
struct Place {
  int id;
  int baud;
  bool operator==(const Place &) const = default;
};

// Where a device at `before` is after an entry's new bytes (or, with `old`,
// its old ones), as far as they cover the ID and the speed.
Place place_after(const RegisterMap &map, const JournalEntry &e, Place before, bool old);

// Reads `count` bytes at `address` of device `id`; nullopt when it fails.
std::optional<std::vector<std::uint8_t>> read_bytes(const zq::Port &port, int id, int address,
                                                    int count);

// The bytes a write is about to replace, for the journal: asked a second
// time when the first read fails (a lost old value cannot be written back).
std::optional<std::vector<std::uint8_t>> read_old_bytes(const zq::Port &port, int id, int address,
                                                        int count);

} // namespace zqtool
