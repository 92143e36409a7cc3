// SPDX-License-Identifier: MIT
// The operating system for zqtool on Linux and other POSIX systems.
#include "os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zqtool::os {

namespace {

// Set from a signal handler, which may run on any of the process's threads
// (the console serves on several): lock-free atomics only.
std::atomic<int> g_interrupts{0};
// The message of a second interrupt. A new message is a new string, kept
// for good (a handler may be writing out the old one); the strings live in
// a deque, which moves none of them as it grows.
std::atomic<const char *> g_second_message{"zqtool: interrupted again: stopped at once\n"};
std::deque<std::string> g_messages;
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<const char *>::is_always_lock_free);

extern "C" void on_interrupt(int) {
  if (g_interrupts.fetch_add(1) == 0)
    return;
  const char *message = g_second_message.load();
  const ssize_t ignored = write(STDERR_FILENO, message, std::strlen(message));
  (void)ignored;
  _exit(130);
}

// A system tree, or the one a test puts in its place through `variable`.
std::string root(const char *variable, const char *fallback) {
  const char *r = std::getenv(variable);
  return r != nullptr && *r != '\0' ? r : fallback;
}

std::string proc_root() {
  return root("ZQTOOL_PROCFS", "/proc");
}

// The groups a user joins to use serial devices.
constexpr const char *kSerialGroups[] = {"dialout", "uucp", "plugdev"};

} // namespace

void guard_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) { // open takes the lowest free number
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

void catch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() {
  return g_interrupts.load() != 0;
}

void set_second_interrupt_message(const std::string &message) {
  g_messages.push_back(message + "\n");
  g_second_message.store(g_messages.back().c_str());
}

bool stdin_is_terminal() {
  return isatty(STDIN_FILENO) != 0;
}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) != 0;
}

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) != 0;
}

int terminal_width() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40)
    return ws.ws_col;
  return 80;
}

std::string permission_hint(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return {};
  const group *g = getgrgid(st.st_gid);
  const std::string group_name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
  for (const char *serial : kSerialGroups)
    if (group_name == serial && (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP))
      return fmt::format("{} belongs to the group '{}': add yourself to it (sudo usermod -aG {} "
                         "$USER) and log in again",
                         path, group_name, group_name);
  const passwd *pw = getpwuid(st.st_uid);
  const std::string owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
  return fmt::format("{} is owned by {} (group {}, mode {:03o}) and is not open to a serial "
                     "group: ask its owner for access (e.g. a udev rule for the device)",
                     path, owner, group_name, st.st_mode & 0777);
}

namespace {

// The number of a pseudo-terminal's slave (/dev/pts/N), or -1.
int pty_index(const std::string &path) {
  std::error_code ec;
  const std::string real = std::filesystem::canonical(path, ec).string();
  if (ec || real.rfind("/dev/pts/", 0) != 0)
    return -1;
  return std::atoi(real.c_str() + 9);
}

// True when the process serves pseudo-terminal `index` from its master
// side (/dev/ptmx): it is the device at the other end, not a user of it.
bool serves_pty(const std::string &pid, int index) {
  const std::string fd_dir = proc_root() + "/" + pid + "/fd";
  DIR *fds = opendir(fd_dir.c_str());
  if (fds == nullptr)
    return false;
  bool serves = false;
  while (const dirent *f = readdir(fds)) {
    char target[64] = {};
    if (f->d_name[0] == '.' ||
        readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1) <= 0 ||
        std::strcmp(target, "/dev/ptmx") != 0)
      continue;
    std::ifstream info(proc_root() + "/" + pid + "/fdinfo/" + f->d_name);
    for (std::string line; std::getline(info, line);)
      if (line.rfind("tty-index:", 0) == 0 && std::atoi(line.c_str() + 10) == index)
        serves = true;
  }
  closedir(fds);
  return serves;
}

} // namespace

std::vector<std::string> port_holders(const std::string &path) {
  std::vector<std::string> holders;
  struct stat target {};
  if (stat(path.c_str(), &target) != 0)
    return holders;
  const int pty = pty_index(path);
  const std::string procfs = proc_root();
  DIR *proc = opendir(procfs.c_str());
  if (proc == nullptr)
    return holders;
  const std::string self = std::to_string(getpid());
  // The same device: by its device number, or (a file in a test's tree) as
  // the same file.
  const auto same = [&](const struct stat &st) {
    return S_ISCHR(target.st_mode) ? S_ISCHR(st.st_mode) && st.st_rdev == target.st_rdev
                                   : st.st_dev == target.st_dev && st.st_ino == target.st_ino;
  };
  while (const dirent *e = readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
      continue;
    const std::string fd_dir = procfs + "/" + pid + "/fd";
    DIR *fds = opendir(fd_dir.c_str());
    if (fds == nullptr)
      continue; // another user's process: not ours to see
    bool holds = false;
    while (const dirent *f = readdir(fds)) {
      struct stat st {};
      if (f->d_name[0] != '.' && stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && same(st)) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds || (pty >= 0 && serves_pty(pid, pty)))
      continue;
    std::string name;
    std::ifstream comm(procfs + "/" + pid + "/comm");
    std::getline(comm, name);
    holders.push_back(fmt::format("{} (pid {})", name.empty() ? "?" : name, pid));
  }
  closedir(proc);
  return holders;
}

