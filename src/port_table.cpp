// SPDX-License-Identifier: MIT
// The port table, the pointers callers hold, and load and unload.
#include "port_table.h"

#include "capture.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zq {

sys::Ticks sysfreq = 1; // clock ticks per second, read at load
std::atomic<std::int32_t> callsInFlight{0};

namespace {

sys::MutexStorage tpcs;     // guards opens and closes of ComInfo
sys::MutexStorage findLock; // finding a record and counting its user, against a close
std::atomic<ComPort *> ComInfo[MAX_PORTS]; // the registered ports; null = free slot
std::atomic<std::int32_t> RegNum{0};       // how many are registered
std::atomic<bool> unloadingFlag{false};

// The pointers callers hold are not the records' addresses, which the
// allocator may hand to a later open: each names one of kPointers addresses
// inside `named`, whose entry is the slot + 1 of the open port it stands
// for (0: none). Each open takes the next free one in turn, so a pointer
// comes to name a port again only after kPointers further opens, and a
// pointer kept past its close is refused until then. The library never
// reads or writes through them. Written under tpcs and findLock.
constexpr std::uint32_t kPointers = 1u << 16;
std::uint16_t named[kPointers];
std::uint32_t nextPointer = 0; // under tpcs

ComPort *pointer_at(std::uint32_t i) noexcept {
  return reinterpret_cast<ComPort *>(&named[i]);
}

// The index in `named` a caller's pointer stands for; kPointers for any
// other pointer.
std::uint32_t index_of(const ComPort *handle) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(handle);
  const auto base = reinterpret_cast<std::uintptr_t>(&named[0]);
  if (at < base || (at - base) % sizeof named[0] != 0) {
    return kPointers;
  }
  const std::uintptr_t i = (at - base) / sizeof named[0];
  return i < kPointers ? static_cast<std::uint32_t>(i) : kPointers;
}

// Undoes a registration: frees the slot, so that no call finds the record
// any more; waits for the calls in progress on it to end (each ends by its
// own deadline); drains and closes the device and frees the record. The
// caller holds tpcs. Port locks are destroyed only when they were
// initialised.
void release_port(std::uint32_t slot, bool locks_initialised) noexcept {
  ComPort *port = ComInfo[slot].load(std::memory_order_relaxed);
  {
    sys::LockGuard find(findLock);
    ComInfo[slot].store(nullptr, std::memory_order_release);
    if (port->pointer < kPointers) {
      named[port->pointer] = 0;
    }
    RegNum.fetch_sub(1, std::memory_order_acq_rel);
  }
  while (port->users.load(std::memory_order_acquire) != 0) {
    sys::sleep_until(sys::now() + ticks(1));
  }
  const sys::Handle h = handle_of(port);
  if (h != sys::kInvalidHandle) {
    // What was written leaves before the device is closed.
    drain_output(port);
    port->ops->close(port);
  }
  if (locks_initialised) {
    sys::mutex_destroy(port->ioLock);
    sys::mutex_destroy(port->transactionLock);
  }
  port->~ComPort();
  std::free(port);
}

} // namespace

bool unloading() noexcept {
  return unloadingFlag.load(std::memory_order_seq_cst);
}

PortUse::PortUse(ComPort *handle) noexcept {
  if (unloading() || handle == nullptr || RegNum.load(std::memory_order_acquire) == 0) {
    return;
  }
  const std::uint32_t i = index_of(handle);
  if (i == kPointers) {
    return;
  }
  sys::LockGuard find(findLock);
  if (named[i] != 0) {
    port_ = ComInfo[named[i] - 1].load(std::memory_order_relaxed);
    port_->users.fetch_add(1, std::memory_order_relaxed);
  }
}

PortUse::~PortUse() {
  if (port_ != nullptr) {
    port_->users.fetch_sub(1, std::memory_order_release);
  }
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
  port->pointer = kPointers; // named only once open
  {
    sys::LockGuard find(findLock);
    ComInfo[slot].store(port, std::memory_order_release);
    RegNum.fetch_add(1, std::memory_order_acq_rel);
  }

  if (!line_open(port, path, baudrate)) {
    release_port(slot, false); // keeps the system's reason for the caller
    return nullptr;
  }
  sys::mutex_init(port->ioLock);
  sys::mutex_init(port->transactionLock);
  port->timeOutOffset.store(kDefaultTimeOutOffset, std::memory_order_relaxed);
  // The next pointer not in use (at most 256 are), in turn.
  std::uint32_t i = nextPointer;
  while (named[i] != 0) {
    i = (i + 1) % kPointers;
  }
  nextPointer = (i + 1) % kPointers;
  port->pointer = i;
  sys::LockGuard find(findLock);
  named[i] = static_cast<std::uint16_t>(slot + 1);
  return pointer_at(i);
}

bool close_port(ComPort *handle) noexcept {
  sys::LockGuard guard(tpcs);
  const std::uint32_t i = index_of(handle);
  if (handle == nullptr || RegNum.load(std::memory_order_acquire) == 0 || i == kPointers ||
      named[i] == 0) {
    return false;
  }
  release_port(named[i] - 1u, true);
  return true;
}

void on_load() noexcept {
  sys::mutex_init(tpcs);
  sys::mutex_init(findLock);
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
  }
  capture::close();
  sys::mutex_destroy(findLock);
  sys::mutex_destroy(tpcs);
}

} // namespace zq
