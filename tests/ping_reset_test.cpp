// SPDX-License-Identifier: MIT
// Ping and reset.
#include "fixture.h"

#include <thread>

namespace zqtest {
namespace {

class PingResetTest : public OpenBusTest {
protected:
  PingResetTest() : OpenBusTest({1}) {}
};

TEST_F(PingResetTest, PingPresentDevice) {
  EXPECT_EQ(ZQ_Ping(port_, 1, &status_), 1);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(wire(6), hex("FF FF 01 02 01 FB"));
}

TEST_F(PingResetTest, PingAbsentDeviceTimesOutAfterBudget) {
  ZQ_SetTimeOutOffset(port_, 30);
  // The budget itself is checked to the tick in timing_test.cpp.
  const double ms = elapsed_ms([&] { EXPECT_EQ(ZQ_Ping(port_, 2, &status_), 0); });
  EXPECT_EQ(status_, STATUS_TIMEOUT);
  EXPECT_LT(ms, 250.0) << "does not wait past its budget for long";
}

TEST_F(PingResetTest, PingFailuresSetNoBitOfTheirOwn) {
  sim().set_error(kBus, 1, 0x08);
  EXPECT_EQ(ZQ_Ping(port_, 1, &status_), 0);
  EXPECT_EQ(status_, 0x0008);
  sim().set_error(kBus, 1, 0x00);
  sim().set_fault(kBus, 1, "wrongid", 3);
  EXPECT_EQ(ZQ_Ping(port_, 1, &status_), 0);
  EXPECT_EQ(status_, 0);
  // No reply can come from the broadcast ID.
  sim().set_fault(kBus, 1, "none");
  EXPECT_EQ(ZQ_Ping(port_, BROADCAST_ID, &status_), 0);
  EXPECT_EQ(ZQ_Ping(nullptr, 1, &status_), 0);
  EXPECT_EQ(status_, STATUS_NOT_READY);
}

TEST_F(PingResetTest, ResetIsAcknowledgedThenPauses) {
  sim().set_registers(kBus, 1, 0x40, {0x77});
  sim().set_error(kBus, 1, 0x08); // not tested by a reset
  // The pause after it is checked to the tick in timing_test.cpp.
  EXPECT_EQ(ZQ_Reset(port_, 1, &status_), 1);
  EXPECT_EQ(status_, 0x0008);
  EXPECT_EQ(wire(6), packet(1, INST_RESET));
}

TEST_F(PingResetTest, ResetPausesAfterEveryAttempt) {
  struct Case {
    std::uint8_t id;
    std::uint16_t status;
  };
  // 0xFF is refused before sending, 0xFE gets no reply, 5 is absent. The
  // pause after a refused send and after a reset of an absent ID are
  // checked to the tick in timing_test.cpp.
  const Case cases[] = {{0xFF, STATUS_BAD_ID}, {0xFE, STATUS_TIMEOUT}, {5, STATUS_TIMEOUT}};
  for (const Case &c : cases) {
    const double ms = elapsed_ms([&] { EXPECT_EQ(ZQ_Reset(port_, c.id, &status_), 0); });
    EXPECT_EQ(status_, c.status) << int(c.id);
    if (c.id == 0xFE) {
      EXPECT_GE(ms, 1000.0) << "a broadcast reset pauses too";
    }
  }
  // An argument check fails before the pause.
  EXPECT_LT(elapsed_ms([&] { EXPECT_EQ(ZQ_Reset(nullptr, 1, &status_), 0); }), 100.0);
  EXPECT_EQ(status_, STATUS_NOT_READY);
}

TEST_F(PingResetTest, ResetHoldsOtherExchangesBack) {
  sim().clear_log(kBus);
  std::thread resetter([&] { ZQ_Reset(port_, 1, nullptr); });
  // Once the reset packet is on the wire, the resetter holds the port for
  // its exchange and the pause after it.
  ASSERT_EQ(sim().host_bytes(kBus, 6, 5000).size(), 6u);
  const double ms = elapsed_ms([&] { EXPECT_EQ(ZQ_Ping(port_, 1, nullptr), 1); });
  resetter.join();
  EXPECT_GE(ms, 800.0) << "the ping must wait for the reset's pause";
}

} // namespace
} // namespace zqtest
