// SPDX-License-Identifier: MIT
// The subcommands on the command line: each registered by one call.
#include "cli_commands.h"

#include <map>

#include <fmt/format.h>

#include "arg_limits.h"

namespace zqtool {

// Builds the subcommands with CLI11: their options, limits and help text, and the command function
// each one leads to. Options are bound to static storage or to the caller's settings, because the
// parser fills them in after the registering call has returned. A parsed subcommand's callback
// does no device work; it stores a call in the caller's `run`, and the command is carried out when
// that is invoked. Checks refuse a bad argument during parsing, while many arguments stay text
// that the commands convert themselves. The context and `run` must therefore still exist when the
// parser runs and when the stored call is made.
CLI::Validator number(long long lo, long long hi) {
  // CLI11 takes an empty string as accepted and any other text as the error message. The limits
  // are captured by value, since the check runs after this call has returned. Both ends belong to
  // the range: number(0, 254) takes 254 and refuses 255.
  return CLI::Validator(
      [lo, hi](std::string &text) -> std::string {
        if (parse_number(text, lo, hi))
          return {};
        return fmt::format("{} is not a number in {}..{} (decimal or 0x-hex)", text, lo, hi);
      },
      "", "number");
}

namespace {

// A CLI11 check: one device's ID; 254 is named for what it is.
CLI::Validator device_id() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        if (parse_number(text, 0, kMaxDeviceId))
          return {};
        // Tried after the ordinary range, so 254, or 0xFE, gets a message of its own instead of
        // the general one. It is refused either way: a command whose IDs go through this check
        // cannot be given a broadcast on the command line.
        if (parse_number(text, kBroadcast, kBroadcast))
          return fmt::format("{} is the broadcast ID, which no device answers; give a device "
                             "ID 0..{}",
                             text, kMaxDeviceId);
        return fmt::format("{} is not a device ID (0..{}, decimal or 0x-hex)", text, kMaxDeviceId);
      },
      "", "ID");
}

// A CLI11 check: a real number in [lo, hi] (seconds, hertz, ms).
CLI::Validator real_in(double lo, double hi, const char *unit) {
  // `unit` is kept as a pointer and so must outlive the validator; the callers here pass string
  // literals. It serves both in the error message and as the validator's name.
  return CLI::Validator(
      [lo, hi, unit](std::string &text) -> std::string {
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // Something must have been read and nothing may follow it: an empty text and "10ms" both
        // fail on `end`. NaN fails the comparisons and infinity the upper one, so what passes is a
        // finite number.
        if (end != text.c_str() && *end == '\0' && v >= lo && v <= hi)
          return {};
        return fmt::format("{} is not a number of {} from {:g} to {:g}", text, unit, lo, hi);
      },
      "", unit);
}

// --group MODE: the mode by name.
CLI::Option *group_option(CLI::App *cmd, Group &group, const std::string &what) {
  // These names and the IsMember list below must agree. The check runs first, so `at` does not
  // meet an unknown name; a name added to the list alone would make it throw. `group` is captured
  // by reference and written during parsing, so it has to outlive this call.
  static const std::map<std::string, Group> names = {{"auto", Group::automatic},
                                                     {"each", Group::each},
                                                     {"sync", Group::sync},
                                                     {"bulk", Group::bulk}};
  return cmd
      ->add_option_function<std::string>(
          "--group", [&group](const std::string &name) { group = names.at(name); }, what)
      ->type_name("MODE")
      ->check(CLI::IsMember({"auto", "each", "sync", "bulk"}));
}

} // namespace

