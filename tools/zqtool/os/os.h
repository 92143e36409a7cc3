// SPDX-License-Identifier: MIT
// Everything zqtool needs from the operating system, behind one small
// interface: the standard descriptors, Ctrl-C, terminals, who owns or holds a
// device, an adapter's latency, the state directory and file locks. One file
// implements it per system (os_posix.cpp).
#pragma once

#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace zqtool::os {

// Opens each of the descriptors 0, 1 and 2 that is closed on the null
// device, so that no file opened later (the port) takes its place. Call
// first thing.
void guard_standard_descriptors();

// Ctrl-C and SIGTERM: the first sets interrupted(); loops test it between
// exchanges and finish what they started. A second one ends the process at
// once (exit status 130), after printing `second_message` (which the caller
// may change while it works, e.g. to say which devices may be mid-change).
void catch_interrupts();
bool interrupted();
void set_second_interrupt_message(const std::string &message);

bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();
int terminal_width(); // of stderr, 80 if unknown

// The hint for a device the user may not open: the group to join when the
// file belongs to a serial group users join, else who owns it.
std::string permission_hint(const std::string &path);

// The other processes that have `path` open: "name (pid N)" each.
std::vector<std::string> port_holders(const std::string &path);

// True while the device at `path` exists.
bool device_present(const std::string &path);

// The latency timer (ms) of the USB serial adapter behind `port`, and the
// file it came from; nullopt where the system does not tell.
struct Latency {
  double ms;
  std::string path;
};
std::optional<Latency> adapter_latency(const std::string &port);

// The directory for zqtool's state (the journal), created if missing.
std::string state_directory();

// Appends `text` to the file at `path` (created owner-only if missing) under
// an exclusive lock, and flushes it to the disk before returning; false with
// errno set on failure. Two processes appending at once never interleave.
bool append_locked(const std::string &path, const std::string &text);

// Clears the system's last error, so that what a following open leaves is
// its own.
void clear_last_error();

// Why the library could not open `path` at `baud` (it leaves the system's
// reason in errno, or in GetLastError() on Windows), and a hint if there is
// one: the group to join, who owns the device, the ports that are there.
struct OpenFailure {
  std::string reason;
  std::string hint;
};
OpenFailure open_failure(const std::string &path, int baud);

// The serial ports present where the system lists them (Windows: COMn).
std::vector<std::string> serial_ports();

// Sets the environment variable `name` of this process (read by the
// library at its first open).
void set_environment(const std::string &name, const std::string &value);
// A serial port as the system describes it. Empty strings and nullopt
// where the system or the driver does not tell.
struct PortInfo {
  std::string name;        // ttyUSB0, COM3
  std::string path;        // what --port takes: /dev/ttyUSB0, COM3
  std::string driver;      // the kernel driver (Linux)
  std::string usb_id;      // the USB adapter's vendor:product, 4 hex digits each
  std::string serial;      // the USB adapter's serial number
  std::string interface;   // its interface number (hex), for adapters with several ports
  std::string by_id;       // the stable name (/dev/serial/by-id/...)
  std::string description; // the product name (Linux), the friendly name (Windows)
  std::optional<double> latency_ms;
  std::optional<bool> low_latency;
  std::vector<std::string> holders; // "name (pid N)" each
};
// Every serial port present, ordered by name. Linux reads /sys, /dev and
// /proc, or the trees that ZQTOOL_SYSFS, ZQTOOL_DEVFS and ZQTOOL_PROCFS
// name (for tests); a platform UART with no device behind it is left out.
std::vector<PortInfo> list_ports();

// The directory of the stable port names (/dev/serial/by-id, under
// ZQTOOL_DEVFS when set), for "serial:NUMBER" names.
std::string serial_by_id_dir();

// The calendar time of `t` in UTC.
std::tm utc_time(std::time_t t);

} // namespace zqtool::os
