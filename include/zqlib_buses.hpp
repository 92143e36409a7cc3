// SPDX-License-Identifier: MIT
// zqlib for C++20: one control cycle across several buses. Each bus (a port
// with its group read, and optionally a group write) runs its cycle on a
// thread of its own, all at once; run() returns when every bus has finished
// its cycle, with one result per device and each bus's health and timing.
//
// Why a thread per bus: the library's calls run to completion on the
// caller's thread, each waiting for its reply until its own deadline; a bus
// spends nearly all of its cycle in such waits (the line's wire time and
// the adapter's latency). One thread waiting on every port at once would
// need non-blocking calls the library does not offer, and would have to
// take over the group read's per-reply rules; a thread per bus keeps the one
// group-read implementation and lets the buses' waits overlap. The threads
// live here, in the header layer: the library itself still starts none.
//
// Header-only, beside zqlib.hpp (which stays free of threads). POSIX
// systems get optional CPU pinning and real-time priority, each failing
// softly (a bus without them still runs; pinned() and realtime() say what
// was granted), and each bus's CPU time; elsewhere those report nothing.
#ifndef ZQLIB_BUSES_HPP
#define ZQLIB_BUSES_HPP

#include "zqlib.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <sched.h>
#include <time.h>
#endif

namespace zq {

// The wire bytes of one sync write of `devices` devices, `bytes_each` each.
inline double sync_write_bytes(std::uint32_t devices, std::uint32_t bytes_each) noexcept {
  return 8.0 + devices * (1.0 + bytes_each); // FF FF FE len 83 addr L [id data...]... sum
}

// The expected time of a read-and-write cycle, in ms: the group write (no
// reply) leaves right before the group read's request, before the host
// listens, so the adapter's latency is paid once, as in a read alone; the
// cycle costs the read's time plus the write's wire time.
inline double predict_read_write_cycle_ms(GroupMode mode, std::int32_t baudrate,
                                          std::uint32_t devices, std::uint32_t bytes_each,
                                          std::uint32_t write_bytes_each, double return_delay_us,
                                          double adapter_latency_ms) noexcept {
  const double byte_ms = 10000.0 / static_cast<double>(baudrate);
  return predict_cycle_ms(mode, baudrate, devices, bytes_each, return_delay_us,
                          adapter_latency_ms) +
         sync_write_bytes(devices, write_bytes_each) * byte_ms;
}

// One read-and-write cycle on one port: the group write, then at once the
// group read's request, so that both have left before the host listens
// for the first reply. The library's 19 functions send one packet a call:
// the two packets are two writes to the port, back to back (see
// docs/performance.md). True when the write was sent and every device
// answered soundly.
inline bool read_write_cycle(const Port &port, const GroupWrite &write, GroupRead &read) noexcept {
  const bool sent = write.send(port).ok();
  return read.run(port) && sent;
}

// A bus's timing and health of its cycles so far.
struct BusTiming {
  std::uint64_t cycles = 0;
  std::uint64_t failed_cycles = 0; // a device failed, or the write could not be sent
  std::uint64_t write_failures = 0;
  double last_ms = 0;
  double worst_ms = 0;
  double total_ms = 0;
  double cpu_ms = -1; // the bus thread's CPU time so far; -1 where the system does not tell
};

// How a BusSet runs its threads.
struct BusSetOptions {
  // The CPU each bus's thread is pinned to, in the order the buses were
  // added (fewer entries: the rest unpinned; -1: that bus unpinned).
  std::vector<int> cpus;
  // SCHED_FIFO priority of the bus threads (1..99), 0 for none.
  int realtime_priority = 0;
  // How long run() waits for the slowest bus before it reports an
  // overrun (every call of a cycle ends by its own deadline; this bounds
  // the wait for the whole cycle).
  double cycle_bound_ms = 10'000;
};

// Several buses cycled in parallel.
class BusSet {
public:
  using Options = BusSetOptions;

  BusSet() = default;
  BusSet(const BusSet &) = delete;
  BusSet &operator=(const BusSet &) = delete;
  ~BusSet() { stop(); }

  // Adds a bus: the port and the group read (and the group write, or null)
  // are borrowed and must outlive the set; nothing else may use the port
  // while the set runs. Before start() only; false after.
  bool add(const Port &port, GroupRead &read, const GroupWrite *write = nullptr) {
    if (!threads_.empty()) {
      return false;
    }
    auto bus = std::make_unique<Bus>();
    bus->port = &port;
    bus->read = &read;
    bus->write = write;
    for (std::size_t i = 0; i < read.size(); ++i) {
      devices_.push_back({buses_.size(), i});
    }
    buses_.push_back(std::move(bus));
    return true;
  }

  // Starts a thread per bus. False when there is no bus, the set runs
  // already, or a thread could not be started (none is left running).
  bool start(const Options &options = {}) {
    if (buses_.empty() || !threads_.empty()) {
      return false;
    }
    options_ = options;
    try {
      for (std::size_t b = 0; b < buses_.size(); ++b) {
        threads_.emplace_back([this, b] { serve(b); });
      }
    } catch (...) {
      stop();
      return false;
    }
    // Each thread says what it was granted before its first cycle.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_cv_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return ready_ == buses_.size(); })) {
      lock.unlock();
      stop(); // none is left running
      return false;
    }
    return true;
  }