void add_scan_command(CLI::App &app, Context &ctx, Runner &run) {
  static ScanArgs scan;
  auto *scan_cmd = app.add_subcommand("scan", "Find the devices (broadcast ping, or --sweep)");
  auto *sweep_flag = scan_cmd->add_flag("--sweep", scan.sweep,
                                        "Find the speeds in use, ping every ID there; report\n"
                                        "where each device answers");
  // needs(sweep_flag) makes the parser refuse this option, and the next two, when --sweep is
  // missing. --bauds and --ids have no check of their own, so a malformed list gets past the
  // parser and reaches cmd_scan.
  scan_cmd
      ->add_option("--bauds", scan.bauds,
                   "Speeds for --sweep, comma-separated [the common\n"
                   "speeds from 9600 to 4000000, listed below]")
      ->type_name("LIST")
      ->needs(sweep_flag);
  scan_cmd->add_option("--ids", scan.ids, "IDs for --sweep, e.g. 1-20,100 [0-253]")
      ->type_name("RANGE")
      ->needs(sweep_flag);
  scan_cmd
      ->add_flag("--every-id", scan.every_id,
                 "No broadcast first: every ID at every speed, each\n"
                 "with the whole reply timeout (slow)")
      ->needs(sweep_flag);
  scan_cmd->footer(
      "Without --sweep: one broadcast ping at --baud; each device's model number and\n"
      "firmware version are read through the register map.\n"
      "--sweep sends a broadcast ping at each speed (default: 9600, 19200, 57600,\n"
      "115200, 200000, 250000, 400000, 500000, 1000000, 2000000, 3000000, 4000000);\n"
      "where anything comes back it pings every ID, with a reply budget sized from\n"
      "the line. On a terminal it shows a progress bar with the time left. Ctrl-C\n"
      "ends it with the partial result (exit status 130).\n\n"
      "Examples:\n  zqtool scan\n  zqtool scan --sweep --ids 1-20 --bauds 57600,1000000");
  // The outer lambda runs once "scan" has been parsed and merely replaces `run`; the inner one
  // does the scan. `scan` is static and needs no capture, so the command sees the values as the
  // parser left them.
  scan_cmd->callback([&] { run = [&] { return cmd_scan(ctx, scan); }; });
}

void add_ping_command(CLI::App &app, Context &ctx, Runner &run) {
  static std::vector<std::string> ping_ids;
  auto *ping_cmd = app.add_subcommand("ping", "Ping devices, with the round-trip time");
  // The check is applied to each ID of the list, so one bad ID refuses the whole command before a
  // device is pinged.
  ping_cmd->add_option("ID", ping_ids, "Device IDs (0..253)")
      ->required()
      ->check(device_id())
      ->type_name("");
  ping_cmd->footer("Examples:\n  zqtool ping 1 2 3");
  ping_cmd->callback([&] { run = [&] { return cmd_ping(ctx, ping_ids); }; });
}

void add_reset_command(CLI::App &app, Context &ctx, Runner &run) {
  static std::string reset_id;
  auto *reset_cmd = app.add_subcommand("reset", "Reset a device's registers to their defaults");
  reset_cmd->add_option("ID", reset_id, "Device ID (0..253)")
      ->required()
      ->check(device_id())
      ->type_name("");
  // Goes straight into the shared settings, which cmd_reset hands to confirm. set-id, set-baud and
  // assign bind their --yes to the same field.
  reset_cmd->add_flag("-y,--yes", ctx.settings.yes, "Do not ask");
  reset_cmd->footer(
      "Asks on a terminal unless --yes is given.\n\nExample:\n  zqtool reset 1 --yes");
  reset_cmd->callback([&] { run = [&] { return cmd_reset(ctx, reset_id); }; });
}

void add_read_command(CLI::App &app, Context &ctx, Runner &run) {
  static std::string read_id, read_addr, read_count;
  auto *read_cmd = app.add_subcommand("read", "Read registers of one device");
  read_cmd->add_option("ID", read_id, "Device ID (0..253)")
      ->required()
      ->check(device_id())
      ->type_name("");
  read_cmd->add_option("ADDR", read_addr, "Register name or address")->required()->type_name("");
  // Left out, the count is not checked and read_count stays empty, which is how cmd_read can tell
  // that none was given. A count that is given must lie in 1..143.
  read_cmd->add_option("COUNT", read_count, "Bytes to read [the register's size, else 1]")
      ->check(number(1, kMaxRead))
      ->type_name("");
  read_cmd->footer("Examples:\n  zqtool read 1 present_position\n  zqtool read 1 0x24 4");
  read_cmd->callback([&] { run = [&] { return cmd_read(ctx, read_id, read_addr, read_count); }; });
}

