// SPDX-License-Identifier: MIT
// Platform layer for Linux: termios2 serial devices, poll-based waits until
// absolute deadlines, the monotonic clock and pthread mutexes.
//
// Only C library and kernel interfaces are used here, so the shared library
// needs nothing but libc at run time.
#include "platform.h"

#include <asm/termbits.h> // struct termios2, TCGETS2/TCSETS2, BOTHER
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h> // struct serial_struct, ASYNC_LOW_LATENCY
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zq::sys {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kNanosPerMicro = 1000;

int fd_of(Handle h) {
  return static_cast<int>(h);
}

pthread_mutex_t *native(MutexStorage &m) {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(MutexStorage::bytes));
  static_assert(alignof(pthread_mutex_t) <= alignof(MutexStorage));
  return reinterpret_cast<pthread_mutex_t *>(m.bytes);
}

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

timespec to_timespec(std::int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNanosPerSecond);
  return ts;
}

// Waits until `fd` is ready for `events` or the absolute deadline passes;
// once it has passed, still looks once without waiting. Returns >0 when
// ready, 0 when not ready by the deadline, <0 on an error; `revents` gets
// what poll reported.
int wait_until(int fd, short events, std::int64_t deadline, short *revents = nullptr) {
  for (;;) {
    const std::int64_t remaining = deadline - now_ns();
    pollfd p{fd, events, 0};
    const timespec ts = to_timespec(remaining > 0 ? remaining : 0);
    const int rc = ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
      return -1;
    }
    if (revents != nullptr) {
      *revents = p.revents;
    }
    // A wait that ran out has looked at the device at its end: no second
    // look. Whether it ran out is read off the clock, never inferred from
    // the time asked for: an emulator or a hypervisor may end it early.
    if (rc != 0 || now_ns() >= deadline) {
      return rc;
    }
  }
}

// Modem-line calls are refused by pseudo-terminals and some adapters; only
// a real failure counts.
bool modem_line(int fd, unsigned long request, int bits) {
  return ioctl(fd, request, &bits) == 0 || errno == ENOTTY || errno == EINVAL;
}

// Line settings are read and written with termios2, which takes any speed.
// Where that request is not implemented (ENOSYS: user-mode emulators of
// other architectures), the classic requests serve, limited to the classic
// speed table.
struct SpeedCode {
  speed_t speed;
  tcflag_t code;
};
constexpr SpeedCode kSpeedTable[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool get_line(int fd, termios2 &t) {
  if (ioctl(fd, TCGETS2, &t) == 0) {
    return true;
  }
  termios classic{};
  if (errno != ENOSYS || ioctl(fd, TCGETS, &classic) != 0) {
    return false;
  }
  t = termios2{};
  t.c_iflag = classic.c_iflag;
  t.c_oflag = classic.c_oflag;
  t.c_cflag = classic.c_cflag;
  t.c_lflag = classic.c_lflag;
  t.c_line = classic.c_line;
  for (unsigned i = 0; i < NCCS; ++i) {
    t.c_cc[i] = classic.c_cc[i];
  }
  for (const SpeedCode &entry : kSpeedTable) {
    if ((classic.c_cflag & CBAUD) == entry.code) {
      t.c_ispeed = t.c_ospeed = entry.speed;
    }
  }
  return true;
}

bool set_line(int fd, const termios2 &t) {
  if (ioctl(fd, TCSETS2, &t) == 0) {
    return true;
  }
  if (errno != ENOSYS) {
    return false;
  }
  termios classic{};
  classic.c_iflag = t.c_iflag;
  classic.c_oflag = t.c_oflag;
  classic.c_cflag = t.c_cflag & ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  classic.c_lflag = t.c_lflag;
  classic.c_line = t.c_line;
  for (unsigned i = 0; i < NCCS; ++i) {
    classic.c_cc[i] = t.c_cc[i];
  }
  for (const SpeedCode &entry : kSpeedTable) {
    if (entry.speed == t.c_ospeed) {
      classic.c_cflag |= entry.code;
      return ioctl(fd, TCSETS, &classic) == 0;
    }
  }
  return false;
}

// Sets any line speed through termios2; a driver that cannot come within 3 %
// of the request is refused rather than silently left at another speed.
bool apply_speed(int fd, termios2 &t, std::int32_t baudrate) {
  if (baudrate <= 0) {
    return false;
  }
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = static_cast<speed_t>(baudrate);
  t.c_ospeed = static_cast<speed_t>(baudrate);
  if (!set_line(fd, t)) {
    return false;
  }
  termios2 check{};
  if (!get_line(fd, check)) {
    return false;
  }
  // No speed reported back (some emulators drop it): nothing to compare.
  return check.c_ospeed == 0 || speed_within(baudrate, check.c_ospeed);
}

} // namespace

