// SPDX-License-Identifier: MIT
#include "render.h"

#include <cstdio>

#include <fmt/format.h>

namespace zqtool {

// Stores what a command reports as pieces, each marked with when it is shown, and prints them at
// the end. In text form render walks the pieces in the order they were added; with --json it
// prints doc alone and leaves the pieces out. fail keeps its message apart in failure_, because
// that one goes to stderr in the JSON form too.
void Result::table(std::vector<std::string> header, std::vector<std::vector<std::string>> rows) {
  pieces_.push_back({Show::always, false, {}, std::move(header), std::move(rows)});
}

void Result::decoded(const std::vector<Decoded> &rows) {
  std::vector<std::vector<std::string>> table;
  for (const Decoded &d : rows) {
    // Each row is stored twice, as a quiet line here and in the loud table below; render drops one
    // of the two.
    add(Show::quiet, false, (d.reg ? std::to_string(d.value) : hex_bytes(d.raw)) + "\n");
    if (d.reg != nullptr)
      table.push_back({fmt::format("0x{:02X}", d.address), d.reg->name,
                       d.reg->writable ? "RW" : "R", with_hex(d.value, d.reg->size), d.reg->unit});
    else
      table.push_back({fmt::format("0x{:02X}", d.address), "-", "", hex_bytes(d.raw), ""});
  }
  pieces_.push_back(
      {Show::loud, false, {}, {"ADDR", "NAME", "ACCESS", "VALUE", "UNIT"}, std::move(table)});
}

void Result::note_port_in_use(const Settings &settings, std::uint16_t status) {
  if ((status & ZQ_STATUS_TIMEOUT) == 0)
    return;
  if (const std::string note = port_in_use_note(settings); !note.empty())
    error(note);
}

int Result::declined() {
  doc["ok"] = false;
  doc["declined"] = true;
  error("nothing done");
  return kExitFailed;
}

void Result::fail(const ToolError &e) {
  exit = e.exit_code;
  failure_ = fmt::format("zqtool: {}\n", e.what());
  if (!e.hint.empty())
    failure_ += fmt::format("hint: {}\n", e.hint);
  // Assigns the whole member, so the reason and the hint have to be added after it.
  doc["error"] = {{"exit", exit}, {"message", e.what()}};
  if (!e.reason.empty())
    doc["error"]["reason"] = e.reason;
  if (!e.hint.empty())
    doc["error"]["hint"] = e.hint;
}

int render(const Result &result, const Settings &settings) {
  try {
    if (settings.json) {
      json doc = result.doc;
      doc["exit"] = result.exit;
      // Written before the document, so the message is out even if print_out throws.
      std::fputs(result.failure_.c_str(), stderr);
      print_out(doc.dump(2) + "\n");
      return result.exit;
    }
    for (const Result::Piece &p : result.pieces_) {
      // Pieces marked always match neither value and pass in both modes.
      if (p.show == (settings.quiet ? Result::Show::loud : Result::Show::quiet))
        continue;
      if (p.to_stderr)
        std::fputs(p.text.c_str(), stderr);
      else if (!p.header.empty())
        print_table(p.header, p.rows, !settings.quiet);
      else
        print_out(p.text);
    }
  } catch (const ToolError &e) {
    // A failed write replaces the command's own exit code.
    fmt::print(stderr, "zqtool: {}\n", e.what());
    return kExitFailed;
  }
  std::fputs(result.failure_.c_str(), stderr);
  return result.exit;
}

void note_now(const Settings &settings, const std::string &text) {
  if (!settings.json)
    fmt::print(stderr, "{}\n", text);
}

} // namespace zqtool
