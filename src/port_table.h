// SPDX-License-Identifier: MIT
// The table of open ports: opening, closing and finding records, the count
// of calls in progress, and the library's load and unload.
#pragma once

#include "port.h"

#include <atomic>
#include <cstdint>

namespace zq {

extern std::atomic<std::int32_t> callsInFlight;

// Counts an exported call in progress for its whole length. Constructed
// before anything shared is touched: the unload hook frees nothing while a
// call may still reach it.
class Call {
public:
  Call() noexcept { callsInFlight.fetch_add(1, std::memory_order_seq_cst); }
  ~Call() { callsInFlight.fetch_sub(1, std::memory_order_seq_cst); }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
};

// True once the library is being unloaded: every call is refused then.
bool unloading() noexcept;

// The readiness test of every call that takes a port (inside a Call): the
// library is not being unloaded, ports are open and this is one of them (a
// pointer that was closed, or replaced by a reopen of its path, is refused).
bool ready(const ComPort *port) noexcept;

inline bool has_device(const ComPort *port) noexcept {
  return handle_of(port) != sys::kInvalidHandle;
}

// Opens the device at `path` and registers its record; a path already open
// is closed first. Null with the system's reason on failure.
ComPort *open_port(const char *path, std::int32_t baudrate) noexcept;

// Unregisters, drains and closes `port`; false when it is not registered.
bool close_port(ComPort *port) noexcept;

} // namespace zq
