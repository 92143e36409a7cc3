// SPDX-License-Identifier: MIT
// zqlib for C++20: a port that closes itself, typed register access whose
// results carry the value or the decoded status, group writes, and group
// reads in three modes with retries and per-device health counters; a
// port's single reads, writes and pings may be retried by a policy.
//
// Header-only, over the 19 exported functions of zqlib.h: nothing here is
// exported by the library, which stays a plain C binary. No exceptions on
// the control path; nothing allocates once a group is set up.
#ifndef ZQLIB_HPP
#define ZQLIB_HPP

#include "zqlib.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zq {

// The library's monotonic clock, in milliseconds from an arbitrary origin.
inline double now_ms() noexcept {
  return GetQueryPerformanceCounter();
}

// A status word as the library reports it (see zqlib.h).
struct Status {
  std::uint16_t bits = 0;

  std::uint8_t device_error() const noexcept { return static_cast<std::uint8_t>(bits & 0xFF); }
  bool timeout() const noexcept { return (bits & ZQ_STATUS_TIMEOUT) != 0; }
  bool checksum() const noexcept { return (bits & ZQ_STATUS_CHECKSUM) != 0; }
  bool port() const noexcept { return (bits & ZQ_STATUS_PORT) != 0; }
  bool invalid() const noexcept { return (bits & ZQ_STATUS_INVALID) != 0; }
  bool length() const noexcept { return (bits & ZQ_STATUS_LENGTH) != 0; }
  bool id_mismatch() const noexcept { return (bits & ZQ_STATUS_ID_MISMATCH) != 0; }
  bool bad_id() const noexcept { return (bits & ZQ_STATUS_BAD_ID) != 0; }
  bool not_ready() const noexcept { return (bits & ZQ_STATUS_NOT_READY) != 0; }
};

// The outcome of one call: the value when it succeeded, and the status word
// either way.
template <typename T> class Result {
public:
  Result(bool ok, T value, Status status) noexcept : ok_(ok), value_(value), status_(status) {}
  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  // The value read; meaningful only when ok().
  const T &value() const noexcept { return value_; }
  T value_or(T fallback) const noexcept { return ok_ ? value_ : fallback; }
  Status status() const noexcept { return status_; }

private:
  bool ok_;
  T value_;
  Status status_;
};

template <> class Result<void> {
public:
  Result(bool ok, Status status) noexcept : ok_(ok), status_(status) {}
  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  Status status() const noexcept { return status_; }

private:
  bool ok_;
  Status status_;
};

// The stable names of USB serial adapters' ports, by serial number.
inline constexpr const char *kSerialByIdDir = "/dev/serial/by-id";

// The path of the port named `name`. "serial:NUMBER" names the port of the
// USB adapter whose serial number is NUMBER by its stable name in `by_id_dir`
// (which stays when the adapter is plugged in again and its /dev/ttyUSBn
// changes); "serial:NUMBER:N" names the adapter's interface N, for an adapter
// with several ports under one serial number. Any other name is returned as
// it is. Empty when no port, or more than one, has that serial number (and
// interface), or the directory cannot be read (systems without it: every
// "serial:" name). The stable names end in "_NUMBER-ifNN" or
// "_NUMBER-ifNN-portM"; a serial number is compared whole.
inline std::string resolve_port_name(std::string_view name,
                                     const char *by_id_dir = kSerialByIdDir) {
  constexpr std::string_view prefix = "serial:";
  if (name.substr(0, prefix.size()) != prefix) {
    return std::string(name);
  }
  std::string_view number = name.substr(prefix.size());
  int interface = -1;
  if (const auto colon = number.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = number.substr(colon + 1);
    const auto hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (digits.empty() || digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), hex)) {
      return {};
    }
    interface = std::stoi(std::string(digits), nullptr, 16); // as in the name's "ifNN"
    number = number.substr(0, colon);
  }
  if (number.empty()) {
    return {};
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(by_id_dir, ec);
  std::string found;
  int matches = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const auto at = entry.rfind("-if");
    if (at == std::string::npos || at < number.size() + 1 ||
        std::string_view(entry).substr(at - number.size(), number.size()) != number) {
      continue;
    }
    const char before = entry[at - number.size() - 1];
    if (before != '_' && before != '-') {
      continue; // a longer serial number ending in this one
    }
    std::size_t used = 0;
    int entry_interface = -1;
    try {
      entry_interface = std::stoi(entry.substr(at + 3), &used, 16);
    } catch (...) {
      continue;
    }
    if (interface >= 0 && entry_interface != interface) {
      continue;
    }
    found = it->path().string();
    ++matches;
  }
  return matches == 1 ? found : std::string();
}

// The failures a retry policy may ask again for, as status bits:
// - ZQ_STATUS_TIMEOUT: no complete reply in time (a lost reply);
// - ZQ_STATUS_CHECKSUM: a reply whose checksum did not match;
// - ZQ_STATUS_ID_MISMATCH: a register reply from another ID (a late reply
//   of another device crossing this call, or two devices on one ID);
// - ZQ_STATUS_INVALID: noise, bytes that were no status packet (a header
//   without FF FF, an echo that differs from the request sent).
inline constexpr std::uint16_t kRetryable =
    ZQ_STATUS_TIMEOUT | ZQ_STATUS_CHECKSUM | ZQ_STATUS_ID_MISMATCH | ZQ_STATUS_INVALID;

// The longest pause between two attempts, in ms.
inline constexpr double kMaxRetryPauseMs = 60000;

// How a port's single reads, writes and pings ride out a failure of the
// line: `count` attempts more at most, for the failures of `on` only (bits
// of kRetryable; others are ignored), each after `pause_ms` (0..60,000).
// The default asks nothing again, as the C functions do.
struct RetryPolicy {
  int count = 0;
  std::uint16_t on = ZQ_STATUS_TIMEOUT | ZQ_STATUS_CHECKSUM;
  double pause_ms = 0;
};