void add_write_command(CLI::App &app, Context &ctx, Runner &run) {
  static std::string write_id, write_addr;
  static std::vector<std::string> write_values;
  static bool as_byte = false, as_word = false, as_block = false;
  auto *write_cmd = app.add_subcommand("write", "Write registers of one device, or of all");
  // Checked with number and not with device_id, because 254 is allowed here. The questions and
  // limits that a broadcast brings are left to cmd_write.
  write_cmd->add_option("ID", write_id, "Device ID (0..253), or 254 for all")
      ->required()
      ->check(number(0, kBroadcast))
      ->type_name("");
  write_cmd->add_option("ADDR", write_addr, "Register name or address")->required()->type_name("");
  // No check here: what a value may be depends on the width and the register, which cmd_write
  // works out with the map. `write 1 0x30 300 --byte` passes the parser and is refused there as a
  // bad byte value.
  write_cmd->add_option("VALUE", write_values, "Values")->required()->type_name("");
  auto *fb = write_cmd->add_flag("--byte", as_byte, "Values are bytes");
  auto *fw = write_cmd->add_flag("--word", as_word, "Values are 16-bit words, low byte first");
  auto *fk = write_cmd->add_flag("--block", as_block, "Values are bytes written as one block");
  // Two lines cover the three pairs byte/word, byte/block and word/block, since excludes works in
  // both directions. At most one flag is then set, and the order of the tests in the callback does
  // not matter.
  fb->excludes(fw)->excludes(fk);
  fw->excludes(fk);
  // Shares its field with --force of set-id and set-baud. For write it is looked at when a
  // broadcast covers the ID or the speed, and even then standard input has to be a terminal.
  write_cmd->add_flag("--force", ctx.settings.force,
                      "A broadcast of the ID or the speed (asked on a terminal)");
  write_cmd->footer(
      "Without --byte/--word/--block one value takes the size of the mapped register\n"
      "at ADDR; several values, or an unmapped address, are bytes. A broadcast (254)\n"
      "of persistent registers reads and journals each device's old value first and\n"
      "says how many changed; of the ID or the speed it is refused (--force, then a\n"
      "question on a terminal).\n\n"
      "Examples:\n  zqtool write 1 goal_position 700\n  zqtool write 1 0x30 1 2 3");
  write_cmd->callback([&] {
    const Width w = as_byte    ? Width::Byte
                    : as_word  ? Width::Word
                    : as_block ? Width::Block
                               : Width::Auto;
    // `w` is local to the outer callback and gone by the time `run` is called, so it is copied
    // into the stored call. The static arguments need no capture, and `ctx` refers to the caller's
    // object.
    run = [&, w] { return cmd_write(ctx, write_id, write_addr, write_values, w); };
  });
}

void add_dump_command(CLI::App &app, Context &ctx, Runner &run) {
  static std::string dump_id;
  auto *dump_cmd = app.add_subcommand("dump", "Show every register of the map, by name");
  dump_cmd->add_option("ID", dump_id, "Device ID (0..253)")
      ->required()
      ->check(device_id())
      ->type_name("");
  dump_cmd->footer("Example:\n  zqtool dump 1\n  zqtool --map other-model.json dump 1");
  dump_cmd->callback([&] { run = [&] { return cmd_dump(ctx, dump_id); }; });
}

void add_sync_write_command(CLI::App &app, Context &ctx, Runner &run) {
  static std::string sw_addr, sw_len;
  static std::vector<std::string> sw_pairs;
  auto *sw_cmd = app.add_subcommand("sync-write", "Write several devices with one packet");
  sw_cmd->add_option("ADDR", sw_addr, "Register name or address")->required()->type_name("");
  // At most 143 - 3 = 140, the limit cmd_sync_write applies to LEN as well; the two have to change
  // together. A length that passes may still be too much for several devices in one packet, which
  // shows only when the command packs them.
  sw_cmd->add_option("LEN", sw_len, "Bytes per device")
      ->required()
      ->check(number(1, kMaxSyncBlock - 3))
      ->type_name("");
  // Each pair stays one piece of text here. cmd_sync_write splits it at the first '=', reads the
  // value according to LEN, and refuses a pair that has no '='.
  sw_cmd->add_option("ID=VALUE", sw_pairs, "A device and its value (a number, or B:B:... bytes)")
      ->required()
      ->type_name("");
  sw_cmd->footer("Example:\n  zqtool sync-write goal_position 2 1=100 2=0x200 3=900");
  sw_cmd->callback([&] { run = [&] { return cmd_sync_write(ctx, sw_addr, sw_len, sw_pairs); }; });
}