void mutex_init(MutexStorage &m) noexcept {
  pthread_mutex_init(native(m), nullptr);
}
void mutex_destroy(MutexStorage &m) noexcept {
  pthread_mutex_destroy(native(m));
}
void mutex_lock(MutexStorage &m) noexcept {
  pthread_mutex_lock(native(m));
}
void mutex_unlock(MutexStorage &m) noexcept {
  pthread_mutex_unlock(native(m));
}

Ticks ticks_per_second() noexcept {
  return kNanosPerSecond;
}
Ticks now() noexcept {
  return now_ns();
}

void sleep_until(Ticks deadline) noexcept {
  const timespec ts = to_timespec(deadline);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void set_error(Error e) noexcept {
  switch (e) {
  case Error::kInvalidArgument:
    errno = EINVAL;
    break;
  case Error::kTooManyPorts:
    errno = EMFILE;
    break;
  case Error::kNoMemory:
    errno = ENOMEM;
    break;
  case Error::kLinkTimedOut:
    errno = ETIMEDOUT;
    break;
  case Error::kLinkRefused:
    errno = EPROTO;
    break;
  }
}

static_assert(sizeof(termios2) <= sizeof(SavedLine::bytes));

Handle serial_open(const char *path, std::int32_t baudrate, SavedLine &saved) noexcept {
  if (path == nullptr || baudrate <= 0) {
    errno = EINVAL;
    return kInvalidHandle;
  }
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return kInvalidHandle;
  }
  saved.valid = false;
  auto fail = [fd, &saved](int error) {
    if (saved.valid) {
      termios2 found{};
      std::memcpy(&found, saved.bytes, sizeof found);
      set_line(fd, found); // a refused open leaves the line as it found it
    }
    close(fd);
    errno = error;
    return kInvalidHandle;
  };
  // One opener at a time: the advisory lock holds even against root, for
  // whom the terminal's exclusive mode is not enforced. Either refusal means
  // the port is busy.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    return fail(errno == ENOTTY ? ENOTTY : EBUSY);
  }
  termios2 t{};
  if (!get_line(fd, t)) {
    return fail(ENOTTY);
  }
  std::memcpy(saved.bytes, &t, sizeof t);
  saved.valid = true;
  // Raw binary 8N1: no parity, one stop bit, no flow control in either
  // direction, no character translation, no echo or signals.
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
  for (cc_t &c : t.c_cc) {
    c = 0;
  }
  t.c_cc[VMIN] = 1; // an empty non-blocking read then says EAGAIN, not end of file
  if (!apply_speed(fd, t, baudrate)) {
    return fail(EINVAL);
  }
  if (!modem_line(fd, TIOCMBIS, TIOCM_DTR) || !modem_line(fd, TIOCMBIC, TIOCM_RTS)) {
    return fail(errno);
  }
  // USB adapters hold replies back for up to 16 ms unless asked not to.
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
  }
  // Stale input goes. The output is not purged: every close lets its bytes
  // leave first, so nothing stale can wait there, and on a pseudo-terminal
  // a purge of the output would drop what an earlier opener wrote and its
  // peer has not read yet.
  ioctl(fd, TCFLSH, TCIFLUSH);
  return fd;
}

bool serial_query(Handle h) noexcept {
  if (h == kInvalidHandle) {
    return false;
  }
  termios2 t{};
  return get_line(fd_of(h), t);
}