// Whether a failed call whose status is `st` is asked again for under
// `on`. Never: a call refused before anything was sent, or a port that is
// closed or failed (NOT_READY, PORT, BAD_ID); a reply of the wrong length
// (LENGTH: a sound answer of another shape, which comes again, and the bit
// of a refused count); a sound reply from the device asked whose error bits
// failed the call (the device's answer; a broken or another ID's reply
// carries no error byte of the device's).
inline bool retryable(Status st, std::uint16_t on) noexcept {
  constexpr std::uint16_t never =
      ZQ_STATUS_NOT_READY | ZQ_STATUS_PORT | ZQ_STATUS_BAD_ID | ZQ_STATUS_LENGTH;
  if ((st.bits & never) != 0) {
    return false;
  }
  const bool not_its_answer = st.timeout() || st.checksum() || st.id_mismatch();
  if (!not_its_answer && (st.device_error() & EXCHANGE_ERROR_MASK) != 0) {
    return false;
  }
  return (st.bits & on & kRetryable) != 0;
}

// What a port's retry policy has done since the port was opened, or since
// reset_retry_counters(). Every read, write and ping made through the port
// counts, whatever its policy.
struct RetryCounters {
  std::uint64_t calls = 0;
  std::uint64_t retries = 0;   // attempts after a call's first
  std::uint64_t recovered = 0; // calls that succeeded after a retry
  std::uint64_t failed = 0;    // calls that failed after every attempt they were allowed
};

// An open port; closes itself. Move-only. The line speed and the timeout
// offset set through it are remembered, for the group reads' budgets.
//
// Its reads, writes and pings follow its retry policy (set_retry(); none
// by default); reset, scans and raw packets are made once. Calls may come
// from several threads at once, as the library allows (the counters are
// atomic); set the policy, move or close the port while no call is running.
class Port {
public:
  Port() noexcept = default;
  // Opens `path` at `baudrate`; check is_open() (the system's reason is in
  // errno, or GetLastError() on Windows). A "serial:NUMBER" name is the
  // adapter's port found by resolve_port_name(); when none or several
  // match, the port stays closed with errno ENOENT.
  Port(const char *path, std::int32_t baudrate) noexcept
      : port_(open_named(path, baudrate)), baudrate_(baudrate) {}
  ~Port() { close(); }
  Port(Port &&other) noexcept { *this = std::move(other); }
  Port &operator=(Port &&other) noexcept {
    if (this != &other) {
      close();
      port_ = std::exchange(other.port_, nullptr);
      baudrate_ = other.baudrate_;
      offset_ = other.offset_;
      retry_ = other.retry_;
      counters_.take(other.counters_);
    }
    return *this;
  }
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  // Takes charge of a port opened elsewhere (through the C API), whose
  // line speed and timeout offset the caller knows; it closes it unless it
  // is given back with release().
  static Port adopt(ComPort *port, std::int32_t baudrate, std::int32_t offset) noexcept {
    Port p;
    p.port_ = port;
    p.baudrate_ = baudrate;
    p.offset_ = offset;
    return p;
  }
  // Gives the port back without closing it.
  ComPort *release() noexcept { return std::exchange(port_, nullptr); }

  bool is_open() const noexcept { return port_ != nullptr; }
  ComPort *native() const noexcept { return port_; }
  std::int32_t baudrate() const noexcept { return baudrate_; }
  std::int32_t timeout_offset() const noexcept { return offset_; }

  bool close() noexcept {
    return port_ != nullptr && ZQ_ClosePort(std::exchange(port_, nullptr)) == 1;
  }
  bool active() const noexcept { return ZQ_Active(port_) == 1; }
  bool set_baudrate(std::int32_t baudrate) noexcept {
    if (ZQ_SetBaudrate(port_, baudrate) != 1) {
      return false;
    }
    baudrate_ = baudrate;
    return true;
  }
  void set_timeout_offset(std::int32_t ms) noexcept {
    ZQ_SetTimeOutOffset(port_, ms);
    offset_ = ms;
  }

  // The retry policy of the port's reads, writes and pings, as it is kept:
  // a negative count as 0, `on` within kRetryable, the pause within
  // 0..kMaxRetryPauseMs (NaN as 0).
  void set_retry(const RetryPolicy &policy) noexcept {
    retry_.count = std::max(policy.count, 0);
    retry_.on = policy.on & kRetryable;
    retry_.pause_ms = policy.pause_ms > 0 ? std::min(policy.pause_ms, kMaxRetryPauseMs) : 0;
  }
  const RetryPolicy &retry() const noexcept { return retry_; }
  // The counters so far (each field read on its own: a call running on
  // another thread may be counted in one and not yet in the next).
  RetryCounters retry_counters() const noexcept {
    return {counters_.calls.load(std::memory_order_relaxed),
            counters_.retries.load(std::memory_order_relaxed),
            counters_.recovered.load(std::memory_order_relaxed),
            counters_.failed.load(std::memory_order_relaxed)};
  }
  void reset_retry_counters() noexcept { counters_.take(Counters{}); }

