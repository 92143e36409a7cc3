// SPDX-License-Identifier: MIT
// `zqtool trace`: decodes what a listening port (a simulator's tap, an
// adapter wired to the bus) hears, packet by packet, as it comes.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace zqtool {

// Adds the subcommand to `app`; when it is chosen, `run` runs it.
void add_trace_command(CLI::App &app, Context &ctx, std::function<int()> &run);

} // namespace zqtool