bool device_present(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::optional<Latency> adapter_latency(const std::string &port) {
#ifdef __linux__
  // A USB serial adapter's driver keeps its latency timer (ms) at
  // /sys/class/tty/NAME/device/latency_timer; NAME is the device the port
  // path resolves to. ZQTOOL_SYSFS replaces /sys (for tests).
  std::error_code ec;
  const auto device = std::filesystem::canonical(port, ec);
  if (ec)
    return std::nullopt;
  const char *root = std::getenv("ZQTOOL_SYSFS");
  const std::string path =
      fmt::format("{}/class/tty/{}/device/latency_timer",
                  root != nullptr && *root != '\0' ? root : "/sys", device.filename().string());
  std::ifstream in(path);
  double ms = 0;
  if (in >> ms && ms >= 0)
    return Latency{ms, path};
#else
  (void)port;
#endif
  return std::nullopt;
}

void set_environment(const std::string &name, const std::string &value) {
  setenv(name.c_str(), value.c_str(), 1);
}

std::string state_directory() {
  // XDG: $XDG_STATE_HOME if absolute, else ~/.local/state.
  std::string base;
  if (const char *x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/')
    base = x;
  else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    base = std::string(home) + "/.local/state";
  else if (const passwd *pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    base = std::string(pw->pw_dir) + "/.local/state";
  else
    base = "/tmp";
  const std::string dir = base + "/zqtool";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  chmod(dir.c_str(), 0700);
  return dir;
}

bool append_locked(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  bool ok = flock(fd, LOCK_EX) == 0;
  // A last line left without its newline (a full disk, a crash) ends here,
  // so that this text starts on a line of its own.
  struct stat st {};
  char last = '\n';
  const std::string fresh = ok && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                                    pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n'
                                ? "\n" + text
                                : text;
  for (size_t done = 0; ok && done < fresh.size();) {
    const ssize_t n = write(fd, fresh.data() + done, fresh.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ok = ok && fsync(fd) == 0;
  const int saved = errno;
  close(fd); // releases the lock
  errno = saved;
  return ok;
}

void clear_last_error() {
  errno = 0;
}

OpenFailure open_failure(const std::string &path, int baud) {
  // The library leaves the reason of a failed open in errno.
  const int err = errno;
  OpenFailure f;
  switch (err) {
  case ENOENT:
    f.reason = "no such device";
    break;
  case EACCES:
  case EPERM:
    f.reason = "permission denied";
    f.hint = permission_hint(path);
    break;
  case EBUSY:
    f.reason = "busy (another program has it open)";
    break;
  case ENOTTY:
    f.reason = "not a serial device";
    break;
  case EINVAL:
    f.reason = fmt::format("the line could not be set to {} bit/s", baud);
    break;
  default:
    f.reason = err != 0 ? std::strerror(err) : "unknown reason";
  }
  return f;
}

std::vector<std::string> serial_ports() {
  // Device files are found by their paths on these systems: no list is
  // needed for the hints.
  return {};
}

namespace {

// The first line of a small file, or "".
std::string first_line(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

} // namespace

std::string serial_by_id_dir() {
  return root("ZQTOOL_DEVFS", "/dev") + "/serial/by-id";
}

std::vector<PortInfo> list_ports() {
  namespace fs = std::filesystem;
  std::vector<PortInfo> ports;
#ifdef __linux__
  const std::string sysfs = root("ZQTOOL_SYSFS", "/sys");
  const std::string devfs = root("ZQTOOL_DEVFS", "/dev");
  // The stable names, by the device each leads to.
  std::vector<std::pair<fs::path, std::string>> stable;
  std::error_code ec;
  for (fs::directory_iterator it(serial_by_id_dir(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code bad;
    const fs::path to = fs::canonical(it->path(), bad);
    if (!bad)
      stable.emplace_back(to, it->path().string());
  }
  for (fs::directory_iterator it(sysfs + "/class/tty", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path tty = it->path();
    std::error_code bad;
    const fs::path device = fs::canonical(tty / "device", bad);
    if (bad)
      continue; // a virtual terminal: no device behind it
    PortInfo p;
    p.name = tty.filename().string();
    p.path = devfs + "/" + p.name;
    p.driver = fs::read_symlink(tty / "device" / "driver", bad).filename().string();
    // A platform UART's placeholder: the serial core says "type 0" (no UART).
    if (fs::exists(tty / "type", bad) && first_line(tty / "type") == "0")
      continue;
    // The USB device: the nearest directory above that has a vendor ID.
    for (fs::path at = device; !at.empty() && at != at.root_path(); at = at.parent_path()) {
      if (p.interface.empty() && fs::exists(at / "bInterfaceNumber", bad))
        p.interface = first_line(at / "bInterfaceNumber");
      if (fs::exists(at / "idVendor", bad)) {
        p.usb_id = first_line(at / "idVendor") + ":" + first_line(at / "idProduct");
        p.serial = first_line(at / "serial");
        p.description = first_line(at / "product");
        break;
      }
    }
    const fs::path real = fs::canonical(p.path, bad);
    for (const auto &[to, name] : stable)
      if (!bad && to == real)
        p.by_id = name;
    double ms = 0;
    if (std::ifstream timer(tty / "device" / "latency_timer"); timer >> ms && ms >= 0)
      p.latency_ms = ms;
    // The serial core's port flags: ASYNC_LOW_LATENCY is bit 13.
    if (const std::string flags = first_line(tty / "flags"); !flags.empty())
      p.low_latency = (std::strtoul(flags.c_str(), nullptr, 16) & (1ul << 13)) != 0;
    p.holders = port_holders(p.path);
    ports.push_back(std::move(p));
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo &a, const PortInfo &b) { return a.name < b.name; });
#endif
  return ports;
}

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

} // namespace zqtool::os
