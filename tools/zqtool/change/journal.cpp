// SPDX-License-Identifier: MIT
#include "journal.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "os.h"
#include "output.h"

namespace zqtool {

std::string journal_path() {
  if (const char *p = std::getenv("ZQTOOL_JOURNAL"); p != nullptr && *p != '\0')
    return p;
  return os::state_directory() + "/journal.jsonl";
}

// The persistent registers are taken as the range from 0 up to kPersistentEnd, end excluded. A
// write that starts on the last of them and runs past it still counts; a write of no bytes at
// address 0 does not.
bool is_persistent(int address, int count) {
  return address < kPersistentEnd && address + count > 0;
}

namespace {

std::string journal_error(const std::string &what) {
  // Taken first, because journal_path() and the formatting may overwrite errno.
  const int err = errno; // of the append that failed
  return fmt::format("{} the journal {} ({}): ", what, journal_path(), std::strerror(err));
}

// Unknown bytes and an empty list both become null; journal_read turns null into no old bytes, or
// into an empty list of new ones.
nlohmann::ordered_json bytes_json(const std::optional<std::vector<std::uint8_t>> &bytes) {
  return bytes && !bytes->empty() ? nlohmann::ordered_json(*bytes)
                                  : nlohmann::ordered_json(nullptr);
}

// A name for one change, unique enough across runs and machines.
std::string new_change_id() {
  std::random_device rd;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("{:x}-{:08x}{:08x}", static_cast<unsigned long long>(now), rd(), rd());
}

std::vector<std::uint8_t> byte_list(const nlohmann::json &j) {
  return j.is_null() ? std::vector<std::uint8_t>{} : j.get<std::vector<std::uint8_t>>();
}

} // namespace

// Builds all lines first and hands them over in one locked append, so that another run's lines do
// not come between them. The order of `writes` is kept, because outcomes are matched by position.
// When this throws, the object never exists and the caller's device writes are not reached.
JournalChange::JournalChange(const Settings &settings, int baud, std::string command,
                             std::vector<PlannedWrite> writes, int undo_of)
    : id_(new_change_id()) {
  const std::string time = utc_timestamp(std::chrono::system_clock::now());
  std::string text;
  for (const PlannedWrite &w : writes) {
    nlohmann::ordered_json j = {{"time", time},
                                {"port", settings.port},
                                {"baud", baud},
                                {"id", w.id},
                                {"address", w.address},
                                {"old", bytes_json(w.old_bytes)},
                                {"new", bytes_json(w.new_bytes)},
                                {"command", command},
                                {"change", id_}};
    if (undo_of > 0)
      j["undo_of"] = undo_of;
    text += j.dump() + "\n";
  }
  if (!os::append_locked(journal_path(), text))
    throw ToolError(
        kExitFailed,
        journal_error("cannot write") +
            "nothing was changed (ZQTOOL_JOURNAL or XDG_STATE_HOME choose where it is)");
}

void journal_outcome(const std::string &change_id, const std::string &outcome,
                     const std::vector<bool> &ok,
                     const std::vector<std::vector<std::uint8_t>> &now) {
  nlohmann::ordered_json j = {{"time", utc_timestamp(std::chrono::system_clock::now())},
                              {"change", change_id},
                              {"outcome", outcome},
                              {"ok", ok}};
  if (!now.empty())
    j["now"] = now;
  // The devices have been written by now, so this throw reports a missing record, not a failed
  // change; without an outcome the change stays open for recover.
  if (!os::append_locked(journal_path(), j.dump() + "\n"))
    throw ToolError(kExitFailed,
                    journal_error("the change was made, but could not be recorded in") +
                        "zqtool journal lists it as unfinished");
}

void JournalChange::finish(const std::string &outcome, const std::vector<bool> &ok,
                           const std::vector<std::vector<std::uint8_t>> &now) {
  journal_outcome(id_, outcome, ok, now);
}

// Works in two passes: the first collects intents and outcomes from the file, the second joins
// them, since an outcome stands after the intents it closes. A journal that cannot be opened reads
// as an empty one.
JournalContents journal_read() {
  JournalContents c;
  std::ifstream in(journal_path());
  std::string text;
  struct Outcome {
    std::string word;
    std::vector<bool> ok;
    std::vector<std::vector<std::uint8_t>> now;
  };
  std::map<std::string, Outcome> outcomes;
  for (int line = 1; std::getline(in, text); ++line) {
    try {
      const auto j = nlohmann::json::parse(text);
      if (j.contains("outcome")) {
        Outcome o{j.at("outcome").get<std::string>(), j.at("ok").get<std::vector<bool>>(), {}};
        if (j.contains("now"))
          o.now = j.at("now").get<std::vector<std::vector<std::uint8_t>>>();
        outcomes[j.at("change").get<std::string>()] = std::move(o);
        continue;
      }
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
      e.new_bytes = byte_list(j.at("new"));
      e.change = j.value("change", "");
      // An entry of one line (older journals) carries its own outcome.
      e.ok = e.change.empty() && j.value("ok", false);
      e.finished = e.change.empty();
      e.outcome = e.change.empty() ? "done" : "";
      e.undo_of = j.value("undo_of", 0);
      const int size = static_cast<int>(e.old_bytes ? e.old_bytes->size() : e.new_bytes.size());
      // New bytes may be missing only in an entry with a change name, whose outcome can still
      // supply them; otherwise they must be as many as the old ones. An entry that would run past
      // kTableSize is refused too, before its numbers are used to address a device.
      const bool sane =
          e.baud > 0 && e.id >= 0 && e.id <= kBroadcast && e.address >= 0 && size > 0 &&
          e.address + size <= kTableSize &&
          (e.new_bytes.empty() ? !e.change.empty() : static_cast<int>(e.new_bytes.size()) == size);
      if (!sane)
        throw std::runtime_error("a value out of range");
      c.entries.push_back(std::move(e));
    } catch (const std::exception &ex) {
      c.problems.push_back(fmt::format("line {} cannot be read ({}); skipped", line, ex.what()));
    }
  }
  // Each change's writes take their outcome, in the order planned.
  std::map<std::string, size_t> index;
  for (JournalEntry &e : c.entries) {
    if (e.change.empty())
      continue;
    // Counts the writes of this change seen so far. With writes to IDs 1, 2 and 3 and `ok` of
    // [true, false, true], the entry for ID 2 gets index 1 and so false.
    const size_t i = index[e.change]++;
    const auto o = outcomes.find(e.change);
    if (o == outcomes.end())
      continue;
    e.finished = true;
    e.outcome = o->second.word;
    e.ok = i < o->second.ok.size() && o->second.ok[i];
    if (e.new_bytes.empty() && i < o->second.now.size())
      e.new_bytes = o->second.now[i];
  }
  return c;
}

zq::Result<void> write_recorded(const Settings &settings, const zq::Port &port, int id, int address,
                                const std::vector<std::uint8_t> &bytes,
                                std::optional<std::vector<std::uint8_t>> old,
                                const std::string &command, int undo_of) {
  const auto dev = static_cast<std::uint8_t>(id);
  const auto addr = static_cast<std::uint16_t>(address);
  const auto write = [&] {
    return bytes.size() == 1 ? port.write_byte(dev, addr, bytes[0])
                             : port.write_block(dev, addr, bytes);
  };
  if (!is_persistent(address, static_cast<int>(bytes.size())))
    return write();
  JournalChange change(settings, port.baudrate(), command, {{id, address, std::move(old), bytes}},
                       undo_of);
  const zq::Result<void> r = write();
  // A failed write gets an outcome as well, so it counts as finished and recover does not take it
  // up.
  change.finish(r.ok() ? "done" : "failed", {r.ok()});
  return r;
}

Place place_after(const RegisterMap &map, const JournalEntry &e, Place before, bool old) {
  if (old && !e.old_bytes)
    return before;
  const auto &bytes = old ? *e.old_bytes : e.new_bytes;
  // When the new bytes are not known, n is 0, neither test below can match and the place stays as
  // it was.
  const int n = static_cast<int>(bytes.size());
  const int id_at = map.require("id").address, baud_at = map.require("baud_code").address;
  // The difference is the offset within the entry: one that starts at address 5 with three bytes
  // covers 5 to 7, and a register at 6 is its bytes[1].
  if (id_at >= e.address && id_at < e.address + n)
    before.id = bytes[static_cast<size_t>(id_at - e.address)];
  if (baud_at >= e.address && baud_at < e.address + n) {
    // The speed of the code, named as the common speed it is (57600, not 57143).
    const double exact = map.baud_clock / (bytes[static_cast<size_t>(baud_at - e.address)] + 1.0);
    // The rounded exact speed stands unless a common one lies within 3 % of it. With a baud_clock
    // of 2000000, code 34 gives 57142.9; 57600 is 457 away, inside its margin of 1728, and is
    // taken.
    before.baud = static_cast<int>(std::lround(exact));
    for (int b : common_bauds())
      if (std::fabs(b - exact) <= b * 0.03)
        before.baud = b;
  }
  return before;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const zq::Port &port, int id, int address,
                                                    int count) {
  std::vector<std::uint8_t> bytes(static_cast<size_t>(count));
  // An ID above kMaxDeviceId fails without a request on the bus. The length to read comes from the
  // size of `bytes`, set above.
  if (id > kMaxDeviceId ||
      !port.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(address), bytes))
    return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> read_old_bytes(const zq::Port &port, int id, int address,
                                                        int count) {
  auto bytes = read_bytes(port, id, address, count);
  return bytes ? bytes : read_bytes(port, id, address, count);
}

} // namespace zqtool
