// SPDX-License-Identifier: MIT
// Several threads exchanging at once, on one port and on two ports: every
// call must come back with its own device's answer.
#include "fixture.h"

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace zqtest {
namespace {

class ConcurrencyTest : public TwoBusTest {};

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