void add_sync_read_command(CLI::App &app, Context &ctx, Runner &run) {
  static std::string sr_addr, sr_len;
  static std::vector<std::string> sr_ids;
  auto *sr_cmd = app.add_subcommand("sync-read", "Read one range from several devices");
  sr_cmd->add_option("ADDR", sr_addr, "Register name or address")->required()->type_name("");
  sr_cmd->add_option("LEN", sr_len, "Bytes per device")
      ->required()
      ->check(number(1, kMaxRead))
      ->type_name("");
  sr_cmd->add_option("ID", sr_ids, "Device IDs (0..253)")
      ->required()
      ->check(device_id())
      ->type_name("");
  sr_cmd->footer("Example:\n  zqtool sync-read present_position 2 1 2 3");
  sr_cmd->callback([&] { run = [&] { return cmd_sync_read(ctx, sr_addr, sr_len, sr_ids); }; });
}

void add_monitor_command(CLI::App &app, Context &ctx, Runner &run) {
  static MonitorArgs mon;
  auto *mon_cmd = app.add_subcommand("monitor", "Watch registers live, optionally into CSV");
  mon_cmd->add_option("ID", mon.ids, "Device IDs (0..253)")
      ->required()
      ->check(device_id())
      ->type_name("");
  mon_cmd->add_option("-r,--reg", mon.regs, "Register name or address (repeatable)")
      ->type_name("NAME|ADDR");
  mon_cmd->add_flag("--alarms", mon.alarms,
                    "Print each fault once when it starts and once when it clears\n"
                    "(error bits; temperature and voltage past the device's limits)");
  // Zero is outside the range: the slowest rate, 0.001, is one sample in 1000 seconds, and the
  // fastest, 1000, is one every millisecond.
  mon_cmd->add_option("--rate", mon.rate, "Samples per second [10]")
      ->type_name("HZ")
      ->check(real_in(kMinRateHz, kMaxRateHz, "samples per second"));
  mon_cmd->add_option("--csv", mon.csv, "Also record every sample to FILE (- : standard output)")
      ->type_name("FILE");
  mon_cmd->add_option("--duration", mon.duration, "Stop after this many seconds [Ctrl-C]")
      ->type_name("S")
      ->check(real_in(0.001, kMaxSeconds, "seconds"));
  mon_cmd->add_option("--count", mon.count, "Stop after this many samples [Ctrl-C]")
      ->type_name("N")
      ->check(number(1, kMaxCount));
  // Passes a reference to mon.group, which has to be static for this, as the choice is written
  // only when the parser handles --group. Without the option the field keeps its initial value.
  group_option(mon_cmd, mon.group,
               "Group read mode; auto: the fastest the devices\n"
               "answer (sync, else bulk, else each) [auto]");
  mon_cmd->footer(
      "On a terminal the table is redrawn in place; otherwise one line per sample.\n"
      "Ctrl-C ends it (exit status 0 when every read succeeded).\n\n"
      "--group picks how each sample is read: each (one read per device), sync or\n"
      "bulk (one request for all); auto (the default) takes the fastest that loses\n"
      "no device answering single reads.\n\n"
      "Examples:\n  zqtool monitor 1 2 --reg present_position --reg goal_position "
      "--rate 20 --csv run.csv\n  zqtool monitor 1 2 3 --reg present_position --group sync\n"
      "  zqtool monitor 1 2 3 --alarms\n\n"
      "--alarms prints a line per fault when it starts and when it clears (with\n"
      "--json a JSON line each) instead of the samples: the error bits of every\n"
      "answer, and present_temperature / present_voltage (sampled with the --reg\n"
      "registers) against the device's temperature_limit, lowest_voltage and\n"
      "highest_voltage, read once at start.");
  mon_cmd->callback([&] {
    if (mon.alarms) {
      // JSON lines as the faults come, no closing document.
      mon.json_lines = ctx.settings.json;
      // Cleared only after json_lines has taken its value; the other way round the request for
      // JSON would be lost. This relies on --json having been parsed before the callback runs.
      // Without --alarms both fields are left alone.
      ctx.settings.json = false;
    }
    run = [&] { return cmd_monitor(ctx, mon); };
  });
}

