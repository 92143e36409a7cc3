// SPDX-License-Identifier: MIT
// zqtool serve: the console in the browser (a page, a JSON API and live
// events over the library's public calls).
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace zqtool {

// Adds the serve subcommand; when it is chosen, `run` runs it.
void add_serve_command(CLI::App &app, Context &ctx, std::function<int()> &run);

} // namespace zqtool
