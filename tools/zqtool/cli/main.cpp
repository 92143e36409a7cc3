// SPDX-License-Identifier: MIT
// zqtool: find the devices on a bus, read and write their registers, watch
// values. Talks to the bus only through the library's public API.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "arg_limits.h"
#include "cli_commands.h"
#include "commands.h"
#include "os.h"
#ifdef ZQTOOL_TRACE_AND_SERVE
#include "serve.h"
#include "trace.h"
#endif

namespace {

using namespace zqtool;

const char kFooter[] = R"(Numbers are decimal or 0x-hex. Registers are named as in the register map
(zqtool dump shows the names) or given by address.

Environment:
  ZQ_PORT   default for --port
  ZQ_BAUD   default for --baud (else 1000000)
  XDG_STATE_HOME  the journal goes to $XDG_STATE_HOME/zqtool/journal.jsonl
            (else ~/.local/state/zqtool); ZQTOOL_JOURNAL names another file

Exit status:
  0  success
  1  a device or the bus failed (no answer, bad reply, device error)
  2  usage error
  3  the port could not be opened
  130  interrupted (Ctrl-C, SIGTERM) before the work was done; a change of
       speed takes back what it started; a second Ctrl-C stops at once

Examples:
  zqtool --port /dev/ttyUSB0 scan
  zqtool --port /dev/ttyUSB0 scan --sweep --ids 1-20
  zqtool dump 1
  zqtool write 1 goal_position 700
  zqtool monitor 1 2 --reg present_position --rate 20 --csv run.csv
  zqtool bench --ids 1-12 --address 0x24 --length 6
  zqtool ports
  zqtool --port serial:A1B2C3 scan   (the adapter with that serial number)

Register maps: each device is read with the map of the model number it
reports; a model of your own is one file in $XDG_CONFIG_HOME/zqlib/models
(else ~/.config/zqlib/models), read at run time.

See )" ZQTOOL_DOC_DIR R"(/zqtool.md (and man zqtool) for the JSON output and the
register map format; the built-in map is )" ZQTOOL_MAP_FILE R"(.)";

// A register map from a file; whatever is wrong with it is a usage error
// naming the file.
RegisterMap load_map_file(const std::string &path) {
  // The shape first: the map reader's own messages are for a map's fields.
  check_map_file(path);
  std::ifstream in(path);
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (in && !doc.is_discarded() && !doc.is_object())
    throw ToolError(kExitUsage, fmt::format("register map {}: not a register map (expected a JSON "
                                            "object with a \"registers\" array)",
                                            path));
  return load_map(path);
}

// --capture FILE: the library records the line to FILE from its first
// open. A file that cannot be written is said, and the command runs
// without it (the library itself never fails an exchange for it).
void start_capture(const std::string &path) {
  errno = 0;
  if (!std::ofstream(path, std::ios::binary | std::ios::trunc)) {
    fmt::print(stderr, "zqtool: cannot write the capture {}: {}; going on without it\n", path,
               errno != 0 ? std::strerror(errno) : "cannot be created");
    return;
  }
  os::set_environment("ZQLIB_CAPTURE", path);
}

} // namespace

