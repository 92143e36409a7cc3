// Reads the line speed the host set on a pty. Kept apart because the kernel's
// <asm/termbits.h> clashes with the C library's <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zqsim {

int host_line_speed(int tty_fd) {
  struct termios2 t {};
  if (ioctl(tty_fd, TCGETS2, &t) != 0)
    return 0;
  return static_cast<int>(t.c_ospeed);
}

} // namespace zqsim
