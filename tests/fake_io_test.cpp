// SPDX-License-Identifier: MIT
// The core's error paths on the in-memory platform: a device that goes away
// in the middle of an exchange (its reads or writes fail) ends the call at
// once, failed and saying why; a port opened again afterwards works.
#include "fake_bus.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace {

namespace fake = zq::fake;
using fake::ms;
using fake::Ticks;
using zqtest::FakeBus;

class DeviceGoneTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fake::load_library(); }
  // A fresh line with devices 1 and 2 and a port on it.
  void fresh() {
    if (port_ != nullptr) {
      ZQ_ClosePort(port_);
    }
    bus_.reset();
    fake::reset();
    bus_.emplace(std::vector<std::uint8_t>{1, 2});
    port_ = ZQ_OpenPort("fake0", 1000000);
    ASSERT_NE(port_, nullptr);
  }
  void SetUp() override { fresh(); }
  void TearDown() override {
    if (port_ != nullptr) {
      ZQ_ClosePort(port_);
    }
    bus_.reset();
  }

  std::optional<FakeBus> bus_;
  ComPort *port_ = nullptr;
};

TEST_F(DeviceGoneTest, AFailedReadOrWriteEndsTheCallAtOnce) {
  // A failed write says PORT; a failed read leaves the reply incomplete.
  struct Gone {
    const char *what;
    std::function<void()> happen;
    std::uint16_t status;
  };
  const Gone gone[] = {
      {"the write fails", [] { fake::fail_writes(0); }, STATUS_PORT},
      {"the header read fails", [] { fake::fail_reads(0); }, STATUS_TIMEOUT},
      {"the body read fails", [] { fake::fail_reads(1); }, STATUS_TIMEOUT},
  };
  // Each call gives the status of its exchange (a sync read's is in its
  // device's entry).
  struct Call {
    const char *what;
    std::function<ZQ_BOOL(ComPort *, std::uint16_t *)> call;
  };
  const Call calls[] = {
      {"word read",
       [](ComPort *p, std::uint16_t *st) {
         std::uint16_t v = 0;
         return ZQ_ReadWordData(p, 1, 0x24, &v, st);
       }},
      {"ping", [](ComPort *p, std::uint16_t *st) { return ZQ_Ping(p, 2, st); }},
      {"sync read",
       [](ComPort *p, std::uint16_t *st) {
         const std::uint8_t request[] = {0x24, 2, 1};
         std::uint8_t entry[5] = {};
         const ZQ_BOOL ok = ZQ_ReadSyncData(p, request, sizeof request, entry, st);
         *st = static_cast<std::uint16_t>(entry[1] | entry[2] << 8);
         return ok;
       }},
      // Not the scan when reads fail: it listens until its window has
      // passed, and on this line a failed read takes no time.
  };
  for (const Gone &g : gone) {
    SCOPED_TRACE(g.what);
    for (const Call &c : calls) {
      SCOPED_TRACE(c.what);
      fresh();
      g.happen();
      const Ticks t0 = fake::clock();
      std::uint16_t status = 0;
      EXPECT_EQ(c.call(port_, &status), 0);
      EXPECT_EQ(status, g.status) << std::hex << status;
      EXPECT_LT(fake::clock() - t0, ms(25)) << "waited past the reply budget";
      EXPECT_EQ(ZQ_Active(port_), 0) << "the device is gone";
    }
  }
  fresh();
  fake::fail_writes(0);
  std::uint32_t count = 2;
  std::uint8_t results[6] = {};
  std::uint16_t status = 0;
  EXPECT_EQ(ZQ_Ping2(port_, &count, results, &status), 0);
  EXPECT_EQ(status, STATUS_PORT) << "a scan whose broadcast cannot go out";
  EXPECT_EQ(count, 0u);
}

TEST_F(DeviceGoneTest, APortOpenedAgainWorksAndSeesNothingOfTheOldLine) {
  fake::fail_reads(0);
  std::uint16_t status = 0;
  std::uint16_t value = 0;
  ASSERT_EQ(ZQ_ReadWordData(port_, 1, 0x24, &value, &status), 0);
  // A reply that comes after the call gave up is still waiting at the close.
  fake::arrive(fake::clock(), zqtest::packet(1, 0, {0x34, 0x12}));
  EXPECT_EQ(ZQ_ClosePort(port_), 1);
  fake::fail_reads(-1);

  port_ = ZQ_OpenPort("fake0", 1000000);
  ASSERT_NE(port_, nullptr);
  EXPECT_EQ(ZQ_Active(port_), 1);
  std::uint8_t buffer[16] = {};
  std::uint32_t received = 99;
  EXPECT_EQ(ZQ_RxPacket(port_, buffer, sizeof buffer, &received, 5, &status), 0);
  EXPECT_EQ(received, 0u) << "the old line's bytes went with the close";
  bus_->poke(1, 0x1E, {0x21, 0x03});
  EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x1E, &value, &status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(value, 0x0321);
}

} // namespace

namespace {

// The pointers callers hold: one that was closed stays refused until 65,536
// further opens have each taken a pointer of their own, then names the port
// of that open (the documented bound). Open ports' pointers are never
// handed out again while they are open.
TEST(PointerTest, AClosedPointerIsRefusedFor65536Opens) {
  zq::fake::load_library();
  zq::fake::reset();
  ComPort *held = ZQ_OpenPort("fake-held", 1000000);
  ComPort *kept = ZQ_OpenPort("fake0", 1000000);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(ZQ_ClosePort(kept), 1);
  constexpr int kBound = 1 << 16;
  int named_again_at = 0;
  for (int i = 1; i <= kBound && named_again_at == 0; ++i) {
    ComPort *port = ZQ_OpenPort("fake0", 1000000);
    ASSERT_NE(port, nullptr);
    ASSERT_NE(port, held) << "open " << i;
    if (port == kept) {
      named_again_at = i;
    } else if (i % 4096 == 0) {
      std::uint16_t st = 0;
      EXPECT_EQ(ZQ_Ping(kept, 1, &st), 0) << "open " << i;
      EXPECT_EQ(st, STATUS_NOT_READY);
    }
    ZQ_ClosePort(port);
  }
  // One pointer is held by the open port all along, so the closed one's
  // turn comes one open later than 65,536 - 1.
  EXPECT_EQ(named_again_at, kBound - 1);
  EXPECT_EQ(ZQ_Active(held), 1);
  ZQ_ClosePort(held);
}

} // namespace