int main(int argc, char **argv) {
  os::guard_standard_descriptors(); // before anything opens a file
  Context ctx;
  CLI::App app{"zqtool: find the devices on a bus, read and write their registers, "
               "watch values.",
               "zqtool"};
  app.set_version_flag("--version", "zqtool " ZQTOOL_VERSION);
  app.footer(kFooter);
  app.fallthrough();
  app.require_subcommand(1);
  app.get_formatter()->column_width(30);

  std::string baud_text;
  app.add_option("-p,--port", ctx.settings.ports,
                 "Serial port, e.g. /dev/ttyUSB0, or serial:NUMBER (bench, monitor: several)")
      ->allow_extra_args(false) // one path an occurrence: `--port P 1 2` leaves 1 and 2
      ->envname("ZQ_PORT")
      ->type_name("PATH");
  app.add_option("-b,--baud", baud_text, "Line speed in bit/s [1000000]")
      ->envname("ZQ_BAUD")
      ->type_name("N")
      ->check(number(1, kMaxBaud));
  app.add_option("--offset", ctx.settings.offset_ms,
                 "Milliseconds added to every reply timeout [20]")
      ->type_name("MS")
      ->check(CLI::Range(0, kMaxOffsetMs).description(""));
  std::string map_file;
  app.add_option("--map", map_file,
                 "One register map (JSON) for every device, instead of each one's model's")
      ->type_name("FILE");
  app.add_flag("--json", ctx.settings.json, "Print one JSON document (shape: docs/zqtool.md)");
  std::string capture_file;
  app.add_option("--capture", capture_file,
                 "Record every byte sent and received to FILE (pcapng; docs/capture.md)")
      ->type_name("FILE");
  app.add_flag("-q,--quiet", ctx.settings.quiet, "No headers, progress or notes; results only");

  Runner run;
  add_scan_command(app, ctx, run);
  add_ping_command(app, ctx, run);
  add_reset_command(app, ctx, run);
  add_read_command(app, ctx, run);
  add_write_command(app, ctx, run);
  add_dump_command(app, ctx, run);
  add_sync_write_command(app, ctx, run);
  add_sync_read_command(app, ctx, run);
  add_monitor_command(app, ctx, run);
  add_bench_command(app, ctx, run);
  add_ports_command(app, ctx, run);
  add_set_id_command(app, ctx, run);
  add_set_baud_command(app, ctx, run);
  add_doctor_command(app, ctx, run);
  add_assign_command(app, ctx, run);
  add_journal_and_undo_commands(app, ctx, run);
#ifdef ZQTOOL_TRACE_AND_SERVE
  add_trace_command(app, ctx, run);
  add_serve_command(app, ctx, run);
#endif

  // Each subcommand's help ends with its own notes and examples, then where
  // the global options are described.
  for (auto *sub : app.get_subcommands({})) {
    sub->set_version_flag("--version", "zqtool " ZQTOOL_VERSION);
    sub->footer(sub->get_footer() +
                "\n\nGlobal options (--port, --baud, --offset, --map, --json, --quiet) go before\n"
                "or after the subcommand; exit statuses: zqtool --help.");
  }

  CLI::App *chosen = nullptr;
  try {
    app.parse(argc, argv);
    chosen = app.get_subcommands().front();
  } catch (const CLI::ParseError &e) {
    const auto rest = app.remaining();
    if (e.get_name() == "RequiredError" && app.get_subcommands().empty() && !rest.empty()) {
      fmt::print(stderr, "zqtool: unknown command '{}' (zqtool --help lists them)\n", rest.front());
      return kExitUsage;
    }
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  // The journal's commands find the port in the journal.
  const std::string name = chosen->get_name();
  const bool reads_capture = name == "trace" && chosen->count("--read") > 0;
  if (!ctx.settings.ports.empty())
    ctx.settings.port = ctx.settings.ports.front();
  if (ctx.settings.ports.size() > 1 && name != "bench" && name != "monitor") {
    fmt::print(stderr, "zqtool: {} takes one --port (only bench and monitor take several)\n", name);
    return kExitUsage;
  }
  if (ctx.settings.port.empty() && name != "journal" && name != "undo" && name != "recover" &&
      name != "ports" && !reads_capture) {
    fmt::print(stderr, "zqtool: no port given: use --port PATH or set ZQ_PORT\n");
    return kExitUsage;
  }

  ctx.out["command"] = chosen->get_name();
  if (!capture_file.empty())
    start_capture(capture_file);
  try {
    ctx.settings.baud =
        baud_text.empty() ? 1000000 : static_cast<int>(*parse_number(baud_text, 1, 100000000));
    ctx.map = map_file.empty() ? builtin_map() : load_map_file(map_file);
    ctx.maps.set(ctx.map, !map_file.empty());
    resolve_port(ctx.settings);
    ctx.out.exit = run();
  } catch (const ToolError &e) {
    ctx.out.fail(e);
  } catch (const std::runtime_error &e) {
    // A bad register map, or a map without a register the command needs.
    ctx.out.fail(ToolError(kExitUsage, e.what()));
  }
  return render(ctx.out, ctx.settings);
}
