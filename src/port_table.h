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

// The record behind a caller's pointer, for the length of one exported
// call (it counts the call, as Call does). Converts to null when the pointer
// names no open port: a null one, one closed or replaced by a reopen of its
// path, one being closed, or any while the library is being unloaded. A
// close waits until the record has no user left.
class PortUse {
public:
  explicit PortUse(ComPort *handle) noexcept;
  ~PortUse();
  PortUse(const PortUse &) = delete;
  PortUse &operator=(const PortUse &) = delete;
  operator ComPort *() const noexcept { return port_; }
  ComPort *operator->() const noexcept { return port_; }

private:
  Call call_;
  ComPort *port_ = nullptr;
};

inline bool has_device(const ComPort *port) noexcept {
  return handle_of(port) != sys::kInvalidHandle;
}

// Opens the device at `path` and registers its record; a path already open
// is closed first. The pointer the caller holds, or null with the system's
// reason on failure.
ComPort *open_port(const char *path, std::int32_t baudrate) noexcept;

// Unregisters the port a caller's pointer names, waits for the calls in
// progress on it, drains and closes it; false when it names no open port.
bool close_port(ComPort *handle) noexcept;

} // namespace zq