void add_bench_command(CLI::App &app, Context &ctx, Runner &run) {
  static BenchArgs bench;
  auto *bench_cmd =
      app.add_subcommand("bench", "Time the group read modes against devices, with predictions");
  // --ids and --address are not checked here: ranges such as 1-12 and register names get past the
  // parser to cmd_bench, while the plain numbers below are bounded at once.
  bench_cmd->add_option("--ids", bench.ids, "Device IDs, e.g. 1-12 or 1,3,5")
      ->required()
      ->type_name("RANGE");
  bench_cmd->add_option("--address", bench.address, "First register read [0x24]")
      ->type_name("NAME|ADDR");
  bench_cmd->add_option("--length", bench.length, "Bytes read from each device [6]")
      ->type_name("N")
      ->check(number(1, kMaxRead));
  bench_cmd->add_option("--cycles", bench.cycles, "Cycles timed per mode [100]")
      ->type_name("N")
      ->check(number(1, kMaxCount));
  // 0 is a legal latency, unlike a rate of 0 in monitor. Giving it is not the same as leaving the
  // option out, when the driver's latency timer is used if there is one.
  bench_cmd
      ->add_option("--latency", bench.latency,
                   "The adapter's latency in ms [the USB serial\n"
                   "driver's latency timer, else 0]")
      ->type_name("MS")
      ->check(real_in(0, kMaxLatencyMs, "ms"));
  // As latency counts once per request, 12 devices at 1 ms cost 12 ms a cycle with single reads
  // and 1 ms with a sync or bulk read. A return delay register of 250 stands for 500 us.
  bench_cmd->footer(
      "Each mode (each: one read per device; sync and bulk: one request for all)\n"
      "runs --cycles cycles after a probe; a mode that not every device answers is\n"
      "marked unsupported. Beside the median, p99 and cycles per second each line\n"
      "shows the predicted cycle time: the wire time, the devices' return delays\n"
      "(register 0x05, 2 us units) and the adapter's latency once per request. Then\n"
      "where the time of the fastest mode goes, and what would help.\n\n"
      "With several --port: the sync read of the IDs on every bus, one bus alone and\n"
      "then all at once (a thread a bus): each bus's cycle and CPU, cycles and device\n"
      "samples per second of all buses, against one bus alone. Reads only.\n\n"
      "Examples:\n  zqtool bench --ids 1-12 --address 0x24 --length 6 --cycles 200\n"
      "  zqtool bench --ids 1-12 --port serial:A1B2C3:0 --port serial:A1B2C3:1");
  bench_cmd->callback([&] { run = [&] { return cmd_bench(ctx, bench); }; });
}

void add_set_id_command(CLI::App &app, Context &ctx, Runner &run) {
  static std::string old_id, new_id;
  auto *sid_cmd = app.add_subcommand("set-id", "Give a device a new ID");
  // OLD and NEW go through the same check, so 254 can be neither. Whether NEW is free can be
  // learned only on the bus and is left to cmd_set_id.
  sid_cmd->add_option("OLD", old_id, "Current ID")->required()->check(device_id())->type_name("");
  sid_cmd->add_option("NEW", new_id, "New ID (must be free)")
      ->required()
      ->check(device_id())
      ->type_name("");
  sid_cmd->add_flag("-y,--yes", ctx.settings.yes, "Do not ask");
  sid_cmd->add_flag("--force", ctx.settings.force, "Even when a device answers at NEW already");
  sid_cmd->footer("The new ID must be free (unless --force). Then the device must answer at\n"
                  "the new ID and no longer at the old one; if it does not, the old ID is\n"
                  "written back where the device can be reached, and the exit status is 1.\n"
                  "Asks on a terminal unless --yes is given.\n\n"
                  "Example:\n  zqtool set-id 1 7");
  sid_cmd->callback([&] { run = [&] { return cmd_set_id(ctx, old_id, new_id); }; });
}

