// SPDX-License-Identifier: MIT
#include "journal.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "os.h"
#include "output.h"

namespace zqtool {

// Logs changes to persistent registers as one JSON object per line and reads them back.
// write_recorded and record_change both fill an entry through record, which takes the line speed
// from the port and passes the entry to journal_append, where the timestamp is added. journal_read
// rebuilds the entries with their line numbers, the numbers that undo_of refers to. Writer and
// reader look the path up on each call.
std::string journal_path() {
  if (const char *p = std::getenv("ZQTOOL_JOURNAL"); p != nullptr && *p != '\0')
    return p;
  return os::state_directory() + "/journal.jsonl";
}

bool is_persistent(int address, int count) {
  // The persistent range ends just before kPersistentEnd. A block that starts below it and runs
  // past it still counts, and write_recorded then journals all of its bytes.
  return address < kPersistentEnd && address + count > 0;
}

void journal_append(JournalEntry e) {
  nlohmann::ordered_json j = {
      {"time", utc_timestamp(std::chrono::system_clock::now())},
      {"port", e.port},
      {"baud", e.baud},
      {"id", e.id},
      {"address", e.address},
      {"old", e.old_bytes ? nlohmann::ordered_json(*e.old_bytes) : nlohmann::ordered_json(nullptr)},
      {"new", e.new_bytes},
      {"ok", e.ok},
      {"command", e.command}};
  if (e.undo_of > 0)
    j["undo_of"] = e.undo_of;
  const std::string path = journal_path();
  if (!os::append_locked(path, j.dump() + "\n"))
    throw ToolError(kExitFailed,
                    fmt::format("the write was made, but the journal {} could not record it: {}",
                                path, std::strerror(errno)));
}

JournalContents journal_read() {
  JournalContents c;
  std::ifstream in(journal_path());
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    try {
      const auto j = nlohmann::json::parse(text);
      JournalEntry e;
      e.line = line;
      e.time = j.at("time").get<std::string>();
      e.port = j.at("port").get<std::string>();
      e.command = j.value("command", "");
      e.baud = j.at("baud").get<int>();
      e.id = j.at("id").get<int>();
      e.address = j.at("address").get<int>();
      if (!j.at("old").is_null())
        e.old_bytes = j.at("old").get<std::vector<std::uint8_t>>();
      e.new_bytes = j.at("new").get<std::vector<std::uint8_t>>();
      e.ok = j.value("ok", false);
      e.undo_of = j.value("undo_of", 0);
      // A line that parses can still be unusable: the block must be non-empty, end within the
      // table and, where old bytes are known, have as many of them as new ones. The throw below
      // lands in this loop's own catch, so the line is skipped like malformed JSON.
      const bool sane = e.baud > 0 && e.id >= 0 && e.id <= kBroadcast && e.address >= 0 &&
                        e.address + static_cast<int>(e.new_bytes.size()) <= kTableSize &&
                        !e.new_bytes.empty() &&
                        (!e.old_bytes || e.old_bytes->size() == e.new_bytes.size());
      if (!sane)
        throw std::runtime_error("a value out of range");
      c.entries.push_back(std::move(e));
    } catch (const std::exception &ex) {
      c.problems.push_back(fmt::format("line {} cannot be read ({}); skipped", line, ex.what()));
    }
  }
  return c;
}

namespace {

void record(const Settings &settings, const zq::Port &port, JournalEntry &e, int id, int address,
            std::optional<std::vector<std::uint8_t>> old, std::vector<std::uint8_t> now, bool ok,
            const std::string &command) {
  e.port = settings.port;
  e.command = command;
  e.baud = port.baudrate();
  e.id = id;
  e.address = address;
  e.old_bytes = std::move(old);
  e.new_bytes = std::move(now);
  e.ok = ok;
  journal_append(std::move(e));
}

} // namespace

void record_change(const Settings &settings, const zq::Port &port, int id, int address,
                   std::optional<std::vector<std::uint8_t>> old, std::vector<std::uint8_t> now,
                   bool ok, const std::string &command) {
  JournalEntry e;
  record(settings, port, e, id, address, std::move(old), std::move(now), ok, command);
}

zq::Result<void> write_recorded(const Settings &settings, const zq::Port &port, int id, int address,
                                const std::vector<std::uint8_t> &bytes,
                                std::optional<std::vector<std::uint8_t>> old,
                                const std::string &command, int undo_of) {
  const auto dev = static_cast<std::uint8_t>(id);
  const auto addr = static_cast<std::uint16_t>(address);
  const zq::Result<void> r =
      bytes.size() == 1 ? port.write_byte(dev, addr, bytes[0]) : port.write_block(dev, addr, bytes);
  // A failed write is journaled too, with ok false. If the append itself fails, journal_append
  // throws and the caller gets a ToolError instead of r.
  if (is_persistent(address, static_cast<int>(bytes.size()))) {
    JournalEntry e;
    e.undo_of = undo_of;
    record(settings, port, e, id, address, std::move(old), bytes, r.ok(), command);
  }
  return r;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const zq::Port &port, int id, int address,
                                                    int count) {
  std::vector<std::uint8_t> bytes(static_cast<size_t>(count));
  // An ID above kMaxDeviceId is turned down before the narrowing cast, without any read on the
  // port.
  if (id > kMaxDeviceId ||
      !port.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(address), bytes))
    return std::nullopt;
  return bytes;
}

} // namespace zqtool
