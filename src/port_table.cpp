// SPDX-License-Identifier: MIT
// The port table, the records of closed ports, and load and unload.
#include "port_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zq {

sys::Ticks sysfreq = 1; // clock ticks per second, read at load
std::atomic<std::int32_t> callsInFlight{0};

namespace {

sys::MutexStorage tpcs;                    // guards opens and closes of ComInfo
std::atomic<ComPort *> ComInfo[MAX_PORTS]; // the registered ports; null = free slot
std::atomic<std::int32_t> RegNum{0};       // how many are registered
std::atomic<bool> unloadingFlag{false};

// Records of closed ports are freed only after kRetired later closes: a
// pointer the caller still holds to a closed port must not come to name a
// newly opened one, as it would if the allocator handed the same memory to
// the next open. Under tpcs.
constexpr std::uint32_t kRetired = 64;
ComPort *retired[kRetired];
std::uint32_t retiredNext = 0;

void retire(ComPort *port) noexcept {
  std::free(retired[retiredNext]);
  retired[retiredNext] = port;
  retiredNext = (retiredNext + 1) % kRetired;
}

bool registered(const ComPort *port) noexcept {
  for (const std::atomic<ComPort *> &slot : ComInfo) {
    if (slot.load(std::memory_order_acquire) == port) {
      return true;
    }
  }
  return false;
}

// Undoes a registration: frees the slot, drains and closes the device and
// retires the record. The caller holds tpcs. Port locks are destroyed only
// when they were initialised.
void release_port(std::uint32_t slot, bool locks_initialised) noexcept {
  ComPort *port = ComInfo[slot].load(std::memory_order_relaxed);
  ComInfo[slot].store(nullptr, std::memory_order_release);
  RegNum.fetch_sub(1, std::memory_order_acq_rel);
  const sys::Handle h = handle_of(port);
  if (h != sys::kInvalidHandle) {
    // What was written leaves before the device is closed.
    drain_output(port, h);
    sys::serial_close(h, port->saved);
  }
  if (locks_initialised) {
    sys::mutex_destroy(port->ioLock);
    sys::mutex_destroy(port->transactionLock);
  }
  retire(port);
}

} // namespace

bool unloading() noexcept {
  return unloadingFlag.load(std::memory_order_seq_cst);
}

bool ready(const ComPort *port) noexcept {
  return !unloading() && port != nullptr && RegNum.load(std::memory_order_acquire) != 0 &&
         registered(port);
}

ComPort *open_port(const char *path, std::int32_t baudrate) noexcept {
  constexpr std::uint32_t kDefaultTimeOutOffset = 20;
  sys::LockGuard guard(tpcs);

  // Reopening a path replaces its earlier record; the whole path is compared.
  for (std::uint32_t slot = 0; slot < MAX_PORTS; ++slot) {
    const ComPort *held = ComInfo[slot].load(std::memory_order_relaxed);
    if (held != nullptr && std::strcmp(held->path, path) == 0) {
      release_port(slot, true);
      break;
    }
  }

  std::uint32_t slot = 0;
  while (slot < MAX_PORTS && ComInfo[slot].load(std::memory_order_relaxed) != nullptr) {
    ++slot;
  }
  if (slot == MAX_PORTS) {
    sys::set_error(sys::Error::kTooManyPorts);
    return nullptr;
  }
  const std::size_t path_size = std::strlen(path) + 1;
  void *memory = std::calloc(1, sizeof(ComPort) + path_size);
  if (memory == nullptr) {
    sys::set_error(sys::Error::kNoMemory);
    return nullptr;
  }
  auto *port = new (memory) ComPort;
  char *stored = static_cast<char *>(memory) + sizeof(ComPort);
  std::memcpy(stored, path, path_size);
  port->path = stored;
  port->handle.store(sys::kInvalidHandle, std::memory_order_relaxed);
  port->baudrate.store(static_cast<std::uint32_t>(baudrate), std::memory_order_relaxed);
  ComInfo[slot].store(port, std::memory_order_release);
  RegNum.fetch_add(1, std::memory_order_acq_rel);

  const sys::Handle h = sys::serial_open(path, baudrate, port->saved);
  port->handle.store(h, std::memory_order_relaxed);
  if (h == sys::kInvalidHandle) {
    release_port(slot, false); // keeps the system's reason for the caller
    return nullptr;
  }
  sys::mutex_init(port->ioLock);
  sys::mutex_init(port->transactionLock);
  port->timeOutOffset.store(kDefaultTimeOutOffset, std::memory_order_relaxed);
  return port;
}

bool close_port(ComPort *port) noexcept {
  sys::LockGuard guard(tpcs);
  if (port == nullptr || RegNum.load(std::memory_order_acquire) == 0) {
    return false;
  }
  for (std::uint32_t slot = 0; slot < MAX_PORTS; ++slot) {
    if (ComInfo[slot].load(std::memory_order_relaxed) == port) {
      release_port(slot, true);
      return true;
    }
  }
  return false;
}

void on_load() noexcept {
  sys::mutex_init(tpcs);
  sysfreq = sys::ticks_per_second();
  for (std::atomic<ComPort *> &slot : ComInfo) {
    slot.store(nullptr, std::memory_order_relaxed);
  }
}

void on_unload(bool process_exit) noexcept {
  // From here on every call is refused. A call already running (another
  // thread inside a wait while the process exits) keeps its port: then
  // nothing is closed or freed, and the system reclaims it all.
  unloadingFlag.store(true, std::memory_order_seq_cst);
  if (process_exit || callsInFlight.load(std::memory_order_seq_cst) != 0) {
    return;
  }
  {
    sys::LockGuard guard(tpcs);
    for (std::uint32_t slot = 0; slot < MAX_PORTS; ++slot) {
      if (ComInfo[slot].load(std::memory_order_relaxed) != nullptr) {
        release_port(slot, true);
      }
    }
    for (ComPort *&port : retired) {
      std::free(port);
      port = nullptr;
    }
  }
  sys::mutex_destroy(tpcs);
}

} // namespace zq