void add_set_baud_command(CLI::App &app, Context &ctx, Runner &run) {
  static std::string new_baud;
  static std::vector<std::string> sb_ids;
  static bool sb_all = false;
  auto *sb_cmd = app.add_subcommand("set-baud", "Move devices and the port to a new speed");
  // Only keeps the number within 1..100000000. Whether the sweep searches that speed, and what
  // --force changes about it, is left to cmd_set_baud.
  sb_cmd->add_option("NEW", new_baud, "New line speed in bit/s")
      ->required()
      ->check(number(1, kMaxBaud))
      ->type_name("");
  // Not required, because --all can take its place. The option is kept in a variable so that --all
  // can exclude it: IDs together with --all are refused. A line with neither passes the parser and
  // reaches cmd_set_baud with an empty list and false.
  auto *sb_id_opt =
      sb_cmd->add_option("ID", sb_ids, "Device IDs (0..253)")->check(device_id())->type_name("");
  sb_cmd->add_flag("--all", sb_all, "Every device, by one broadcast write")->excludes(sb_id_opt);
  sb_cmd->add_flag("-y,--yes", ctx.settings.yes, "Do not ask");
  sb_cmd->add_flag("--force", ctx.settings.force, "Even a speed the default sweep does not search");
  sb_cmd->footer("The speed must be one the default sweep searches (unless --force). Each\n"
                 "device changed is checked at the new speed; if one fails, every device\n"
                 "changed goes back to the old speed and the exit status is 1. Ctrl-C\n"
                 "(or SIGTERM) while devices change takes back what was started; a\n"
                 "second one stops at once.\n"
                 "The devices are told first (one broadcast write with --all, else one write\n"
                 "each), then the port changes speed and each device is pinged at the new\n"
                 "speed. Asks on a terminal unless --yes is given.\n\n"
                 "Examples:\n  zqtool --baud 1000000 set-baud 57600 --all\n"
                 "  zqtool set-baud 115200 3");
  sb_cmd->callback([&] { run = [&] { return cmd_set_baud(ctx, new_baud, sb_ids, sb_all); }; });
}

void add_doctor_command(CLI::App &app, Context &ctx, Runner &run) {
  static bool doctor_no_sweep = false;
  auto *doctor_cmd =
      app.add_subcommand("doctor", "Check a bus: a verdict per device and for the line");
  doctor_cmd->add_flag("--no-sweep", doctor_no_sweep, "Do not look for devices at other speeds");
  doctor_cmd->footer("Finds the devices (a broadcast ping at --baud), then for each: another\n"
                     "device at its ID, error bits, voltage and temperature against the device's\n"
                     "own limits, the return delay and status return level and what they cost.\n"
                     "For the line: devices at other speeds (a broadcast ping at each common\n"
                     "speed), the adapter's latency where the system tells it, a port held by\n"
                     "another program. Exit status 1 when something fails.\n\n"
                     "Example:\n  zqtool doctor");
  // The flag says "no sweep" while the command is told whether to sweep, hence the negation:
  // without the flag cmd_doctor gets true. It is worked out when `run` is called, not when the
  // call is stored.
  doctor_cmd->callback([&] { run = [&] { return cmd_doctor(ctx, !doctor_no_sweep); }; });
}

void add_assign_command(CLI::App &app, Context &ctx, Runner &run) {
  static AssignArgs assign;
  auto *assign_cmd =
      app.add_subcommand("assign", "Take new devices in one at a time, each with the next free ID");
  // Checked by CLI11's own Range, so the error text differs from that of the checks above. The
  // empty description keeps the limits out of the help.
  assign_cmd->add_option("--from", assign.from, "The factory ID of new devices [1]")
      ->type_name("ID")
      ->check(CLI::Range(0, kMaxDeviceId).description(""));
  assign_cmd->add_option("--start", assign.start, "The first ID to give [1]")
      ->type_name("ID")
      ->check(CLI::Range(0, kMaxDeviceId).description(""));
  // 1LL and not 1: Range deduces one type from both limits, and kMaxBaud is a long long, so a
  // plain int beside it would not compile.
  assign_cmd->add_option("--to-baud", assign.to_baud, "Also move each to this speed")
      ->type_name("N")
      ->check(CLI::Range(1LL, kMaxBaud).description(""));
  // One more than the highest ID, because IDs start at 0: 0..253 are 254 places, and there is no
  // ID left for a device beyond that.
  assign_cmd->add_option("--count", assign.count, "Stop after this many devices")
      ->type_name("N")
      ->check(CLI::Range(1, kMaxDeviceId + 1).description(""));
  assign_cmd->add_flag("-y,--yes", ctx.settings.yes, "Do not ask: take in the devices there now");
  assign_cmd->footer(
      "On a terminal it asks for one factory-fresh device at a time, finds it at\n"
      "--from at --baud (the factory speed), gives it the next free ID from\n"
      "--start on (and --to-baud), checks it there, and asks for the next; q or\n"
      "Ctrl-D ends. With --yes (or no terminal) it takes in the devices that answer\n"
      "at --from now, one after the other, until none is left. Every change is\n"
      "journalled (zqtool journal).\n\n"
      "Examples:\n  zqtool assign --from 1 --start 10\n"
      "  zqtool assign --from 1 --start 10 --to-baud 1000000 --yes --json");
  assign_cmd->callback([&] { run = [&] { return cmd_assign(ctx, assign); }; });
}

