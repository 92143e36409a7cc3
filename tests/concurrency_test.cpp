// Several threads exchanging at once, on one port and on two ports: every
// call must come back with its own device's answer.
#include "fixture.h"

#include <atomic>
#include <thread>

namespace zqtest {
namespace {

class ConcurrencyTest : public BusTest {};

TEST_F(ConcurrencyTest, ThreadsOnOneAndTwoPorts) {
  const int second_bus = sim().bus_count() >= 2 ? 2 : sim().add_bus();
  constexpr int kDevices = 4;
  for (int bus : {kBus, second_bus}) {
    for (int id = 1; id <= kDevices; ++id) {
      sim().add_device(bus, id);
    }
  }
  ComPort *ports[2] = {open(kBus), open(second_bus)};
  ASSERT_NE(ports[0], nullptr);
  ASSERT_NE(ports[1], nullptr);

  // Two threads per device: each writes its own register pair and reads it
  // back, interleaved with pings and sync reads.
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    for (int id = 1; id <= kDevices; ++id) {
      for (int lane = 0; lane < 2; ++lane) {
        threads.emplace_back([&, p, id, lane] {
          ComPort *port = ports[p];
          const auto address = static_cast<std::uint16_t>(0x40 + 2 * lane);
          for (int round = 0; round < kRounds; ++round) {
            const auto value =
                static_cast<std::uint16_t>((p << 12) | (id << 8) | (lane << 7) | (round & 0x7F));
            std::uint16_t status = 0xFFFF;
            std::uint16_t back = 0;
            if (ZQ_WriteWordData(port, static_cast<std::uint8_t>(id), address, value, &status) !=
                    1 ||
                status != 0) {
              ++failures;
            }
            if (ZQ_ReadWordData(port, static_cast<std::uint8_t>(id), address, &back, &status) !=
                    1 ||
                back != value) {
              ++failures;
            }
            if (round % 8 == 0 && ZQ_Ping(port, static_cast<std::uint8_t>(id), nullptr) != 1) {
              ++failures;
            }
            if (round % 16 == 0) {
              const std::uint8_t request[] = {0x03, 0x01, 1, 2, 3, 4};
              std::uint8_t result[4 * 4];
              if (ZQ_ReadSyncData(port, request, sizeof request, result, nullptr) != 1 ||
                  result[3] != 1 || result[15] != 4) {
                ++failures;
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
  EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace zqtest
