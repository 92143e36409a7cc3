// SPDX-License-Identifier: MIT
// The subcommands on the command line. Each add_*_command registers one
// subcommand (options, help and examples); when it is chosen, its callback
// sets `run` to the command. main() calls each once.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace zqtool {

using Runner = std::function<int()>;

// A CLI11 check: decimal or 0x-hex within [lo, hi].
CLI::Validator number(long long lo, long long hi);

void add_scan_command(CLI::App &app, Context &ctx, Runner &run);
void add_ping_command(CLI::App &app, Context &ctx, Runner &run);
void add_reset_command(CLI::App &app, Context &ctx, Runner &run);
void add_read_command(CLI::App &app, Context &ctx, Runner &run);
void add_write_command(CLI::App &app, Context &ctx, Runner &run);
void add_dump_command(CLI::App &app, Context &ctx, Runner &run);
void add_sync_write_command(CLI::App &app, Context &ctx, Runner &run);
void add_sync_read_command(CLI::App &app, Context &ctx, Runner &run);
void add_monitor_command(CLI::App &app, Context &ctx, Runner &run);
void add_bench_command(CLI::App &app, Context &ctx, Runner &run);
void add_ports_command(CLI::App &app, Context &ctx, Runner &run);
void add_set_id_command(CLI::App &app, Context &ctx, Runner &run);
void add_set_baud_command(CLI::App &app, Context &ctx, Runner &run);
void add_doctor_command(CLI::App &app, Context &ctx, Runner &run);
void add_assign_command(CLI::App &app, Context &ctx, Runner &run);
void add_journal_and_undo_commands(CLI::App &app, Context &ctx, Runner &run);

} // namespace zqtool
