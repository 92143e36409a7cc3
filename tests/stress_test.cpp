// SPDX-License-Identifier: MIT
// Stress: many threads on two ports for a bounded time with every result
// checked, and thousands of open/close cycles with descriptors and memory
// flat. Run time: ZQ_STRESS_MS (default 3000 ms, 1000 ms under sanitizers
// and Wine).
#include "fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#ifndef _WIN32
#include "pty_device.h"

#include <dirent.h>
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_TEST_SANITIZED 1
#else
#define ZQ_TEST_SANITIZED 0
#endif

namespace zqtest {
namespace {

bool sanitized_or_emulated() {
#ifdef _WIN32
  return true;
#else
  return ZQ_TEST_SANITIZED != 0;
#endif
}

int stress_ms() {
  if (const char *env = std::getenv("ZQ_STRESS_MS"); env != nullptr && *env != '\0') {
    return std::atoi(env);
  }
  return sanitized_or_emulated() ? 1000 : 3000;
}

class StressTest : public TwoBusTest {
protected:
  static constexpr std::int32_t kStressOffset = 1000;
};

TEST_F(StressTest, EightThreadsOnEachOfTwoPorts) {
  // Sixteen threads and the simulator share a machine that may be busy with
  // other work: a generous budget, since this test is about every answer
  // being the right one, not about time.
  for (ComPort *port : ports_) {
    ZQ_SetTimeOutOffset(port, kStressOffset);
  }

  // Thread t of a port owns register pair 0x40 + 2 * (t / 4) of device
  // t % 4 + 1, so every value it reads back is the one it wrote last. Every
  // device's model number (0x0A51 at 0x00) is read by all.
  constexpr int kThreads = 8;
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<long> slowest_us{0};
  std::mutex report_mutex;
  std::string first_failure;
  auto failed = [&](const std::string &what) {
    ++failures;
    std::lock_guard<std::mutex> lock(report_mutex);
    if (first_failure.empty()) {
      first_failure = what;
    }
  };

  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, p, t] {
        ComPort *port = ports_[p];
        const auto id = static_cast<std::uint8_t>(t % kDevices + 1);
        const auto address = static_cast<std::uint16_t>(0x40 + 2 * (t / kDevices));
        std::mt19937 random(static_cast<unsigned>(p * 100 + t));
        std::uint16_t mine = 0;
        while (!stop.load()) {
          const unsigned pick = random() % 40;
          const std::string where =
              "port " + std::to_string(p) + " thread " + std::to_string(t) + ": ";
          std::uint16_t status = 0xABCD;
          ++calls;
          const auto started = std::chrono::steady_clock::now();
          if (pick < 12) {
            mine = static_cast<std::uint16_t>(random());
            if (ZQ_WriteWordData(port, id, address, mine, &status) != 1 || status != 0) {
              failed(where + "word write, status " + std::to_string(status));
            }
          } else if (pick < 24) {
            std::uint16_t back = 0;
            if (ZQ_ReadWordData(port, id, address, &back, &status) != 1 || status != 0 ||
                back != mine) {
              failed(where + "word read back, status " + std::to_string(status));
            }
          } else if (pick < 28) {
            std::uint8_t model[3] = {};
            if (ZQ_ReadBlockData(port, id, 0x00, model, 3, &status) != 1 || status != 0 ||
                model[0] != 0x51 || model[1] != 0x0A || model[2] != 0x17) {
              failed(where + "block read, status " + std::to_string(status));
            }
          } else if (pick < 32) {
            if (ZQ_Ping(port, id, &status) != 1 || status != 0) {
              failed(where + "ping, status " + std::to_string(status));
            }
          } else if (pick < 35) {
            // Through the group write, then read back.
            mine = static_cast<std::uint16_t>(random());
            const std::uint8_t block[] = {static_cast<std::uint8_t>(address), 2, id,
                                          static_cast<std::uint8_t>(mine & 0xFF),
                                          static_cast<std::uint8_t>(mine >> 8)};
            if (ZQ_WriteSyncData(port, block, sizeof block, &status) != 1 || status != 0) {
              failed(where + "sync write, status " + std::to_string(status));
            }
          } else if (pick < 39) {
            const std::uint8_t request[] = {0x00, 2, 1, 2, 3, 4};
            std::uint8_t result[4 * 5] = {};
            bool ok =
                ZQ_ReadSyncData(port, request, sizeof request, result, &status) == 1 && status == 0;
            for (int d = 0; ok && d < kDevices; ++d) {
              const std::uint8_t *e = result + d * 5;
              ok = e[0] == d + 1 && e[1] == 0 && e[2] == 0 && e[3] == 0x51 && e[4] == 0x0A;
            }
            if (!ok) {
              failed(where + "sync read, status " + std::to_string(status));
            }
          } else {
            // A scan whose block holds exactly the bus's devices ends when
            // the last has answered.
            std::uint32_t count = kDevices;
            std::uint8_t results[kDevices * ZQ_SCAN_ENTRY_SIZE] = {};
            bool ok =
                ZQ_Ping2(port, &count, results, &status) == 1 && status == 0 && count == kDevices;
            std::set<int> ids;
            for (std::uint32_t d = 0; ok && d < count; ++d) {
              ids.insert(results[d * ZQ_SCAN_ENTRY_SIZE]);
              ok = results[d * ZQ_SCAN_ENTRY_SIZE + 1] == 0 &&
                   results[d * ZQ_SCAN_ENTRY_SIZE + 2] == 0;
            }
            if (!ok || ids != std::set<int>{1, 2, 3, 4}) {
              failed(where + "scan, status " + std::to_string(status) + ", count " +
                     std::to_string(count));
            }
          }
          const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
          long seen = slowest_us.load();
          while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
          }
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(stress_ms()));
  stop = true;
  for (std::thread &t : threads) {
    t.join();
  }
  std::printf("stress: %ld calls on 2 ports by %d threads in %d ms, %ld failed, slowest %.1f ms\n",
              calls.load(), 2 * kThreads, stress_ms(), failures.load(), slowest_us.load() / 1000.0);
  EXPECT_EQ(failures.load(), 0) << "first: " << first_failure;
  EXPECT_GE(calls.load(), 2 * kThreads);
}

#ifndef _WIN32
int open_descriptors() {
  int n = 0;
  if (DIR *dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) {
      ++n;
    }
    ::closedir(dir);
  }
  return n;
}

