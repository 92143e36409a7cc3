// SPDX-License-Identifier: MIT
// The line speed the host set on a pty. Its own file because the kernel's
// <asm/termbits.h> (termios2, any speed) clashes with the C library's
// <termios.h>, which the rest of the simulator uses.
#pragma once

namespace zqsim {

// Bits per second set on the tty, or 0 if it cannot be read.
int host_line_speed(int tty_fd);

} // namespace zqsim
