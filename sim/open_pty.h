// SPDX-License-Identifier: MIT
// Opening a pseudo-terminal pair, for the buses and their taps.
#pragma once

#include <string>

namespace zqsim {

// A new pty: returns its master (non-blocking, closed on exec) and gives its
// slave's path and the slave itself, open and set raw at 1 Mbit/s. -1 (and
// nothing left open) with a reason on failure.
int open_pty(std::string &slave_path, int &slave, std::string &error);

} // namespace zqsim
