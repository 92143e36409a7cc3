// SPDX-License-Identifier: MIT
// FakeBus, the simulator's devices behind the in-memory line, as the core
// sees it: when replies arrive, what they hold, and what the requests do
// to the devices.
#include "fake_bus.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

namespace fake = zq::fake;
using zqtest::Bytes;
using zqtest::FakeBus;
using zqtest::hex;
using zqtest::packet;

class FakeBusTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fake::load_library(); }
  void SetUp() override {
    fake::reset();
    bus_.emplace(std::vector<std::uint8_t>{1, 2, 3});
    port_ = ZQ_OpenPort("fake0", 1000000);
    ASSERT_NE(port_, nullptr);
    t0_ = fake::clock();
  }
  void TearDown() override {
    ZQ_ClosePort(port_);
    bus_.reset();
  }
  // Milliseconds since the test began.
  double elapsed() const { return static_cast<double>(fake::clock() - t0_) / 1e6; }

  std::optional<FakeBus> bus_;
  ComPort *port_ = nullptr;
  fake::Ticks t0_ = 0;
  std::uint16_t status_ = 0xABCD;
};

TEST_F(FakeBusTest, RepliesComeHalfAMillisecondLateAndAFifthApart) {
  EXPECT_EQ(ZQ_Ping(port_, 2, &status_), 1);
  EXPECT_DOUBLE_EQ(elapsed(), 0.5);

  // A full scan ends with the third reply: 0.5 + 2 x 0.2 ms after it began.
  t0_ = fake::clock();
  std::uint32_t count = 3;
  Bytes results(3 * 3);
  EXPECT_EQ(ZQ_Ping2(port_, &count, results.data(), &status_), 1);
  EXPECT_EQ(results, hex("01 00 00 02 00 00 03 00 00"));
  EXPECT_DOUBLE_EQ(elapsed(), 0.9);
}

TEST_F(FakeBusTest, RequestsActOnTheDevicesAndRepliesCarryTheirErrorsAndFaults) {
  const std::uint8_t block[] = {0x40, 2, 1, 0x11, 0x12, 3, 0x31, 0x32};
  ASSERT_EQ(ZQ_WriteSyncData(port_, block, sizeof block, &status_), 1);
  EXPECT_EQ(bus_->registers(1, 0x40, 2), hex("11 12"));
  EXPECT_EQ(bus_->registers(2, 0x40, 2), hex("00 00"));
  EXPECT_EQ(bus_->registers(3, 0x40, 2), hex("31 32"));

  std::uint16_t value = 0;
  EXPECT_EQ(ZQ_WriteWordData(port_, 2, 0x40, 0x2122, &status_), 1);
  EXPECT_EQ(ZQ_ReadWordData(port_, 2, 0x40, &value, &status_), 1);
  EXPECT_EQ(value, 0x2122);

  bus_->set_error(2, 0x08);
  EXPECT_EQ(ZQ_ReadWordData(port_, 2, 0x40, &value, &status_), 0);
  EXPECT_EQ(status_, STATUS_INVALID | 0x08);
  ASSERT_TRUE(bus_->set_fault(3, "silent"));
  EXPECT_EQ(ZQ_Ping(port_, 3, &status_), 0);
  EXPECT_EQ(status_, STATUS_TIMEOUT);
  EXPECT_FALSE(bus_->set_fault(3, "no such fault"));
}

TEST_F(FakeBusTest, AScriptedReplyIsExactlyItsBytesAndOnlyOnce) {
  bus_->reply_next(packet(2, 0x00) + packet(3, 0x00));
  EXPECT_EQ(ZQ_Ping(port_, 2, &status_), 1);
  Bytes rest(16);
  std::uint32_t received = 0;
  EXPECT_EQ(ZQ_RxPacket(port_, rest.data(), 16, &received, 5, &status_), 1);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + received), packet(3, 0x00));
  // The device answers for itself again.
  EXPECT_EQ(ZQ_Ping(port_, 3, &status_), 1);
  EXPECT_EQ(bus_->requests().size(), 2u);
}

} // namespace