  Result<std::uint16_t> read_word(std::uint8_t id, std::uint16_t address) const noexcept {
    return retried([&] {
      std::uint16_t v = 0;
      Status st;
      const bool ok = ZQ_ReadWordData(port_, id, address, &v, &st.bits) == 1;
      return Result<std::uint16_t>{ok, v, st};
    });
  }
  Result<std::uint8_t> read_byte(std::uint8_t id, std::uint16_t address) const noexcept {
    return retried([&] {
      std::uint8_t v = 0;
      Status st;
      const bool ok = ZQ_ReadByteData(port_, id, address, &v, &st.bits) == 1;
      return Result<std::uint8_t>{ok, v, st};
    });
  }
  Result<void> read_block(std::uint8_t id, std::uint16_t address,
                          std::span<std::uint8_t> out) const noexcept {
    return retried([&] {
      Status st;
      const bool ok = ZQ_ReadBlockData(port_, id, address, out.data(),
                                       static_cast<std::uint32_t>(out.size()), &st.bits) == 1;
      return Result<void>{ok, st};
    });
  }
  // A retried write sends the same bytes again: for a plain register that
  // leaves the value written once (not so for a register that acts on each
  // write, or a write of the ID or the line speed code: docs/API.md).
  Result<void> write_word(std::uint8_t id, std::uint16_t address,
                          std::uint16_t value) const noexcept {
    return retried([&] {
      Status st;
      return Result<void>{ZQ_WriteWordData(port_, id, address, value, &st.bits) == 1, st};
    });
  }
  Result<void> write_byte(std::uint8_t id, std::uint16_t address,
                          std::uint8_t value) const noexcept {
    return retried([&] {
      Status st;
      return Result<void>{ZQ_WriteByteData(port_, id, address, value, &st.bits) == 1, st};
    });
  }
  Result<void> write_block(std::uint8_t id, std::uint16_t address,
                           std::span<const std::uint8_t> data) const noexcept {
    return retried([&] {
      Status st;
      const bool ok = ZQ_WriteBlockData(port_, id, address, data.data(),
                                        static_cast<std::uint32_t>(data.size()), &st.bits) == 1;
      return Result<void>{ok, st};
    });
  }
  Result<void> ping(std::uint8_t id) const noexcept {
    return retried([&] {
      Status st;
      return Result<void>{ZQ_Ping(port_, id, &st.bits) == 1, st};
    });
  }
  // One answer to a broadcast ping: the ID and the status of its reply.
  struct ScanEntry {
    std::uint8_t id;
    Status status;
  };
  // Every answer to a broadcast ping, in the order they came (an ID that
  // answers twice is listed twice).
  std::vector<ScanEntry> scan_entries() const {
    std::uint8_t entries[254 * ZQ_SCAN_ENTRY_SIZE];
    std::uint32_t count = 254;
    std::uint16_t status = 0;
    std::vector<ScanEntry> found;
    if (ZQ_Ping2(port_, &count, entries, &status) == 1) {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t *e = entries + i * ZQ_SCAN_ENTRY_SIZE;
        found.push_back({e[0], Status{static_cast<std::uint16_t>(e[1] | e[2] << 8)}});
      }
    }
    return found;
  }
  // The IDs that answer a broadcast ping, in the order they answered.
  std::vector<std::uint8_t> scan() const {
    std::vector<std::uint8_t> ids;
    for (const ScanEntry &e : scan_entries()) {
      ids.push_back(e.id);
    }
    return ids;
  }
  // One instruction packet (ZQ_TxPacket); unread input is dropped first.
  Result<void> send_packet(std::uint8_t id, std::uint8_t instruction,
                           std::span<const std::uint8_t> params) const noexcept {
    Status st;
    const bool ok = ZQ_TxPacket(port_, id, instruction, params.data(),
                                static_cast<std::uint32_t>(params.size()), &st.bits) == 1;
    return {ok, st};
  }
  // One status packet within `timeout_ms` (ZQ_RxPacket): the number of bytes
  // placed in `buffer`, also when the packet was not sound.
  Result<std::uint32_t> receive_packet(std::span<std::uint8_t> buffer,
                                       std::uint32_t timeout_ms) const noexcept {
    std::uint32_t got = 0;
    Status st;
    const bool ok = ZQ_RxPacket(port_, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                &got, timeout_ms, &st.bits) == 1;
    return {ok, got, st};
  }
  // Made once whatever the policy: the device restarts (at its default
  // line speed), and every attempt holds the port back for 1000 ms.
  Result<void> reset(std::uint8_t id) const noexcept {
    Status st;
    return {ZQ_Reset(port_, id, &st.bits) == 1, st};
  }

