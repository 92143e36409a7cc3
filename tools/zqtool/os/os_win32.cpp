// SPDX-License-Identifier: MIT
// The operating system for zqtool on Windows.
#include "os.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <io.h>

#include <windows.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zqtool::os {

namespace {

volatile LONG g_interrupts = 0;
// The message of a second interrupt; swapped whole under the lock.
CRITICAL_SECTION g_message_lock;
std::string g_second_message = "zqtool: interrupted again: stopped at once\n";

// Console control events arrive on a thread of their own: the first only
// raises the flag the loops test; a second ends the process at once.
BOOL WINAPI on_control(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
  case CTRL_CLOSE_EVENT:
    break;
  default:
    return FALSE;
  }
  if (InterlockedIncrement(&g_interrupts) == 1)
    return TRUE;
  EnterCriticalSection(&g_message_lock);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_second_message.data(),
            static_cast<DWORD>(g_second_message.size()), &written, nullptr);
  LeaveCriticalSection(&g_message_lock);
  ExitProcess(130);
}

// "COM3" from "COM3", "\\.\COM3" or "com3"; empty when it names no COM port.
std::string com_name(const std::string &path) {
  std::string name = path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
  if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0 ||
      name.find_first_not_of("0123456789", 3) != std::string::npos)
    return {};
  return "COM" + name.substr(3);
}

} // namespace

void guard_standard_descriptors() {
  // The port is a handle, not a C runtime descriptor, so it cannot take the
  // place of a closed standard stream; output to one is dropped by the
  // runtime. Opening the null device keeps writes to them from failing.
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1)
      continue;
    const int null_fd = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      _dup2(null_fd, fd);
      _close(null_fd);
    }
  }
}

void catch_interrupts() {
  InitializeCriticalSection(&g_message_lock);
  SetConsoleCtrlHandler(on_control, TRUE);
}

bool interrupted() {
  return g_interrupts != 0;
}

void set_second_interrupt_message(const std::string &message) {
  EnterCriticalSection(&g_message_lock);
  g_second_message = message + "\n";
  LeaveCriticalSection(&g_message_lock);
}

bool stdin_is_terminal() {
  return _isatty(0) != 0;
}

bool stdout_is_terminal() {
  return _isatty(1) != 0;
}

bool stderr_is_terminal() {
  return _isatty(2) != 0;
}

int terminal_width() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width >= 40)
      return width;
  }
  return 80;
}

std::string permission_hint(const std::string &path) {
  // Windows refuses a COM port that another program has open with "access
  // denied": there is no group to join.
  return fmt::format("{} is probably open in another program (a terminal, a logger, a "
                     "configuration tool): close it and try again",
                     path);
}

std::vector<std::string> port_holders(const std::string &) {
  // Windows does not tell which process has a COM port open.
  return {};
}

bool device_present(const std::string &path) {
  const std::string name = com_name(path);
  if (name.empty())
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  char target[512];
  return QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
}

void clear_last_error() {
  SetLastError(0);
}

std::vector<std::string> serial_ports() {
  // Every DOS device name, NUL-separated; the COM ports among them.
  std::vector<std::string> ports;
  std::vector<char> names(1 << 16);
  const DWORD n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
  for (DWORD at = 0; at < n && names[at] != '\0';) {
    const std::string name(names.data() + at);
    if (!com_name(name).empty())
      ports.push_back(com_name(name));
    at += static_cast<DWORD>(name.size()) + 1;
  }
  // The whole list leaves out ports some systems define one by one (Wine's
  // dosdevices links past the first ports): each name is asked for too.
  char target[1024];
  for (int i = 1; i <= 256; ++i) {
    const std::string com = "COM" + std::to_string(i);
    if (QueryDosDeviceA(com.c_str(), target, sizeof target) != 0)
      ports.push_back(com);
  }
  std::sort(ports.begin(), ports.end(), [](const std::string &a, const std::string &b) {
    return std::atoi(a.c_str() + 3) < std::atoi(b.c_str() + 3);
  });
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::string serial_by_id_dir() {
  return {}; // no stable names by serial number here
}

std::vector<PortInfo> list_ports() {
  // The system's serial ports map (HARDWARE\DEVICEMAP\SERIALCOMM): each
  // value's name is the port's device, its data the COM name.
  std::vector<std::pair<std::string, std::string>> named;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char value[256];
      BYTE data[256];
      DWORD value_size = sizeof value;
      DWORD data_size = sizeof data - 1;
      DWORD type = 0;
      const LONG rc = RegEnumValueA(key, i, value, &value_size, nullptr, &type, data, &data_size);
      if (rc == ERROR_NO_MORE_ITEMS)
        break;
      if (rc != ERROR_SUCCESS || type != REG_SZ)
        continue;
      data[data_size] = 0;
      named.emplace_back(reinterpret_cast<const char *>(data), value);
    }
    RegCloseKey(key);
  }
  std::vector<PortInfo> ports;
  for (const std::string &com : serial_ports()) {
    PortInfo p;
    p.name = com;
    p.path = com;
    for (const auto &[name, device] : named)
      if (com_name(name) == com)
        p.description = device;
    if (p.description.empty()) {
      char target[1024];
      if (QueryDosDeviceA(com.c_str(), target, sizeof target) != 0)
        p.description = target;
    }
    ports.push_back(std::move(p));
  }
  return ports;
}