TEST(StressCycles, TenThousandOpenCloseCyclesLeaveNothingBehind) {
  // On a terminal of the test's own, so no simulator takes part. The first
  // hundred cycles fill what the library and the C library keep on purpose
  // (closed records are freed some closes later); from then on descriptors
  // stay the same and the heap may not grow by a byte per cycle. Memory is
  // compared where the C library's own count is meaningful; the sanitizer
  // builds find leaks by themselves.
  PtyDevice device(pty_link("cycles"));
  const int cycles = ZQ_TEST_SANITIZED ? 2000 : 10000;
  auto cycle = [&] {
    ComPort *port = ZQ_OpenPort(device.path().c_str(), 1000000);
    return port != nullptr && ZQ_Active(port) == 1 && ZQ_ClosePort(port) == 1;
  };
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(cycle());
  }
  const int fds = open_descriptors();
  const auto heap = ::mallinfo2().uordblks;
  int failures = 0;
  for (int i = 0; i < cycles; ++i) {
    failures += cycle() ? 0 : 1;
  }
  const auto heap_after = ::mallinfo2().uordblks;
  const int fds_after = open_descriptors();
  std::printf("open/close: %d cycles, %d failed, heap in use %zu -> %zu bytes\n", cycles, failures,
              static_cast<std::size_t>(heap), static_cast<std::size_t>(heap_after));
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(fds_after, fds);
  if (!ZQ_TEST_SANITIZED) {
    EXPECT_LT(heap_after, heap + static_cast<std::size_t>(cycles)) << "the heap grows with cycles";
  }
}
#endif

} // namespace
} // namespace zqtest