bool serial_set_speed(Handle h, std::int32_t baudrate) noexcept {
  const int fd = fd_of(h);
  // Output was drained by the caller; what a purge of the output would still
  // drop on a pseudo-terminal is the peer's unread input, so only the input
  // is purged.
  ioctl(fd, TCFLSH, TCIFLUSH);
  termios2 t{};
  if (baudrate <= 0 || !get_line(fd, t)) {
    return false;
  }
  const termios2 old = t;
  if (!apply_speed(fd, t, baudrate)) {
    set_line(fd, old); // the old speed is kept
    return false;
  }
  return true;
}

void serial_discard_input(Handle h) noexcept {
  // A terminal keeps no latched error state; only the input is dropped.
  ioctl(fd_of(h), TCFLSH, TCIFLUSH);
}

bool serial_drain(Handle h, Ticks deadline) noexcept {
  const int fd = fd_of(h);
  termios2 t{};
  const std::int64_t speed = get_line(fd, t) && t.c_ospeed > 0 ? t.c_ospeed : 9600;
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) {
      return false;
    }
    // The driver's queue is empty; a UART may still be shifting its last
    // bytes out, which it says where it can.
    unsigned int lsr = 0;
    const bool shifting =
        queued == 0 && ioctl(fd, TIOCSERGETLSR, &lsr) == 0 && (lsr & TIOCSER_TEMT) == 0;
    if (queued == 0 && !shifting) {
      return true;
    }
    const Ticks left = deadline - now_ns();
    if (left <= 0) {
      ioctl(fd, TCFLSH, TCOFLUSH); // cannot leave in time: drop it
      return false;
    }
    // Sleep for the wire time of what is queued (10 bits a byte), at least
    // 100 us, at most until the deadline.
    std::int64_t wait = (static_cast<std::int64_t>(queued) + 1) * 10 * kNanosPerSecond / speed;
    wait = wait < 100 * kNanosPerMicro ? 100 * kNanosPerMicro : wait;
    sleep_until(now_ns() + (wait < left ? wait : left));
  }
}

