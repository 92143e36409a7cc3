// SPDX-License-Identifier: MIT
// The operating-system services the library uses, behind one narrow
// interface. One implementation per OS (platform_linux.cpp,
// platform_win32.cpp), chosen by the build, and an in-memory one for the
// timing tests (tests/fake/platform_fake.cpp). Nothing here throws or
// allocates.
//
// Time is one monotonic tick count (`now()`, `ticks_per_second()`). Every
// wait takes an absolute deadline in those ticks, computed once by the core;
// the platform only waits until it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::sys {

// An open serial device: a file descriptor on Linux, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// A point on the monotonic clock, in ticks.
using Ticks = std::int64_t;

// Storage for one platform lock (pthread mutex or critical section), kept
// inside the port record so that nothing but the record is allocated.
struct alignas(16) MutexStorage {
  unsigned char bytes[64];
};

void mutex_init(MutexStorage &m) noexcept;
void mutex_destroy(MutexStorage &m) noexcept;
void mutex_lock(MutexStorage &m) noexcept;
void mutex_unlock(MutexStorage &m) noexcept;

class LockGuard {
public:
  explicit LockGuard(MutexStorage &m) noexcept : m_(m) { mutex_lock(m_); }
  ~LockGuard() { mutex_unlock(m_); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

private:
  MutexStorage &m_;
};

// The monotonic clock: ticks per second (constant, > 0) and the current tick.
Ticks ticks_per_second() noexcept;
Ticks now() noexcept;

// Pauses the calling thread until `deadline` has passed; signals neither end
// the pause early nor stretch it.
void sleep_until(Ticks deadline) noexcept;

// Reasons the core itself gives for a failed open, reported through the
// system's own channel (errno on Linux, GetLastError() on Windows).
// kLinkTimedOut: a network server that did not answer its negotiation in
// time; kLinkRefused: one that refused an option or a line setting.
enum class Error { kInvalidArgument, kTooManyPorts, kNoMemory, kLinkTimedOut, kLinkRefused };
void set_error(Error e) noexcept;

// The line settings a device had before it was opened, kept in the port
// record and put back at close: the device may be a terminal someone is
// typing on, or a port another program expects as it left it.
struct alignas(8) SavedLine {
  bool valid;
  unsigned char bytes[95];
};

// Opens the device at `path` for exclusive use and sets it up as the line of
// the bus: 8N1 binary at `baudrate`, no flow control, DTR on, RTS off, stale
// input purged; the settings found go to `saved`. kInvalidHandle on failure,
// with the system's reason in errno (Linux) or GetLastError() (Windows).
Handle serial_open(const char *path, std::int32_t baudrate, SavedLine &saved) noexcept;

// True when the device still answers a read of its line settings.
bool serial_query(Handle h) noexcept;

// Drops unread input, then changes the line speed; unsent output is not
// touched (the caller drains it first). False, with the old speed kept, when
// the settings cannot be read, the driver refuses the speed, or the speed it
// reports back is more than 3 % off the request.
bool serial_set_speed(Handle h, std::int32_t baudrate) noexcept;

// A speed read back from the driver that the devices still hear when the
// host asked for `wanted`: within 3 %.
constexpr bool speed_within(std::int64_t wanted, std::int64_t got) noexcept {
  const std::int64_t diff = got > wanted ? got - wanted : wanted - got;
  return diff * 100 <= wanted * 3;
}

// Drops unread input (and clears latched line errors).
void serial_discard_input(Handle h) noexcept;

// Waits until the bytes written so far have left the host, or until
// `deadline`; what has not left by then is dropped. True when all left.
// Linux keeps the deadline. Windows cannot: its flush returns when the
// driver has sent the bytes, which on a line without flow control takes
// their wire time, but a driver that stalls holds it longer.
bool serial_drain(Handle h, Ticks deadline) noexcept;

// Writes `n` bytes. Returns false on a device error; `written` gets the count
// written, which is short of `n` when the device stopped taking bytes until
// `deadline`. Linux keeps the deadline. Windows ignores it: its writes are
// synchronous and complete in their wire time on a line without flow
// control, so only a stalled driver makes one last longer.
// What every caller can rely on: a write returns, and a short count or
// false means the packet did not leave whole.
bool serial_write(Handle h, const std::uint8_t *data, std::uint32_t n, Ticks deadline,
                  std::uint32_t *written) noexcept;

// Reads up to `n` bytes, returning when all `n` have arrived or `deadline`
// has passed (bytes already waiting are taken even then). `arrived`: the
// bytes have probably come already (the rest of a packet whose start has
// been read), so a read is tried before any wait; otherwise the wait comes
// first. Returns false on a device error; `got` gets the count read either
// way.
bool serial_read(Handle h, std::uint8_t *data, std::uint32_t n, Ticks deadline, bool arrived,
                 std::uint32_t *got) noexcept;

// Drops unread input, puts the settings found at open back, and closes the
// device (after the caller's drain, so no byte still leaving is lost).
void serial_close(Handle h, const SavedLine &saved) noexcept;

// Network lines: a TCP connection to a server that forwards a serial line.
// The same handle type as a device; the core's network backend keeps the
// protocol, these calls only move bytes.

// Connects to `host` (a name or an address) at `service` (a port number)
// by `deadline`, with Nagle's delay off so that each write leaves at once.
// kInvalidHandle on failure, the reason in errno / GetLastError(): refused,
// timed out, or the host unknown or unreachable. A host name is resolved by
// the system's resolver first, whose own time is not bounded here. The
// connection is probed while idle and its sent data given up when not
// acknowledged, so that a peer gone silently ends it (the next receive or
// look fails) within kLinkDeadMs and a little more.
inline constexpr unsigned kLinkDeadMs = 5000;
Handle net_connect(const char *host, const char *service, Ticks deadline) noexcept;

// Writes `n` bytes as one send where the system takes them whole. False
// when the connection failed or was closed; `written` gets the count.
bool net_send(Handle h, const std::uint8_t *data, std::uint32_t n, Ticks deadline,
              std::uint32_t *written) noexcept;

// Reads what has arrived, up to `n` bytes, waiting until at least one byte
// came or `deadline` has passed (then one last look without waiting).
// False when the connection failed or the server closed it; `got` gets the
// count read either way.
bool net_recv(Handle h, std::uint8_t *data, std::uint32_t n, Ticks deadline,
              std::uint32_t *got) noexcept;

// True while the server has neither closed the connection nor reset it
// (looks without waiting, takes nothing).
bool net_alive(Handle h) noexcept;

void net_close(Handle h) noexcept;

// Capture files: written only when a program asks for its line to be
// recorded (capture.cpp), never otherwise.

// The value of the environment variable `name`, NUL-terminated, in `out`
// (`size` bytes). False when it is not set, empty, or longer than fits.
bool environment(const char *name, char *out, std::uint32_t size) noexcept;

// Creates the file at `path` for writing, emptied if it was there.
// kInvalidHandle when it cannot be.
Handle file_create(const char *path) noexcept;

// Appends `n` bytes; true when all were written.
bool file_append(Handle h, const std::uint8_t *data, std::uint32_t n) noexcept;

void file_close(Handle h) noexcept;

} // namespace zq::sys

// Library load and unload, called by the platform's attach hook.
namespace zq {
void on_load() noexcept;
// `process_exit`: the process is ending and other threads may have been
// stopped anywhere; nothing may be freed or locked then.
void on_unload(bool process_exit) noexcept;
} // namespace zq