void add_ports_command(CLI::App &app, Context &ctx, Runner &run) {
  auto *cmd =
      app.add_subcommand("ports", "List the serial ports, their adapters and who holds them");
  cmd->footer("Each port with its driver, USB adapter (vendor:product), the name by serial\n"
              "number that --port takes (serial:NUMBER, or serial:NUMBER:N for interface N of\n"
              "an adapter with several ports; it stays when the adapter is plugged in\n"
              "again), the adapter's latency timer and low-latency flag where the driver\n"
              "has them, and the processes that hold the port. Windows: the COM ports with\n"
              "the system's names for them. Needs no port.\n\n"
              "Examples:\n  zqtool ports\n  zqtool ports --json\n"
              "  zqtool --port serial:A1B2C3 scan");
  cmd->callback([&] { run = [&] { return cmd_ports(ctx); }; });
}

void add_journal_and_undo_commands(CLI::App &app, Context &ctx, Runner &run) {
  auto *journal_cmd =
      app.add_subcommand("journal", "List the writes zqtool made to persistent registers");
  journal_cmd->footer(
      "Every write zqtool makes to a persistent register (ID, speed, limits,\n"
      "return delay, ...) is one line of $XDG_STATE_HOME/zqtool/journal.jsonl\n"
      "(else ~/.local/state/zqtool; ZQTOOL_JOURNAL names another file): time, port,\n"
      "speed, ID, address, old and new bytes, written and flushed before the write\n"
      "goes to the bus; the change's outcome follows it. A change without an outcome\n"
      "(a crash, a kill) is listed as unfinished: zqtool recover takes it back. A\n"
      "journal that cannot be written stops a change before the bus is touched. A\n"
      "line that cannot be read is reported and skipped. Needs no port.\n\n"
      "Example:\n  zqtool journal");
  journal_cmd->callback([&] { run = [&] { return cmd_journal(ctx); }; });
  static std::string undo_n;
  auto *undo_cmd = app.add_subcommand("undo", "Write an entry's old value back, verified");
  // Neither required nor checked: left out, undo_n stays empty and stands for the last entry;
  // otherwise the text goes to cmd_undo as typed. Entries are numbered by their line in the
  // journal, so a skipped line still takes up a number.
  undo_cmd->add_option("N", undo_n, "Entry number (zqtool journal) [the last]")->type_name("");
  undo_cmd->footer("Finds the device where the journal's later writes put it (a new ID, a new\n"
                   "speed), writes the old bytes back, and reads them back where the device then\n"
                   "answers. The undo is journalled too. An unfinished change is taken back as\n"
                   "zqtool recover does. The port is the entry's, unless --port names another.\n\n"
                   "Examples:\n  zqtool undo\n"
                   "  zqtool undo 3");
  undo_cmd->callback([&] { run = [&] { return cmd_undo(ctx, undo_n); }; });
  auto *recover_cmd = app.add_subcommand(
      "recover", "Take back the changes the journal lists as unfinished, checking each device");
  recover_cmd->footer(
      "A change cut short (zqtool killed, the machine down) has its intent in the\n"
      "journal but no outcome. For each device it names, recover looks where the\n"
      "change would have put it (a new ID, a new speed) and where it was, writes the\n"
      "old bytes back where it is found, and reads them back where it then answers.\n"
      "A device found nowhere leaves the change unfinished (connect it, run recover\n"
      "again). The port is the journal's, unless --port names another.\n\n"
      "Example:\n  zqtool recover");
  // There is no entry to name: cmd_recover goes through all unfinished changes in the journal's
  // order, and ends with a failure status if a device could not be taken back.
  recover_cmd->callback([&] { run = [&] { return cmd_recover(ctx); }; });
}

} // namespace zqtool
