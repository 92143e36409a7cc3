// SPDX-License-Identifier: MIT
#include "line_speed.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace zqsim {

// Asks for the numeric speed first and falls back to looking up the classic speed code.
int host_line_speed(int tty_fd) {
  struct termios2 t {};
  if (ioctl(tty_fd, TCGETS2, &t) == 0) {
    return static_cast<int>(t.c_ospeed);
  }
  // Without termios2 (user-mode emulators), only the classic table is known.
  struct termios classic {};
  // errno still holds the TCGETS2 failure here and is tested before the second ioctl can overwrite
  // it. An error other than ENOSYS, such as a bad descriptor, gives 0 at once.
  if (errno != ENOSYS || ioctl(tty_fd, TCGETS, &classic) != 0) {
    return 0;
  }
  struct Entry {
    tcflag_t code;
    int speed;
  };
  static constexpr Entry kTable[] = {
      {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
      {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
      {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
      {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
      {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
      {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
      {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
      {B3500000, 3500000}, {B4000000, 4000000},
  };
  for (const Entry &e : kTable) {
    // c_cflag also carries character size, parity and other flags, so the speed bits are masked
    // out before comparing.
    if ((classic.c_cflag & CBAUD) == e.code) {
      return e.speed;
    }
  }
  // A code outside the table, B0 for instance, counts as unreadable.
  return 0;
}

} // namespace zqsim
