// The few operating-system services the library uses, behind one narrow
// interface. One implementation per OS (platform_posix.cpp, platform_win32.cpp),
// chosen by the build. Nothing here throws or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::sys {

// An open serial device: a file descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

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

// Monotonic tick counter and its ticks per second.
std::int64_t counter_frequency() noexcept;
std::int64_t counter_now() noexcept;

// Pauses the calling thread.
void sleep_ms(std::uint32_t ms) noexcept;

// Purge actions, combinable.
enum PurgeFlags : unsigned {
  kPurgeTxAbort = 0x0001,
  kPurgeRxAbort = 0x0002,
  kPurgeTxClear = 0x0004,
  kPurgeRxClear = 0x0008,
};

// Opens the device at `path` for exclusive read/write, synchronous I/O; the
// device must exist. kInvalidHandle on failure.
Handle serial_open(const char *path) noexcept;

// The three configuration steps of an open. Each reports success.
bool serial_set_no_timeouts(Handle h) noexcept;                  // reads wait for the full count
bool serial_set_no_events(Handle h) noexcept;                    // no line events
bool serial_configure(Handle h, std::int32_t baudrate) noexcept; // 8N1 binary, DTR on, RTS off

// True when the device still answers a read of its line settings.
bool serial_query(Handle h) noexcept;

// Reads the current line settings, replaces the speed and writes them back.
// False (and nothing written) when the settings cannot be read or the speed
// is not positive.
bool serial_set_speed(Handle h, std::int32_t baudrate) noexcept;

void serial_purge(Handle h, unsigned flags) noexcept;
void serial_clear_errors(Handle h) noexcept;

// Writes all `n` bytes. False when the write call fails; `written` gets the
// count actually written.
bool serial_write(Handle h, const std::uint8_t *data, std::uint32_t n,
                  std::uint32_t *written) noexcept;

// Reads up to `n` bytes, returning when `n` have arrived or `total_ms`
// milliseconds after the call (total_ms >= 1). False when the read call
// fails; `got` gets the count read either way.
bool serial_read(Handle h, std::uint8_t *data, std::uint32_t n, std::uint32_t total_ms,
                 std::uint32_t *got) noexcept;

// Closes the device (after the caller's purge).
void serial_close(Handle h) noexcept;

} // namespace zq::sys

// Library load and unload, called by the platform's attach hook.
namespace zq {
void on_load() noexcept;
void on_unload() noexcept;
} // namespace zq