bool serial_write(Handle h, const std::uint8_t *data, std::uint32_t n, Ticks deadline,
                  std::uint32_t *written) noexcept {
  const int fd = fd_of(h);
  *written = 0;
  while (*written < n) {
    const ssize_t rc = write(fd, data + *written, n - *written);
    if (rc > 0) {
      *written += static_cast<std::uint32_t>(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0 && errno == EAGAIN) {
      const int ready = wait_until(fd, POLLOUT, deadline);
      if (ready == 0) {
        return true; // the device stopped taking bytes: a short write
      }
      if (ready < 0) {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

bool serial_read(Handle h, std::uint8_t *data, std::uint32_t n, Ticks deadline, bool arrived,
                 std::uint32_t *got) noexcept {
  const int fd = fd_of(h);
  *got = 0;
  // A read that finds nothing costs as much as a wait that finds something:
  // read first only when the bytes have probably come.
  bool wait = !arrived;
  while (*got < n) {
    short revents = 0;
    if (wait) {
      const int ready = wait_until(fd, POLLIN, deadline, &revents);
      if (ready < 0) {
        return false;
      }
      if (ready == 0) {
        return true; // the deadline has passed: a short read
      }
    }
    const ssize_t rc = read(fd, data + *got, n - *got);
    if (rc > 0) {
      *got += static_cast<std::uint32_t>(rc);
    } else if (rc == 0 || (errno != EINTR && errno != EAGAIN) || (revents & POLLHUP) != 0) {
      return false; // a device error, or hung up: nothing more will come
    }
    wait = true;
  }
  return true;
}

void serial_close(Handle h, const SavedLine &saved) noexcept {
  const int fd = fd_of(h);
  ioctl(fd, TCFLSH, TCIFLUSH);
  if (saved.valid) {
    termios2 t{};
    std::memcpy(&t, saved.bytes, sizeof t);
    set_line(fd, t);
  }
  // Give up exclusive mode explicitly: another holder of the terminal (a
  // simulator, say) would otherwise keep it set for the next opener.
  ioctl(fd, TIOCNXCL);
  close(fd);
}

Handle net_connect(const char *host, const char *service, Ticks deadline) noexcept {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *list = nullptr;
  const int found = getaddrinfo(host, service, &hints, &list);
  if (found != 0) {
    errno = found == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return kInvalidHandle;
  }
  int error = ETIMEDOUT;
  int fd = -1;
  for (const addrinfo *a = list; a != nullptr && fd < 0; a = a->ai_next) {
    const int s =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      error = errno;
      continue;
    }
    if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      fd = s;
      break;
    }
    if (errno != EINPROGRESS) {
      error = errno;
      close(s);
      continue;
    }
    const int ready = wait_until(s, POLLOUT, deadline);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (ready != 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0) {
      fd = s;
      break;
    }
    error = ready == 0 ? ETIMEDOUT : so_error != 0 ? so_error : ECONNREFUSED;
    close(s);
    if (now_ns() >= deadline) {
      break;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) {
    errno = error;
    return kInvalidHandle;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  // A peer gone without a word (its host off, the cable out) ends the
  // connection within kLinkDeadMs: probes after 2 s of silence, one a
  // second, three unanswered; sent data unacknowledged for as long.
  const int idle = 2;
  const int interval = 1;
  const int probes = 3;
  const unsigned user_timeout = kLinkDeadMs;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  return fd;
}

bool net_send(Handle h, const std::uint8_t *data, std::uint32_t n, Ticks deadline,
              std::uint32_t *written) noexcept {
  const int fd = fd_of(h);
  *written = 0;
  while (*written < n) {
    // No SIGPIPE for a connection the server closed: an error instead.
    const ssize_t rc = send(fd, data + *written, n - *written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc > 0) {
      *written += static_cast<std::uint32_t>(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = wait_until(fd, POLLOUT, deadline);
      if (ready == 0) {
        return true; // not taken by the deadline: a short write
      }
      if (ready < 0) {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

bool net_recv(Handle h, std::uint8_t *data, std::uint32_t n, Ticks deadline,
              std::uint32_t *got) noexcept {
  const int fd = fd_of(h);
  *got = 0;
  for (;;) {
    short revents = 0;
    const int ready = wait_until(fd, POLLIN, deadline, &revents);
    if (ready < 0) {
      return false;
    }
    if (ready == 0) {
      return true;
    }
    const ssize_t rc = recv(fd, data, n, MSG_DONTWAIT);
    if (rc > 0) {
      // What arrived is acknowledged at once: a server that holds a small
      // segment back until the last one is acknowledged (Nagle's rule)
      // would otherwise wait out the delayed acknowledgement (~40 ms) on
      // every reply that leaves it in pieces. The system clears this after
      // each use.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      *got = static_cast<std::uint32_t>(rc);
      return true;
    }
    if (rc == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false; // closed by the server, or reset
    }
    if (now_ns() >= deadline) {
      return true;
    }
  }
}

bool net_alive(Handle h) noexcept {
  std::uint8_t byte = 0;
  const ssize_t rc = recv(fd_of(h), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return rc > 0 || (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

void net_close(Handle h) noexcept {
  close(fd_of(h));
}

bool environment(const char *name, char *out, std::uint32_t size) noexcept {
  const char *value = getenv(name);
  if (value == nullptr || value[0] == '\0' || strlen(value) >= size) {
    return false;
  }
  memcpy(out, value, strlen(value) + 1);
  return true;
}

Handle file_create(const char *path) noexcept {
  int fd = -1;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kInvalidHandle : static_cast<Handle>(fd);
}

bool file_append(Handle h, const std::uint8_t *data, std::uint32_t n) noexcept {
  while (n > 0) {
    const ssize_t rc = write(fd_of(h), data, n);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc <= 0) {
      return false;
    }
    data += rc;
    n -= static_cast<std::uint32_t>(rc);
  }
  return true;
}

void file_close(Handle h) noexcept {
  close(fd_of(h));
}

} // namespace zq::sys

// The shared library's load and unload hooks. The unload hook runs both when
// the library is unloaded and when the process exits.
__attribute__((constructor)) static void zq_library_load() {
  zq::on_load();
}
__attribute__((destructor)) static void zq_library_unload() {
  zq::on_unload(false);
}
