// SPDX-License-Identifier: MIT
// What a command found, and the one place that prints it. A command fills a
// Result: the members of the JSON document, the lines and tables meant for
// standard output, the messages meant for stderr, the exit code. render()
// prints it as text (--quiet leaving out headers and summaries) or as the
// one JSON document.
#pragma once

#include <string>
#include <vector>

#include "cli_helpers.h"
#include "output.h"

namespace zqtool {

class Result {
public:
  json doc = json::object(); // the JSON document's members
  int exit = kExitOk;

  json &operator[](const std::string &key) { return doc[key]; }

  // Standard output: a line of the result, shown always; a header or
  // summary line, left out with --quiet; a table, its header row left out
  // with --quiet.
  void line(const std::string &text) { add(Show::always, false, text + "\n"); }
  void heading(const std::string &text) { add(Show::loud, false, text + "\n"); }
  void table(std::vector<std::string> header, std::vector<std::vector<std::string>> rows);
  // Decoded registers: a table, or with --quiet their values one a line.
  void decoded(const std::vector<Decoded> &rows);
  // A message on stderr (an error, a warning, a note): "zqtool: text".
  void error(const std::string &text) { add(Show::always, true, "zqtool: " + text + "\n"); }
  // After an exchange that timed out: who holds the port, if anybody does.
  void note_port_in_use(const Settings &settings, std::uint16_t status);
  // The user said no: nothing was done.
  int declined();
  // The command ended with an error: its exit code, its message (on stderr
  // with --json too) and the "error" member.
  void fail(const ToolError &e);

private:
  enum class Show { always, loud, quiet }; // loud: not with --quiet; quiet: only then
  struct Piece {
    Show show;
    bool to_stderr;
    std::string text; // or a table:
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
  };
  void add(Show show, bool to_stderr, std::string text) {
    pieces_.push_back({show, to_stderr, std::move(text), {}, {}});
  }
  std::vector<Piece> pieces_;
  std::string failure_; // the error summary, for stderr in both forms
  friend int render(const Result &result, const Settings &settings);
};

// Prints the result as text, or with --json as the JSON document with the
// exit code; returns the exit code (1 when the output could not be written).
int render(const Result &result, const Settings &settings);

// A line on stderr now, before the work that follows (the user is to be
// asked, or waits for more); not with --json.
void note_now(const Settings &settings, const std::string &text);

} // namespace zqtool
