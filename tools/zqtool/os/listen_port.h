// SPDX-License-Identifier: MIT
// Opening a serial port to listen only (a tap, or an adapter wired to a bus
// as a listener): raw, at any line speed, never written to. Its own file
// because the kernel's <asm/termbits.h> (termios2, any speed) clashes with
// the C library's <termios.h>.
#pragma once

#include <string>

namespace zqtool {

// A non-blocking, read-only descriptor of `path` set raw at `baud`, or -1
// with errno set.
int open_listen_port(const std::string &path, int baud);

} // namespace zqtool