  // One cycle on every bus at once; returns when all have finished. True
  // when every device of every bus answered soundly (and every write was
  // sent). False too when a bus overran the cycle bound: overran() says
  // so, and the next run() first waits for it.
  bool run() {
    if (threads_.empty()) {
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const auto bound = std::chrono::duration<double, std::milli>(options_.cycle_bound_ms);
    if (!done_cv_.wait_for(lock, bound, [&] { return busy_ == 0; })) {
      overran_ = true;
      return false;
    }
    ++generation_;
    busy_ = buses_.size();
    cv_.notify_all();
    overran_ = !done_cv_.wait_for(lock, bound, [&] { return busy_ == 0; });
    if (overran_) {
      return false;
    }
    bool all = true;
    for (const auto &bus : buses_) {
      all = all && bus->ok;
    }
    return all;
  }

  // Stops the threads (after the cycle in progress); the set can be
  // started again.
  void stop() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
    threads_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
    ready_ = 0;
    busy_ = 0;
  }

  bool overran() const noexcept { return overran_; }
  bool started() const noexcept { return !threads_.empty(); }
  std::size_t buses() const noexcept { return buses_.size(); }
  // Every device of every bus, in the order of the buses, then of each
  // group read: which bus and which of its devices.
  struct DeviceRef {
    std::size_t bus;
    std::size_t index;
  };
  std::size_t size() const noexcept { return devices_.size(); }
  DeviceRef device(std::size_t k) const noexcept { return devices_[k]; }
  const GroupRead &read(std::size_t bus) const noexcept { return *buses_[bus]->read; }
  // Device k's result of the last cycle.
  bool ok(std::size_t k) const noexcept { return read(devices_[k].bus).ok(devices_[k].index); }
  Outcome outcome(std::size_t k) const noexcept {
    return read(devices_[k].bus).outcome(devices_[k].index);
  }
  std::span<const std::uint8_t> data(std::size_t k) const noexcept {
    return read(devices_[k].bus).data(devices_[k].index);
  }
  // A bus's timing (read between runs, not during one).
  const BusTiming &timing(std::size_t bus) const noexcept { return buses_[bus]->timing; }
  bool pinned(std::size_t bus) const noexcept { return buses_[bus]->pinned; }
  bool realtime(std::size_t bus) const noexcept { return buses_[bus]->realtime; }

private:
  struct Bus {
    const Port *port = nullptr;
    GroupRead *read = nullptr;
    const GroupWrite *write = nullptr;
    bool ok = false;
    bool pinned = false;
    bool realtime = false;
    BusTiming timing;
  };

  static double thread_cpu_ms() noexcept {
#if defined(__unix__) || defined(__APPLE__)
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) {
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
#endif
    return -1;
  }

  // What this thread may have: its CPU and its priority, each as granted.
  void settle_thread(Bus &bus, std::size_t b) noexcept {
#if defined(__linux__)
    if (b < options_.cpus.size() && options_.cpus[b] >= 0 && options_.cpus[b] < CPU_SETSIZE) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(options_.cpus[b], &set);
      bus.pinned = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
    }
#else
    (void)b;
#endif
#if defined(__unix__) || defined(__APPLE__)
    if (options_.realtime_priority > 0) {
      sched_param param{};
      param.sched_priority = options_.realtime_priority;
      bus.realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
#else
    (void)bus;
#endif
  }

  void serve(std::size_t b) noexcept {
    Bus &bus = *buses_[b];
    settle_thread(bus, b);
    std::unique_lock<std::mutex> lock(mutex_);
    ++ready_;
    done_cv_.notify_all();
    std::uint64_t seen = generation_;
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) {
        return;
      }
      seen = generation_;
      lock.unlock();
      const double t0 = now_ms();
      // The write, then at once the read's request (read_write_cycle).
      const bool sent = bus.write == nullptr || bus.write->send(*bus.port).ok();
      const bool ok = bus.read->run(*bus.port) && sent;
      const double took = now_ms() - t0;
      BusTiming &t = bus.timing;
      t.write_failures += sent ? 0 : 1;
      ++t.cycles;
      t.failed_cycles += ok ? 0 : 1;
      t.last_ms = took;
      t.worst_ms = std::max(t.worst_ms, took);
      t.total_ms += took;
      t.cpu_ms = thread_cpu_ms();
      lock.lock();
      bus.ok = ok;
      if (--busy_ == 0) {
        done_cv_.notify_all();
      }
    }
  }

  std::vector<std::unique_ptr<Bus>> buses_;
  std::vector<DeviceRef> devices_;
  std::vector<std::thread> threads_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable cv_;      // a new cycle, or stop
  std::condition_variable done_cv_; // a bus finished, or a thread is ready
  std::uint64_t generation_ = 0;
  std::size_t busy_ = 0;  // buses still in this cycle
  std::size_t ready_ = 0; // threads started and settled
  bool stop_ = false;
  bool overran_ = false;
};

} // namespace zq

#endif
