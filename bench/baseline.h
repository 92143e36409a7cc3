// SPDX-License-Identifier: MIT
// zqbench --baseline: the library's exchange times against raw system calls
// on the same pseudo-terminal, in the same run (see baseline.cpp).
#pragma once

namespace zqbench {

// Runs the comparison and prints its table; returns the exit status.
int run_baseline(int argc, char **argv);

} // namespace zqbench