private:
  struct Counters {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> retries{0};
    std::atomic<std::uint64_t> recovered{0};
    std::atomic<std::uint64_t> failed{0};

    void take(const Counters &other) noexcept {
      calls.store(other.calls.load(std::memory_order_relaxed), std::memory_order_relaxed);
      retries.store(other.retries.load(std::memory_order_relaxed), std::memory_order_relaxed);
      recovered.store(other.recovered.load(std::memory_order_relaxed), std::memory_order_relaxed);
      failed.store(other.failed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
  };

  // One call, made again as the policy says: the result of its last attempt.
  template <typename Call> auto retried(Call &&call) const noexcept -> decltype(call()) {
    const RetryPolicy policy = retry_;
    counters_.calls.fetch_add(1, std::memory_order_relaxed);
    auto result = call();
    int made = 0;
    while (!result.ok() && made < policy.count && retryable(result.status(), policy.on)) {
      if (policy.pause_ms > 0) {
        // To a deadline: a signal neither shortens nor stretches it.
        std::this_thread::sleep_until(
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double, std::milli>(policy.pause_ms)));
      }
      ++made;
      counters_.retries.fetch_add(1, std::memory_order_relaxed);
      result = call();
    }
    if (!result.ok()) {
      counters_.failed.fetch_add(1, std::memory_order_relaxed);
    } else if (made > 0) {
      counters_.recovered.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
  }

  static ComPort *open_named(const char *path, std::int32_t baudrate) noexcept {
    if (path == nullptr || std::string_view(path).substr(0, 7) != "serial:") {
      return ZQ_OpenPort(path, baudrate);
    }
    try {
      const std::string resolved = resolve_port_name(path);
      if (!resolved.empty()) {
        return ZQ_OpenPort(resolved.c_str(), baudrate);
      }
    } catch (...) {
      // out of memory: not opened
    }
    errno = ENOENT;
    return nullptr;
  }

  ComPort *port_ = nullptr;
  std::int32_t baudrate_ = 0;
  std::int32_t offset_ = 20; // the library's default after open
  RetryPolicy retry_;
  mutable Counters counters_;
};

// One sync write: the same registers of several devices in one broadcast
// packet, each device with its own bytes.
class GroupWrite {
public:
  GroupWrite(std::uint8_t address, std::uint8_t length) : block_{address, length} {}
  // Adds a device's bytes (exactly `length` of them); false if they do not
  // fit the packet or have the wrong length.
  bool add(std::uint8_t id, std::span<const std::uint8_t> data) {
    if (data.size() != block_[1] || block_.size() + 1 + data.size() > MAX_PARAMS) {
      return false;
    }
    block_.push_back(id);
    block_.insert(block_.end(), data.begin(), data.end());
    return true;
  }
  // Replaces the bytes of the device added as the `index`-th.
  void set(std::size_t index, std::span<const std::uint8_t> data) noexcept {
    std::copy(data.begin(), data.begin() + std::min<std::size_t>(data.size(), block_[1]),
              block_.begin() + 2 + static_cast<std::ptrdiff_t>(index * (block_[1] + 1u) + 1));
  }
  Result<void> send(const Port &port) const noexcept {
    Status st;
    const bool ok = ZQ_WriteSyncData(port.native(), block_.data(),
                                     static_cast<std::uint32_t>(block_.size()), &st.bits) == 1;
    return {ok, st};
  }
  std::span<const std::uint8_t> block() const noexcept { return block_; }

private:
  std::vector<std::uint8_t> block_;
};

// How a group read asks its devices.
enum class GroupMode {
  each, // one read per device (ZQ_ReadSyncData): works with every device
  sync, // one request for the same registers of every device (instruction 0x82)
  bulk, // one request, each device its own registers (instruction 0x92)
};

inline constexpr std::uint8_t kInstSyncRead = 0x82;
inline constexpr std::uint8_t kInstBulkRead = 0x92;

// What became of a device in a group read's last cycle.
enum class Outcome : std::uint8_t {
  ok,           // a fresh, sound answer
  timeout,      // no reply, or none in time
  absent,       // gone from the group request after cycles without a reply
  collision,    // a second reply from one ID: this cycle's replies could not be trusted
  checksum,     // a reply whose checksum did not match
  device_error, // a reply with an error bit set (status() says which)
  other,        // a reply of the wrong ID or length, noise, or the port failed
};

inline const char *to_string(Outcome outcome) noexcept {
  switch (outcome) {
  case Outcome::ok:
    return "ok";
  case Outcome::timeout:
    return "timeout";
  case Outcome::absent:
    return "absent";
  case Outcome::collision:
    return "collision";
  case Outcome::checksum:
    return "checksum";
  case Outcome::device_error:
    return "device_error";
  case Outcome::other:
    return "other";
  }
  return "other";
}

// The error bits of a status packet, by their mask. Bits of 0x58 fail the
// read (the reply carries no value to trust); the others come with a sound
// value, as warnings.
inline constexpr std::uint8_t kErrorInputVoltage = 0x01;
inline constexpr std::uint8_t kErrorAngleLimit = 0x02;
inline constexpr std::uint8_t kErrorOverheating = 0x04;
inline constexpr std::uint8_t kErrorRange = 0x08;
inline constexpr std::uint8_t kErrorChecksum = 0x10;
inline constexpr std::uint8_t kErrorOverload = 0x20;
inline constexpr std::uint8_t kErrorInstruction = 0x40;

// The name of an error bit given by its mask ("input voltage", ...,
// "instruction", "bit 7"), as data/registers.json names them; null for a
// value that is not one bit.
inline const char *error_bit_name(std::uint8_t bit) noexcept {
  switch (bit) {
  case 0x01:
    return "input voltage";
  case 0x02:
    return "angle limit";
  case 0x04:
    return "overheating";
  case 0x08:
    return "range";
  case 0x10:
    return "checksum";
  case 0x20:
    return "overload";
  case 0x40:
    return "instruction";
  case 0x80:
    return "bit 7";
  }
  return nullptr;
}

// A device's fault that started or cleared: an error bit that its answer
// carries and its previous answer did not (started), or the reverse
// (cleared).
struct FaultEvent {
  double at_ms = 0;         // now_ms() at the end of the cycle that saw it
  std::uint32_t device = 0; // the device's index in the group
  std::uint8_t id = 0;      // its ID
  std::uint8_t bit = 0;     // the error bit, by its mask (0x01 .. 0x80)
  bool started = false;     // true: it started; false: it cleared
};

// What a device's reads have come to so far. Every attempt that asked the
// device counts once, as a success or as the first failure below that fits.
struct DeviceHealth {
  std::uint32_t successes = 0;
  std::uint32_t timeouts = 0;        // no reply, or none in time
  std::uint32_t checksum_errors = 0; // a reply whose checksum did not match
  std::uint32_t device_errors = 0;   // a reply with an error bit set
  std::uint32_t other_errors = 0;    // a reply of the wrong ID or length, or noise
  std::uint32_t collisions = 0;      // a second reply from one ID spoilt the attempt
  std::uint32_t departures = 0;      // times it left the group request, silent
  std::uint32_t returns = 0;         // times it answered again after leaving
  bool present = true;               // false while it is absent
  double last_ms = 0;                // the last cycle's time, for each device
  double worst_ms = 0;
  // The error bits of its last answer (0 before it answered): its faults
  // present now. Kept through cycles in which it did not answer.
  std::uint8_t faults = 0;
  // How many times each error bit started, bit k (mask 1 << k) at [k].
  std::array<std::uint32_t, 8> fault_starts{};
};

// The expected cycle time of a group read, in ms: the wire time of the
// request(s) and replies, each reply's return delay, and the adapter's
// latency once per request (docs/performance.md gives the formula).
inline double predict_cycle_ms(GroupMode mode, std::int32_t baudrate, std::uint32_t devices,
                               std::uint32_t bytes_each, double return_delay_us,
                               double adapter_latency_ms) noexcept {
  const double byte_ms = 10000.0 / static_cast<double>(baudrate);
  const double n = devices;
  const double reply = bytes_each + 6.0;
  const double delays = n * return_delay_us / 1000.0;
  switch (mode) {
  case GroupMode::each: // per device: an 8-byte read and its reply, one latency
    return n * ((8.0 + reply) * byte_ms + adapter_latency_ms) + delays;
  case GroupMode::sync: // 8 + n bytes of request
    return (8.0 + n + n * reply) * byte_ms + delays + adapter_latency_ms;
  case GroupMode::bulk: // 7 + 3n bytes of request
    return (7.0 + 3.0 * n + n * reply) * byte_ms + delays + adapter_latency_ms;
  }
  return 0;
}

// Reads registers of several devices in one cycle. Devices are added once;
// each run() takes one cycle and leaves each device's outcome and bytes.
//
// What a cycle reports as new is new: a value is reported only from a sound
// reply to this cycle's request, from the device it is reported for. A
// missing or bad reply is reported for its device only: the other devices'
// replies are still taken. A cycle does not end while a reply to it can
// still come within the budget; one that ran out of time is listened out
// before the next request, so that a late reply cannot pass for a later
// cycle's. A second reply from one ID (two devices on one ID, an old reply)
// fails every device still waited for, as a collision.
//
// A device that gives no reply at all in `absence_cycles` cycles in a row,
// while other devices answered, leaves the group request: it is reported
// absent, and asked alone (one absent device a cycle at most, each at most
// every `absence_every_ms`) until it answers; the cycle in which it answers
// reports its value, and it is in the group request again from the next.
//
// Faults are events. Every answer of a device carries an error byte: a
// sound one (outcome ok, with bits 0x01, 0x02, 0x04, 0x20 or 0x80 as
// warnings) and one that failed the read for its error bits (outcome
// device_error: bits of 0x58), in each mode alike: the device's own reply
// to its read (each), or its reply in the one request (sync, bulk), or its
// reply when asked alone while absent. A bit that a device's answer of
// the cycle carries and its previous answer did not has started; one that
// its previous answer carried and this one does not has cleared: each is
// reported once, as a FaultEvent, and a bit that stays set is not
// reported again. A device that did not answer soundly (silence, a broken
// checksum, a reply of the wrong ID or length, a collision) neither starts
// nor clears a fault: its faults stay as they were. The events wait in a
// ring of fixed size (set_event_capacity(), 64 by default) until
// take_events(); when the ring is full the oldest is dropped and counted.
//
// Nothing allocates after the first run().
class GroupRead {
public:
  explicit GroupRead(GroupMode mode, int retries = 0)
      : mode_(mode), retries_(retries), events_(kDefaultEventCapacity) {}

  static constexpr std::size_t kDefaultEventCapacity = 64;

  // Adds a device's registers; false if the group cannot take it (a sync
  // read's devices share one address and length; a request has at most 143
  // parameters; a reply at most 143 data bytes).
  bool add(std::uint8_t id, std::uint8_t address, std::uint8_t length) {
    if (length == 0 || length > MAX_PARAMS || id > 0xFD) {
      return false;
    }
    if (mode_ == GroupMode::sync && !devices_.empty() &&
        (address != devices_[0].address || length != devices_[0].length)) {
      return false;
    }
    const std::size_t params = mode_ == GroupMode::sync   ? 2 + devices_.size() + 1
                               : mode_ == GroupMode::bulk ? 1 + 3 * (devices_.size() + 1)
                                                          : 0;
    if (params > MAX_PARAMS) {
      return false;
    }
    Device d;
    d.id = id;
    d.address = address;
    d.length = length;
    d.offset = data_.size();
    devices_.push_back(d);
    data_.resize(data_.size() + length);
    health_.emplace_back();
    return true;
  }

  // When a silent device leaves the group request: after `cycles` cycles
  // in a row without a reply from it while others answered (0: never); and
  // how often it is asked alone then, at most. The defaults: 3 cycles,
  // every 250 ms.
  void set_absence(std::uint32_t cycles, double every_ms) noexcept {
    absence_cycles_ = cycles;
    absence_every_ms_ = every_ms;
  }

  std::size_t size() const noexcept { return devices_.size(); }
  std::uint8_t id(std::size_t i) const noexcept { return devices_[i].id; }
  bool ok(std::size_t i) const noexcept { return devices_[i].ok; }
  Status status(std::size_t i) const noexcept { return devices_[i].status; }
  Outcome outcome(std::size_t i) const noexcept { return devices_[i].outcome; }
  // The device's bytes of the last cycle (stale when !ok(i)).
  std::span<const std::uint8_t> data(std::size_t i) const noexcept {
    return {data_.data() + devices_[i].offset, devices_[i].length};
  }
  // A 16-bit register (low byte first) at `at` bytes into the device's data.
  std::uint16_t word(std::size_t i, std::size_t at = 0) const noexcept {
    const std::uint8_t *d = data_.data() + devices_[i].offset + at;
    return static_cast<std::uint16_t>(d[0] | d[1] << 8);
  }
  const DeviceHealth &health(std::size_t i) const noexcept { return health_[i]; }
  // Counters back to zero, fault_starts among them. Presence and the faults
  // present now are kept: they are the device's state, so a fault present
  // at the reset is not reported again, and its clearing is. The events not
  // yet taken are kept too.
  void reset_health() noexcept {
    for (DeviceHealth &h : health_) {
      const bool present = h.present;
      const std::uint8_t faults = h.faults;
      h = DeviceHealth{};
      h.present = present;
      h.faults = faults;
    }
  }

  // How many fault events wait for take_events() at most (1 or more): set
  // up before the first run(). Drops the events waiting.
  void set_event_capacity(std::size_t capacity) {
    std::vector<FaultEvent> ring(std::max<std::size_t>(capacity, 1));
    events_.swap(ring);
    event_head_ = 0;
    event_count_ = 0;
  }
  // Moves the oldest events waiting, up to out.size(), into `out`, oldest
  // first; returns how many. Each event is taken once.
  std::size_t take_events(std::span<FaultEvent> out) noexcept {
    const std::size_t n = std::min(out.size(), event_count_);
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = events_[event_head_];
      event_head_ = (event_head_ + 1) % events_.size();
    }
    event_count_ -= n;
    return n;
  }
  // The events waiting.
  std::size_t pending_events() const noexcept { return event_count_; }
  // The events dropped, oldest first, because the ring was full.
  std::uint64_t dropped_events() const noexcept { return events_dropped_; }

  // One cycle, retried up to the retry count for the devices that failed;
  // true when every device answered soundly.
  bool run(const Port &port) noexcept {
    for (Device &d : devices_) {
      d.ok = false;
      d.heard = false;
      d.asked = false;
      d.collided = false;
      d.status = Status{ZQ_STATUS_TIMEOUT};
    }
    const double start = GetQueryPerformanceCounter();
    // After a cycle that ran out of time, the library listens its late
    // replies out before the next request to the same ID (the next group
    // request): no device is asked alone before that, which would cut the
    // listening short.
    if (!std::exchange(timed_out_, false)) {
      ask_an_absent_device(port, start);
    }
    for (int attempt = 0; attempt <= retries_; ++attempt) {
      for (Device &d : devices_) {
        d.counted = d.ok || d.absent; // kept from an earlier attempt, or not asked
      }
      const double t0 = GetQueryPerformanceCounter();
      if (mode_ == GroupMode::each) {
        run_each(port);
      } else if (const Step step = run_one_request(port); step != Step::in_step) {
        // The replies went out of step (a reply torn past its budget, or
        // one too many): what is still coming is let in and dropped (the
        // rest of a torn reply by the library itself before the next
        // request, an extra reply's followers here), and the devices still
        // without an answer are asked once more, so that one late or extra
        // reply costs its device only.
        if (step == Step::extra) {
          hear_out(port);
        }
        run_one_request(port);
      }
      const double took = GetQueryPerformanceCounter() - t0;
      bool all = true;
      for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (!devices_[i].counted) {
          count(i, took);
        }
        all = all && devices_[i].ok;
      }
      if (all) {
        break;
      }
    }
    return settle_cycle(GetQueryPerformanceCounter());
  }

