// SPDX-License-Identifier: MIT
#include "open_pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace zqsim {

int open_pty(std::string &slave_path, int &slave, std::string &error) {
  slave = -1;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  char path[256];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, path, sizeof path) != 0) {
    // The message is built before close, which may itself change errno.
    error = std::string("pty: ") + std::strerror(errno);
    if (master >= 0)
      close(master);
    return -1;
  }
  // F_SETFL replaces the status flags as a set, so the current ones are read and kept.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  slave_path = path;
  // The caller gets this descriptor too: on Linux a master whose slave nobody holds open reads as
  // an I/O error.
  slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (slave < 0 || tcgetattr(slave, &tio) != 0) {
    error = "open " + slave_path + ": " + std::strerror(errno);
    if (slave >= 0)
      close(slave);
    // The number just closed must not reach the caller.
    slave = -1;
    close(master);
    return -1;
  }
  cfmakeraw(&tio);
  cfsetspeed(&tio, B1000000);
  tcsetattr(slave, TCSANOW, &tio);
  return master;
}

} // namespace zqsim
