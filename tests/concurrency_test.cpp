// SPDX-License-Identifier: MIT
// Several threads exchanging at once, on one port and on two ports: every
// call must come back with its own device's answer.
#include "fixture.h"
#include "zqlib_buses.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace zqtest {
namespace {

class ConcurrencyTest : public TwoBusTest {};

// A cycle across two buses: each bus's group write reaches its devices and
// its group read reports each device's own value; a device missing on one
// bus fails that device and that bus only; the buses' waits overlap.
TEST_F(ConcurrencyTest, BusSetCyclesBothBusesAtOnceWithOneResultPerDevice) {
  const int second_bus = 2;
  sim().remove_device(second_bus, 3);
  zq::Port ports[2] = {zq::Port::adopt(ports_[0], kBaud, kTestOffset),
                       zq::Port::adopt(ports_[1], kBaud, kTestOffset)};
  std::vector<zq::GroupRead> reads(2, zq::GroupRead(zq::GroupMode::sync));
  std::vector<zq::GroupWrite> writes(2, zq::GroupWrite(0x1E, 2));
  for (int b = 0; b < 2; ++b) {
    for (int id = 1; id <= kDevices; ++id) {
      reads[b].add(static_cast<std::uint8_t>(id), 0x03, 1); // its ID register
      const std::uint8_t goal[2] = {static_cast<std::uint8_t>(0x40 * (b + 1) + id), 0x01};
      writes[b].add(static_cast<std::uint8_t>(id), goal);
    }
  }
  zq::BusSet set;
  EXPECT_FALSE(set.run()) << "not started";
  ASSERT_TRUE(set.add(ports[0], reads[0], &writes[0]));
  ASSERT_TRUE(set.add(ports[1], reads[1], &writes[1]));
  ASSERT_TRUE(set.start());
  EXPECT_FALSE(set.add(ports[0], reads[0])) << "no bus joins a running set";
  EXPECT_FALSE(set.run()) << "device 3 of the second bus is missing";
  ASSERT_EQ(set.size(), 2u * kDevices);
  for (std::size_t k = 0; k < set.size(); ++k) {
    const auto [bus, index] = set.device(k);
    const int id = static_cast<int>(index) + 1;
    EXPECT_EQ(bus, k / kDevices);
    if (bus == 1 && id == 3) {
      EXPECT_FALSE(set.ok(k));
      EXPECT_EQ(set.outcome(k), zq::Outcome::timeout);
      continue;
    }
    EXPECT_TRUE(set.ok(k)) << "bus " << bus << " device " << id;
    EXPECT_EQ(set.data(k)[0], id);
    EXPECT_EQ(registers(id, 0x1E, 2, static_cast<int>(bus) + 1),
              (Bytes{static_cast<std::uint8_t>(0x40 * (bus + 1) + id), 0x01}));
  }
  for (std::size_t b = 0; b < 2; ++b) {
    const zq::BusTiming &t = set.timing(b);
    EXPECT_EQ(t.cycles, 1u);
    EXPECT_EQ(t.failed_cycles, b == 0 ? 0u : 1u);
    EXPECT_EQ(t.write_failures, 0u);
    EXPECT_GT(t.last_ms, 0.0);
#if defined(__unix__)
    EXPECT_GE(t.cpu_ms, 0.0);
#endif
  }
  // Device 1 of each bus answers a second late: one cycle of both buses
  // takes about one second, not two (bounded loosely: a loaded machine).
  sim().add_device(second_bus, 3);
  for (int b = 0; b < 2; ++b) {
    ports[b].set_timeout_offset(3000);
    sim().set_fault(b + 1, 1, "delay", 1000);
  }
  const double took = elapsed_ms([&] { EXPECT_TRUE(set.run()); });
  EXPECT_GE(took, 1000.0);
  EXPECT_LT(took, 1900.0) << "the buses waited one after the other";
  set.stop();
  for (int b = 0; b < 2; ++b) {
    sim().set_fault(b + 1, 1, "none");
    ports[b].release(); // closed by the fixture
  }
}

TEST_F(ConcurrencyTest, CloseWaitsForTheCallsInProgressAndRefusesNewOnes) {
  // Two threads wait in receptions on a silent line (the second behind the
  // first) when the port is closed: the close waits for both to end by their
  // deadlines, the calls come back whole, and a call that arrives after the
  // close began is refused at once.
  ComPort *port = ports_[0];
  std::atomic<int> results{0};
  auto receive = [&](std::uint32_t budget) {
    std::uint8_t buf[16];
    std::uint16_t st = 0;
    results +=
        ZQ_RxPacket(port, buf, sizeof buf, nullptr, budget, &st) == 0 && st == STATUS_TIMEOUT;
  };
  std::thread first(receive, 600);
  std::thread second(receive, 400);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<bool> closed{false};
  std::thread closing([&] { closed = ZQ_ClosePort(port) == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::uint16_t st = 0;
  const double refused_in = elapsed_ms([&] { EXPECT_EQ(ZQ_Ping(port, 1, &st), 0); });
  EXPECT_EQ(st, STATUS_NOT_READY) << "a call that came after the close began";
  EXPECT_LT(refused_in, 100.0) << "refused at once, not after the close";
  EXPECT_FALSE(closed) << "the close waits for the calls in progress";
  first.join();
  second.join();
  closing.join();
  EXPECT_EQ(results, 2);
  EXPECT_TRUE(closed);
  ports_[0] = nullptr;
  opened_.erase(opened_.begin());
}

TEST_F(ConcurrencyTest, ThreadsOnOneAndTwoPorts) {

  // Two threads per device: each writes its own register pair and reads it
  // back, interleaved with pings and sync reads.
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::mutex first_lock;
  std::string first; // the first failure: which thread, which call, what it said
  auto fail = [&](int p, int id, int lane, int round, const char *call, int result,
                  std::uint16_t status, const std::string &detail = "") {
    if (failures++ == 0) {
      std::ostringstream out;
      out << "port " << p << ", ID " << id << ", lane " << lane << ", round " << round << ": "
          << call << " gave " << result << " with status 0x" << std::hex << status << detail;
      std::lock_guard<std::mutex> guard(first_lock);
      first = out.str();
    }
  };
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    for (int id = 1; id <= kDevices; ++id) {
      for (int lane = 0; lane < 2; ++lane) {
        threads.emplace_back([&, p, id, lane] {
          ComPort *port = ports_[p];
          const auto address = static_cast<std::uint16_t>(0x40 + 2 * lane);
          for (int round = 0; round < kRounds; ++round) {
            const auto value =
                static_cast<std::uint16_t>((p << 12) | (id << 8) | (lane << 7) | (round & 0x7F));
            const auto dev = static_cast<std::uint8_t>(id);
            std::uint16_t status = 0xFFFF;
            std::uint16_t back = 0;
            int r = ZQ_WriteWordData(port, dev, address, value, &status);
            if (r != 1 || status != 0) {
              fail(p, id, lane, round, "word write", r, status);
            }
            r = ZQ_ReadWordData(port, dev, address, &back, &status);
            if (r != 1 || back != value) {
              fail(p, id, lane, round, "word read", r, status,
                   ", value " + std::to_string(back) + " for " + std::to_string(value));
            }
            if (round % 8 == 0 && (r = ZQ_Ping(port, dev, &status)) != 1) {
              fail(p, id, lane, round, "ping", r, status);
            }
            if (round % 16 == 0) {
              const std::uint8_t request[] = {0x03, 0x01, 1, 2, 3, 4};
              std::uint8_t result[4 * 4];
              r = ZQ_ReadSyncData(port, request, sizeof request, result, &status);
              if (r != 1 || result[3] != 1 || result[15] != 4) {
                fail(p, id, lane, round, "sync read", r, status,
                     ", first device's status 0x" + std::to_string(result[1] | result[2] << 8));
              }
            }
          }
        });
      }
    }
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0) << "first: " << first;
}

} // namespace
} // namespace zqtest
