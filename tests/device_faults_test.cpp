// SPDX-License-Identifier: MIT
// Faults of the device itself, on a pseudo-terminal the test holds: the
// device vanishing in the middle of a reply, signals raining on the waiting
// thread, replies trickling in byte by byte, and a device that stops taking
// bytes. Linux only: the test needs the master end of the terminal.
#ifndef _WIN32

#include "fixture.h"
#include "pty_device.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <pthread.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Older C libraries name the target thread's field only by its union member.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace zqtest {
namespace {

constexpr std::int32_t kBaud = 1000000;
constexpr std::int32_t kOffset = 1000; // budgets no busy machine runs past

// Every call of the API that reaches the device, each with fresh buffers;
// returns the result, the status word in `status`.
struct Exercise {
  const char *name;
  std::function<ZQ_BOOL(ComPort *, std::uint16_t *)> call;
};

const std::vector<Exercise> &every_call() {
  static const std::vector<Exercise> calls = {
      {"TxPacket",
       [](ComPort *p, std::uint16_t *st) { return ZQ_TxPacket(p, 1, INST_PING, nullptr, 0, st); }},
      {"RxPacket",
       [](ComPort *p, std::uint16_t *st) {
         std::uint8_t buffer[16];
         return ZQ_RxPacket(p, buffer, sizeof buffer, nullptr, 20, st);
       }},
      {"ReadBlockData",
       [](ComPort *p, std::uint16_t *st) {
         std::uint8_t data[8];
         return ZQ_ReadBlockData(p, 1, 0x10, data, 8, st);
       }},
      {"ReadWordData",
       [](ComPort *p, std::uint16_t *st) {
         std::uint16_t v = 0;
         return ZQ_ReadWordData(p, 1, 0x10, &v, st);
       }},
      {"ReadByteData",
       [](ComPort *p, std::uint16_t *st) {
         std::uint8_t v = 0;
         return ZQ_ReadByteData(p, 1, 0x10, &v, st);
       }},
      {"WriteBlockData",
       [](ComPort *p, std::uint16_t *st) {
         const std::uint8_t data[3] = {1, 2, 3};
         return ZQ_WriteBlockData(p, 1, 0x40, data, 3, st);
       }},
      {"WriteWordData",
       [](ComPort *p, std::uint16_t *st) { return ZQ_WriteWordData(p, 1, 0x40, 0x1234, st); }},
      {"WriteByteData",
       [](ComPort *p, std::uint16_t *st) { return ZQ_WriteByteData(p, 1, 0x40, 7, st); }},
      {"Ping", [](ComPort *p, std::uint16_t *st) { return ZQ_Ping(p, 1, st); }},
      {"Reset", [](ComPort *p, std::uint16_t *st) { return ZQ_Reset(p, 1, st); }},
      {"WriteSyncData",
       [](ComPort *p, std::uint16_t *st) {
         const std::uint8_t block[] = {0x40, 1, 1, 9};
         return ZQ_WriteSyncData(p, block, sizeof block, st);
       }},
      {"ReadSyncData",
       [](ComPort *p, std::uint16_t *st) {
         const std::uint8_t request[] = {0x10, 2, 1};
         std::uint8_t result[5];
         const ZQ_BOOL ok = ZQ_ReadSyncData(p, request, sizeof request, result, st);
         // The call's own word stays 0; the device's failure is in its entry.
         *st = static_cast<std::uint16_t>(*st | result[1] | (result[2] << 8));
         return ok;
       }},
      {"Ping2",
       [](ComPort *p, std::uint16_t *st) {
         std::uint32_t count = 4;
         std::uint8_t results[4 * ZQ_SCAN_ENTRY_SIZE];
         return ZQ_Ping2(p, &count, results, st);
       }},
  };
  return calls;
}

// The reset's own pause (1 s) comes on top of every bound.
double pause_of(const Exercise &e) {
  return std::string(e.name) == "Reset" ? 1000.0 : 0.0;
}

TEST(DeviceFaults, DeviceVanishesMidReplyThenComesBack) {
  PtyDevice device(pty_link("vanish"));
  ComPort *port = ZQ_OpenPort(device.path().c_str(), kBaud);
  ASSERT_NE(port, nullptr);
  ZQ_SetTimeOutOffset(port, kOffset);
  device.serve(PtyDevice::Mode::kVanishMidReply);

  // The header arrives, then the line goes dead: the read ends at once, well
  // within its budget, as a reception that did not complete.
  std::uint16_t value = 0;
  std::uint16_t status = 0;
  const double ms =
      elapsed_ms([&] { EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x10, &value, &status), 0); });
  EXPECT_EQ(status, STATUS_TIMEOUT);
  EXPECT_LT(ms, kOffset);
  device.stop();

  // From now on every call fails at once and says why.
  for (const Exercise &e : every_call()) {
    std::uint16_t st = 0;
    ZQ_BOOL ok = 1;
    const double took = elapsed_ms([&] { ok = e.call(port, &st); });
    EXPECT_EQ(ok, 0) << e.name;
    EXPECT_NE(st & 0xFF00, 0) << e.name << " status " << st;
    EXPECT_LT(took, pause_of(e) + 100.0) << e.name;
  }
  EXPECT_EQ(ZQ_Active(port), 0);
  EXPECT_EQ(ZQ_ClosePort(port), 1);

  // The device comes back behind the same path.
  device.plug();
  ComPort *again = ZQ_OpenPort(device.path().c_str(), kBaud);
  ASSERT_NE(again, nullptr);
  ZQ_SetTimeOutOffset(again, kOffset);
  device.serve(PtyDevice::Mode::kBytewise, 0);
  EXPECT_EQ(ZQ_Active(again), 1);
  EXPECT_EQ(ZQ_Ping(again, 1, &status), 1);
  EXPECT_EQ(ZQ_ReadWordData(again, 1, 0x10, &value, &status), 1);
  EXPECT_EQ(value, PtyDevice::initial(0x10) | (PtyDevice::initial(0x11) << 8));
  device.stop();
  EXPECT_EQ(ZQ_ClosePort(again), 1);
}