private:
  struct Device {
    std::uint8_t id = 0;
    std::uint8_t address = 0;
    std::uint8_t length = 0;
    std::size_t offset = 0; // into data_
    bool ok = false;
    bool counted = false;     // its outcome of this attempt is in its health
    bool asked = false;       // asked in this cycle
    bool heard = false;       // a reply of its own came in this cycle, sound or not
    bool collided = false;    // failed by a second reply from one ID
    bool absent = false;      // out of the group request
    std::uint32_t silent = 0; // cycles in a row without a reply, while others answered
    double ask_at = 0;        // when it is next asked alone, while absent
    Outcome outcome = Outcome::timeout;
    Status status;
  };

  // What a device's status of this cycle comes to.
  static Outcome outcome_of(const Device &d) noexcept {
    if (d.ok) {
      return Outcome::ok;
    }
    if (d.collided) {
      return Outcome::collision;
    }
    if (d.status.checksum()) {
      return Outcome::checksum;
    }
    if (d.status.timeout()) {
      return Outcome::timeout;
    }
    if (d.status.device_error() != 0 && !d.status.length() && !d.status.id_mismatch()) {
      return Outcome::device_error;
    }
    return Outcome::other;
  }

  void count(std::size_t i, double took) noexcept {
    Device &d = devices_[i];
    DeviceHealth &h = health_[i];
    d.counted = true;
    h.last_ms = took;
    h.worst_ms = std::max(h.worst_ms, took);
    switch (outcome_of(d)) {
    case Outcome::ok:
      ++h.successes;
      if (d.status.device_error() != 0) {
        ++h.device_errors; // answered, with a warning bit
      }
      break;
    case Outcome::collision:
      ++h.collisions;
      break;
    case Outcome::checksum:
      ++h.checksum_errors;
      break;
    case Outcome::timeout:
    case Outcome::absent:
      ++h.timeouts;
      break;
    case Outcome::device_error:
      ++h.device_errors;
      break;
    case Outcome::other:
      ++h.other_errors;
      break;
    }
  }

  // Each device's outcome of the cycle, and who leaves the group request:
  // a device without a reply of its own, in a cycle in which another device
  // answered (a cycle in which nobody did says more of the line or the host
  // than of any one device). True when every device answered soundly.
  bool settle_cycle(double now) noexcept {
    const bool anyone = std::any_of(devices_.begin(), devices_.end(),
                                    [](const Device &d) { return d.heard && !d.absent; });
    bool all = true;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      Device &d = devices_[i];
      all = all && d.ok;
      if (d.absent) {
        d.outcome = Outcome::absent;
        continue;
      }
      d.outcome = outcome_of(d);
      if (d.outcome == Outcome::ok || d.outcome == Outcome::device_error) {
        note_faults(i, d.status.device_error(), now);
      }
      if (d.heard || d.collided) {
        d.silent = 0;
      } else if (anyone && d.asked && absence_cycles_ != 0 && ++d.silent >= absence_cycles_) {
        d.absent = true;
        d.silent = 0;
        d.ask_at = now + absence_every_ms_;
        d.outcome = Outcome::absent;
        ++health_[i].departures;
        health_[i].present = false;
      }
    }
    return all;
  }

  // A device's error bits of its answer against those of its previous one:
  // an event for each bit that started or cleared.
  void note_faults(std::size_t i, std::uint8_t bits, double now) noexcept {
    DeviceHealth &h = health_[i];
    const std::uint8_t changed = bits ^ h.faults;
    for (unsigned k = 0; k < 8; ++k) {
      const auto bit = static_cast<std::uint8_t>(1u << k);
      if ((changed & bit) == 0) {
        continue;
      }
      const bool started = (bits & bit) != 0;
      if (started) {
        ++h.fault_starts[k];
      }
      if (event_count_ == events_.size()) {
        event_head_ = (event_head_ + 1) % events_.size(); // the oldest goes
        --event_count_;
        ++events_dropped_;
      }
      events_[(event_head_ + event_count_) % events_.size()] =
          FaultEvent{now, static_cast<std::uint32_t>(i), devices_[i].id, bit, started};
      ++event_count_;
    }
    h.faults = bits;
  }

  // Asks the absent device whose turn is due, if any, alone. One that
  // answers at all is present again: its value is this cycle's when sound,
  // and it is in the group request from the next cycle.
  void ask_an_absent_device(const Port &port, double now) noexcept {
    Device *due = nullptr;
    std::size_t at = 0;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      Device &d = devices_[i];
      if (d.absent && d.ask_at <= now && (due == nullptr || d.ask_at < due->ask_at)) {
        due = &d;
        at = i;
      }
    }
    if (due == nullptr) {
      return;
    }
    Device &d = *due;
    Status st;
    d.ok = ZQ_ReadBlockData(port.native(), d.id, d.address, data_.data() + d.offset, d.length,
                            &st.bits) == 1;
    d.status = st;
    d.asked = true;
    d.heard = d.ok || st.checksum() || (!st.timeout() && !st.port() && !st.invalid());
    const double took = GetQueryPerformanceCounter() - now;
    count(at, took);
    if (d.heard) {
      d.absent = false;
      ++health_[at].returns;
      health_[at].present = true;
    } else {
      d.ask_at = now + absence_every_ms_;
    }
  }

  // How a request's replies came: each in its turn, or out of step (a reply
  // torn past its budget, or a second reply from one ID).
  enum class Step { in_step, torn, extra };

  // One read per device, through the library's own block read.
  void run_each(const Port &port) noexcept {
    for (Device &d : devices_) {
      if (d.ok || d.absent) {
        continue;
      }
      Status st;
      d.asked = true;
      d.ok = ZQ_ReadBlockData(port.native(), d.id, d.address, data_.data() + d.offset, d.length,
                              &st.bits) == 1;
      d.status = st;
      d.heard = d.heard || d.ok || st.checksum() || (!st.timeout() && !st.port());
      timed_out_ = timed_out_ || st.timeout();
    }
  }

  // One request to the devices present that have not answered yet in this
  // cycle; the replies come in list order. Each reply is matched to its
  // device by ID among those whose turn has not passed, so a device that
  // stays silent costs only its own entry; a device whose turn passed in
  // silence (a later one answered first) is still waited for, within the
  // budget, and its reply is its answer. Out of step when a reply ran out
  // of time after its first bytes (the rest of it is still to come), or a
  // second reply came from an ID whose turn had passed (a second device on
  // an ID, an old reply); every device still waited for is then left
  // failed.
  Step run_one_request(const Port &port) noexcept {
    std::uint8_t params[MAX_PARAMS];
    std::uint8_t asked[MAX_PARAMS]; // indices into devices_, in request order
    bool late[MAX_PARAMS];          // its turn passed in silence; it may still answer
    std::uint32_t n_params = 0;
    std::uint32_t n = 0;
    if (mode_ == GroupMode::sync) {
      params[n_params++] = devices_[0].address;
      params[n_params++] = devices_[0].length;
    } else {
      params[n_params++] = 0x00;
    }
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      Device &d = devices_[i];
      if (d.ok || d.absent) {
        continue;
      }
      d.asked = true;
      late[n] = false;
      asked[n++] = static_cast<std::uint8_t>(i);
      if (mode_ == GroupMode::bulk) {
        params[n_params++] = d.length;
        params[n_params++] = d.id;
        params[n_params++] = d.address;
      } else {
        params[n_params++] = d.id;
      }
    }
    if (n == 0) {
      return Step::in_step;
    }
    Status st;
    const std::uint8_t code = mode_ == GroupMode::sync ? kInstSyncRead : kInstBulkRead;
    if (ZQ_TxPacket(port.native(), BROADCAST_ID, code, params, n_params, &st.bits) != 1) {
      for (std::uint32_t j = 0; j < n; ++j) {
        devices_[asked[j]].status = st;
      }
      return Step::in_step;
    }
    std::uint32_t next = 0;   // the first asked device whose turn has not passed
    std::uint32_t waited = 0; // devices whose turn passed in silence, still waited for
    std::uint32_t wire = n_params + 6;
    // Every device still waited for: those whose turn has not come, and
    // those whose turn passed in silence.
    const auto for_waited = [&](auto &&f) {
      for (std::uint32_t j = 0; j < n; ++j) {
        if (j >= next || late[j]) {
          f(devices_[asked[j]]);
        }
      }
    };
    while (next < n || waited > 0) {
      // The budget of the next reply: the offset, plus the wire time of the
      // request (for the first) and of the longest reply still to come.
      std::uint32_t longest = 0;
      for_waited(
          [&](const Device &d) { longest = std::max<std::uint32_t>(longest, d.length + 6u); });
      const std::uint32_t budget =
          static_cast<std::uint32_t>(port.timeout_offset()) +
          (wire + longest) * 10000u / static_cast<std::uint32_t>(std::max(port.baudrate(), 1));
      wire = 0;
      std::uint8_t reply[MAX_PARAMS + 6];
      std::uint32_t got = 0;
      Status rx;
      const bool sound =
          ZQ_RxPacket(port.native(), reply, sizeof reply, &got, budget, &rx.bits) == 1 ||
          (got >= 6 && !rx.timeout() && !rx.checksum() && !rx.invalid());
      if (!sound && rx.timeout()) {
        // Nobody still waited for answered in full in time: they all time
        // out. Their replies may still come: the library lets them in and
        // drops them before the next group request, so that they cannot
        // pass for fresh ones. When a reply's first bytes came in time, the
        // rest of it is still to come and the replies behind it cannot be
        // read in step.
        for_waited([&](Device &d) { d.status = rx; });
        timed_out_ = true;
        return got == 0 ? Step::in_step : Step::torn;
      }
      const bool has_id = got >= 3;
      // Which device it is: the first whose turn has not passed with that
      // ID, or one whose turn passed in silence.
      std::uint32_t k = next;
      while (k < n && (!has_id || devices_[asked[k]].id != reply[2])) {
        ++k;
      }
      std::uint32_t l = 0;
      while (k == n && l < next && (!has_id || !late[l] || devices_[asked[l]].id != reply[2])) {
        ++l;
      }
      if (k == n && l < next) {
        k = l; // a late turn's reply
      }
      const bool extra = // from a device whose turn has passed, answered or failed
          sound && k == n && std::any_of(asked, asked + next, [&](std::uint8_t j) {
            return devices_[j].id == reply[2];
          });
      if (extra) {
        // A second reply from one ID: a second device on that ID, or a
        // reply left from an earlier request. The replies behind it cannot
        // be told from old ones: every device still waited for is left
        // failed, and asked once more after the line is heard out.
        for_waited([&](Device &d) {
          d.status = Status{static_cast<std::uint16_t>(rx.bits | ZQ_STATUS_ID_MISMATCH)};
          d.collided = true;
        });
        return Step::extra;
      }
      if (!sound || k == n) {
        // Noise, a broken reply, or one from an ID not asked: blamed on the
        // device whose turn it was (or the first still waited for).
        std::uint32_t blamed = next;
        if (next < n) {
          ++next;
        } else {
          blamed = 0;
          while (!late[blamed]) {
            ++blamed;
          }
          late[blamed] = false;
          --waited;
        }
        Device &d = devices_[asked[blamed]];
        d.status = rx.bits != 0 ? rx : Status{ZQ_STATUS_INVALID};
        if (!rx.checksum() && !rx.invalid() && !rx.timeout()) {
          d.status.bits |= ZQ_STATUS_ID_MISMATCH;
        }
        continue;
      }
      if (k >= next) {
        for (std::uint32_t skipped = next; skipped < k; ++skipped) {
          late[skipped] = true; // its turn passed in silence
          ++waited;
          devices_[asked[skipped]].status = Status{ZQ_STATUS_TIMEOUT};
        }
        next = k + 1;
      } else {
        late[k] = false;
        --waited;
      }
      Device &d = devices_[asked[k]];
      d.heard = true;
      if (got != d.length + 6u) {
        d.status = Status{static_cast<std::uint16_t>(rx.bits | ZQ_STATUS_LENGTH)};
        continue;
      }
      if ((reply[4] & EXCHANGE_ERROR_MASK) != 0) {
        d.status = Status{static_cast<std::uint16_t>(rx.bits | ZQ_STATUS_INVALID)};
        continue;
      }
      std::copy(reply + 5, reply + 5 + d.length, data_.data() + d.offset);
      d.ok = true;
      d.status = rx;
    }
    return Step::in_step;
  }

  // Reads and drops what arrives until the line has been silent for the
  // wire time of two of the largest status packets plus 2 ms.
  static void hear_out(const Port &port) noexcept {
    const std::uint32_t quiet =
        2u * 259u * 10000u / static_cast<std::uint32_t>(std::max(port.baudrate(), 1)) + 2u;
    std::uint8_t scratch[MAX_PARAMS + 6];
    for (int i = 0; i < 16; ++i) {
      std::uint32_t got = 0;
      Status st;
      ZQ_RxPacket(port.native(), scratch, sizeof scratch, &got, quiet, &st.bits);
      if (got == 0) {
        return;
      }
    }
  }

  GroupMode mode_;
  int retries_;
  bool timed_out_ = false; // the last cycle ran out of time waiting for a reply
  std::uint32_t absence_cycles_ = 3;
  double absence_every_ms_ = 250;
  std::vector<Device> devices_;
  std::vector<std::uint8_t> data_;
  std::vector<DeviceHealth> health_;
  std::vector<FaultEvent> events_; // a ring: event_count_ from event_head_
  std::size_t event_head_ = 0;
  std::size_t event_count_ = 0;
  std::uint64_t events_dropped_ = 0;
};

} // namespace zq

#endif