OpenFailure open_failure(const std::string &path, int baud) {
  // The library leaves the reason of a failed open in GetLastError().
  const DWORD err = GetLastError();
  OpenFailure f;
  const auto ports = serial_ports();
  const std::string com = com_name(path);
  const bool absent = !com.empty() && std::find(ports.begin(), ports.end(), com) == ports.end();
  if (absent || err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
      err == ERROR_INVALID_NAME) {
    f.reason = "no such port";
    constexpr std::size_t kNamed = 12;
    if (ports.empty())
      f.hint = "no COM port is present";
    else if (ports.size() <= kNamed)
      f.hint = fmt::format("the COM ports present: {}", fmt::join(ports, ", "));
    else
      f.hint = fmt::format("the COM ports present: {}, and {} more",
                           fmt::join(ports.begin(), ports.begin() + kNamed, ", "),
                           ports.size() - kNamed);
    return f;
  }
  switch (err) {
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
    f.reason = "access denied";
    f.hint = permission_hint(path);
    break;
  case ERROR_INVALID_PARAMETER:
    f.reason = fmt::format("the line could not be set to {} bit/s", baud);
    break;
  default: {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0,
                   text, sizeof text, nullptr);
    std::string reason = text;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == '.' || reason.back() == ' '))
      reason.pop_back();
    f.reason = err == 0 ? "unknown reason" : fmt::format("{} (error {})", reason, err);
  }
  }
  return f;
}

std::optional<Latency> adapter_latency(const std::string &) {
  return std::nullopt;
}

void set_environment(const std::string &name, const std::string &value) {
  _putenv_s(name.c_str(), value.c_str()); // the process's block too, where the library reads it
}

std::string state_directory() {
  // The user's local application data folder (not roamed to other machines).
  std::string base;
  if (const char *local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0')
    base = local;
  else if (const char *profile = std::getenv("USERPROFILE"); profile != nullptr && *profile)
    base = std::string(profile) + "\\AppData\\Local";
  else
    base = ".";
  const std::string dir = base + "\\zqtool";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

bool append_locked(const std::string &path, const std::string &text) {
  // FILE_APPEND_DATA alone: every write goes to the end, whoever else appends.
  // (FILE_READ_DATA too, for the last byte.)
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return false;
  }
  OVERLAPPED whole{};
  bool ok = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
  // A last line left without its newline (a full disk, a crash) ends here,
  // so that this text starts on a line of its own.
  LARGE_INTEGER size{};
  char last = '\n';
  DWORD got = 0;
  OVERLAPPED at{};
  if (ok && GetFileSizeEx(file, &size) != 0 && size.QuadPart > 0) {
    at.Offset = static_cast<DWORD>((size.QuadPart - 1) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    if (ReadFile(file, &last, 1, &got, &at) == 0)
      got = 0;
  }
  const std::string fresh = got == 1 && last != '\n' ? "\n" + text : text;
  for (size_t done = 0; ok && done < fresh.size();) {
    DWORD n = 0;
    ok = WriteFile(file, fresh.data() + done, static_cast<DWORD>(fresh.size() - done), &n,
                   nullptr) != 0 &&
         n > 0;
    done += n;
  }
  ok = ok && FlushFileBuffers(file) != 0;
  const DWORD saved = GetLastError();
  CloseHandle(file); // releases the lock
  if (!ok)           // the callers say why through errno
    errno = saved == ERROR_ACCESS_DENIED                                  ? EACCES
            : saved == ERROR_DISK_FULL || saved == ERROR_HANDLE_DISK_FULL ? ENOSPC
                                                                          : EIO;
  return ok;
}

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

} // namespace zqtool::os
