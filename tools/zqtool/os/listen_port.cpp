// SPDX-License-Identifier: MIT
#include "listen_port.h"

#include <asm/termbits.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zqtool {

// Opens the port read-only, then fetches its settings, changes them and puts them back, closing
// the descriptor if either ioctl fails.
int open_listen_port(const std::string &path, int baud) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) {
    // close can overwrite errno, so the ioctl's reason is kept for the caller.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  // Raw: no translation, no echo, no signals, 8 data bits, receiver on.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CBAUD);
  // BOTHER replaces the CBAUD bits cleared above and makes the kernel use the numeric speeds
  // below; CLOCAL ignores the modem control lines.
  t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
  t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baud);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &t) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

} // namespace zqtool