std::atomic<int> signals_handled{0};
extern "C" void count_signal(int) {
  signals_handled.fetch_add(1, std::memory_order_relaxed);
}

// A kernel timer sends SIGUSR2 to the calling thread every `period_ns`
// (100 us unless given) while alive; the handler is installed without SA_RESTART, so every wait in
// a system call is interrupted. A timer rather than a sending thread: it keeps its pace on a busy
// machine.
class SignalRain {
public:
  explicit SignalRain(long period_ns = 100000) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR2, &action, &old_);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR2;
    event.sigev_notify_thread_id = ::gettid();
    armed_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    itimerspec every{};
    every.it_interval.tv_nsec = period_ns;
    every.it_value.tv_nsec = period_ns;
    armed_ = armed_ && ::timer_settime(timer_, 0, &every, nullptr) == 0;
  }
  ~SignalRain() {
    if (armed_) {
      ::timer_delete(timer_);
    }
    sigaction(SIGUSR2, &old_, nullptr);
  }
  bool armed() const { return armed_; }

private:
  struct sigaction old_ {};
  timer_t timer_{};
  bool armed_ = false;
};

TEST(DeviceFaults, SignalsNeitherEndNorStretchWaits) {
  // A silent device. Each wait runs to its budget plus the 1 ms slack,
  // whatever lands on the thread meanwhile: not ended early by the first
  // signal, not restarted from scratch by each. The lower bound is exact;
  // the upper one, a few ms over, holds for the quickest of a few tries,
  // since a loaded machine may be late to wake any of them (the exact
  // deadlines are the timing tests' on the in-memory platform).
  PtyDevice device(pty_link("signals"));
  ComPort *port = ZQ_OpenPort(device.path().c_str(), kBaud);
  ASSERT_NE(port, nullptr);
  ZQ_SetTimeOutOffset(port, 20);

  struct Case {
    const char *what;
    std::function<void()> call;
    double at_least, quickest_within;
    int tries;
  };
  std::uint8_t buffer[16];
  std::uint16_t status = 0;
  const Case cases[] = {
      {"20 ms reception",
       [&] { EXPECT_EQ(ZQ_RxPacket(port, buffer, sizeof buffer, nullptr, 20, &status), 0); }, 20,
       30, 5},
      {"word read, budget 20 ms",
       [&] {
         std::uint16_t v = 0;
         EXPECT_EQ(ZQ_ReadWordData(port, 1, 0, &v, &status), 0);
       },
       20, 30, 5},
      {"reset: 1 ms wait, then the 1000 ms pause",
       [&] {
         ZQ_SetTimeOutOffset(port, 0);
         EXPECT_EQ(ZQ_Reset(port, 1, &status), 0);
         ZQ_SetTimeOutOffset(port, 20);
       },
       1000, 1010, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    double quickest = 1e9;
    int handled = 0;
    for (int i = 0; i < c.tries; ++i) {
      double ms = 0;
      {
        SignalRain rain;
        ASSERT_TRUE(rain.armed());
        signals_handled = 0;
        ms = elapsed_ms(c.call);
        handled += signals_handled.load();
      }
      EXPECT_EQ(status, STATUS_TIMEOUT);
      EXPECT_GE(ms, c.at_least) << "ended early";
      EXPECT_LT(ms, c.at_least + 200) << "stretched";
      quickest = std::min(quickest, ms);
    }
    EXPECT_LE(quickest, c.quickest_within);
#ifndef __SANITIZE_THREAD__
    // The kernel merges signals that come faster than the thread runs; what
    // matters is that the waits were interrupted again and again.
    // (ThreadSanitizer defers handlers to its own points, so it cannot count.)
    EXPECT_GE(handled, 20 * c.tries) << "too few signals reached the waits";
#endif
  }
  EXPECT_EQ(ZQ_ClosePort(port), 1);
}

// A device that answers each word read 0 to 45 ms after it (a 20 ms
// budget), while signals rain on the calling thread (one a millisecond: a
// faster rain over these seconds starves the suite's other programs on a
// small machine) and those programs load it: a read may fail, but one that
// succeeds has the register it asked for, never the late answer to an
// earlier read.
//
// That holds while every reply comes within the lateness bound: the budget
// plus 100 ms. The device here is a thread of the test, which a loaded
// machine may hold up for longer (by seconds, seen under sanitizers); a
// run in which it was held up for more than the bound leaves over its
// latest reply is beyond what any host can tell, so it is run again.
TEST(DeviceFaults, LateRepliesUnderSignalsNeverGiveAnotherRegister) {
  constexpr auto kMostHeldUp = std::chrono::milliseconds(20 + 100 - 45);
  PtyDevice device(pty_link("late"));
  for (int k = 0; k < 16; ++k) {
    const int address = 0x40 + 2 * k;
    const int value = 0x1000 + address;
    device.devices()[0].poke(
        address, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
  }
  bool judged = false;
  for (int attempt = 0; attempt < 4 && !judged; ++attempt) {
    device.serve(PtyDevice::Mode::kLate, 45000);
    ComPort *port = ZQ_OpenPort(device.path().c_str(), kBaud);
    ASSERT_NE(port, nullptr);
    ZQ_SetTimeOutOffset(port, 20);
    int answered = 0;
    std::vector<std::string> wrong;
    {
      SignalRain rain(1000000);
      ASSERT_TRUE(rain.armed());
      for (int call = 0; call < 300; ++call) {
        const std::uint16_t address = static_cast<std::uint16_t>(0x40 + 2 * (call % 16));
        std::uint16_t value = 0;
        std::uint16_t status = 0;
        if (ZQ_ReadWordData(port, 1, address, &value, &status) != 1) {
          continue;
        }
        ++answered;
        if (value != 0x1000 + address) {
          std::ostringstream what;
          what << "call " << call << " read 0x" << std::hex << address << " and got 0x" << value;
          wrong.push_back(what.str());
        }
      }
    }
    EXPECT_EQ(ZQ_ClosePort(port), 1);
    device.stop();
    const auto stall = device.longest_stall();
    if (stall > kMostHeldUp) {
      std::printf("attempt %d: the device was held up for %lld ms; run again\n", attempt,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()));
      continue;
    }
    judged = true;
    for (const std::string &w : wrong) {
      ADD_FAILURE() << w;
    }
    EXPECT_EQ(wrong.size(), 0u) << "of " << answered << " successes";
    EXPECT_GT(answered, 30);
  }
  if (!judged) {
    GTEST_SKIP() << "the device was held up past the lateness bound in every attempt";
  }
}

TEST(DeviceFaults, RepliesByteByByteWithRandomGapsAllSucceed) {
  PtyDevice device(pty_link("bytewise"));
  ComPort *port = ZQ_OpenPort(device.path().c_str(), kBaud);
  ASSERT_NE(port, nullptr);
  // Up to 149 sleeps in one reply, each of which a busy machine may stretch:
  // a budget that leaves no doubt, as this is not a test of time.
  ZQ_SetTimeOutOffset(port, 3000);
  device.serve(PtyDevice::Mode::kBytewise, 150);

  std::uint8_t table[256];
  for (int i = 0; i < 256; ++i) {
    table[i] = PtyDevice::initial(i);
  }
  std::mt19937 random(2024);
  int failures = 0;
  constexpr int kCalls = 120;
  for (int i = 0; i < kCalls; ++i) {
    std::uint16_t status = 0xABCD;
    const int kind = i % 4;
    const auto address = static_cast<std::uint16_t>(random() % 112);
    if (kind == 0) {
      const std::uint32_t count = 1 + random() % 143;
      std::uint8_t data[143];
      const ZQ_BOOL ok = ZQ_ReadBlockData(port, 1, address, data, count, &status);
      bool same = ok == 1 && status == 0;
      for (std::uint32_t k = 0; same && k < count; ++k) {
        same = data[k] == table[(address + k) & 0xFF];
      }
      failures += same ? 0 : 1;
      EXPECT_TRUE(same) << "read of " << count << " at " << address << ": " << int(ok) << " status "
                        << status;
    } else if (kind == 1) {
      // Writes only to registers without a meaning of their own (from 0x30
      // on), so the device's table stays what the test expects.
      const auto free = static_cast<std::uint16_t>(0x30 + address % 0x40);
      std::uint8_t data[16];
      const std::uint32_t count = 1 + random() % 16;
      for (std::uint32_t k = 0; k < count; ++k) {
        data[k] = static_cast<std::uint8_t>(random());
      }
      const ZQ_BOOL ok = ZQ_WriteBlockData(port, 1, free, data, count, &status);
      if (ok == 1) {
        std::copy(data, data + count, table + free);
      }
      failures += ok == 1 && status == 0 ? 0 : 1;
      EXPECT_EQ(ok, 1) << "write of " << count << " at " << free << " status " << status;
    } else if (kind == 2) {
      const ZQ_BOOL ok = ZQ_Ping(port, 1, &status);
      failures += ok == 1 && status == 0 ? 0 : 1;
      EXPECT_EQ(ok, 1) << "ping, status " << status;
    } else {
      std::uint16_t value = 0;
      const ZQ_BOOL ok = ZQ_ReadWordData(port, 1, address, &value, &status);
      const bool same = ok == 1 && value == (table[address] | (table[address + 1] << 8));
      failures += same ? 0 : 1;
      EXPECT_TRUE(same) << "word at " << address << ": " << int(ok) << " status " << status;
    }
  }
  device.stop();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(device.served(), kCalls);
  EXPECT_EQ(ZQ_ClosePort(port), 1);
}

TEST(DeviceFaults, StalledDeviceMakesEveryCallEndWithPort) {
  // The device never reads: the line's buffers fill up, and from then on
  // every call that sends ends by its write deadline with PORT.
  PtyDevice device(pty_link("stalled"));
  ComPort *port = ZQ_OpenPort(device.path().c_str(), kBaud);
  ASSERT_NE(port, nullptr);
  ZQ_SetTimeOutOffset(port, 20);
  std::uint8_t block[MAX_PARAMS];
  std::fill(block, block + MAX_PARAMS, std::uint8_t{0x20});
  std::uint16_t status = 0;
  int sent = 0;
  while (sent < 5000 && ZQ_WriteSyncData(port, block, MAX_PARAMS, &status) == 1) {
    ++sent;
  }
  ASSERT_LT(sent, 5000) << "the line never filled up";
  EXPECT_EQ(status, STATUS_PORT);
  // A packet of 149 bytes no longer fits, but a smaller one still may: fill
  // what is left with the smallest packet (6 bytes), so that no call finds
  // room for its own.
  for (int i = 0; i < 5000 && ZQ_TxPacket(port, 1, INST_PING, nullptr, 0, &status) == 1; ++i) {
  }
  EXPECT_EQ(status, STATUS_PORT);

  // A write of up to 149 bytes at 1 Mbit/s may wait 2 x 2 ms + 100 ms.
  for (const Exercise &e : every_call()) {
    if (std::string(e.name) == "RxPacket") {
      continue; // sends nothing
    }
    std::uint16_t st = 0;
    ZQ_BOOL ok = 1;
    const double took = elapsed_ms([&] { ok = e.call(port, &st); });
    EXPECT_EQ(ok, 0) << e.name;
    EXPECT_EQ(st, STATUS_PORT) << e.name;
    EXPECT_LT(took, pause_of(e) + 400.0) << e.name;
  }
  EXPECT_EQ(ZQ_Active(port), 1) << "a stalled device is still there";
  const double close_ms = elapsed_ms([&] { EXPECT_EQ(ZQ_ClosePort(port), 1); });
  EXPECT_LT(close_ms, 400.0) << "close lets written bytes leave, but not forever";
}

} // namespace
} // namespace zqtest

#endif
