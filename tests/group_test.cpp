// SPDX-License-Identifier: MIT
// Group access (sync write, sync read) and the bus scan.
#include "fixture.h"

namespace zqtest {
namespace {

class GroupTest : public OpenBusTest {
protected:
  GroupTest() : OpenBusTest({1, 2, 3}) {}
};

TEST_F(GroupTest, SyncWriteIsOneBroadcastPacket) {
  // Start 0x40, two bytes each, to devices 1 and 3.
  const Bytes block = hex("40 02 01 11 12 03 31 32");
  const double ms = elapsed_ms([&] {
    EXPECT_EQ(
        ZQ_WriteSyncData(port_, block.data(), static_cast<std::uint32_t>(block.size()), &status_),
        1);
  });
  // status_ starts as 0xABCD, so a zero here shows that the call wrote it.
  EXPECT_EQ(status_, 0);
  EXPECT_LT(ms, 150.0) << "no reply is awaited (the budget is over 200 ms)";
  // A packet adds six bytes to its parameters: two header bytes, ID, length, instruction and
  // checksum. The eight-byte block therefore makes 14.
  EXPECT_EQ(wire(14), packet(0xFE, INST_SYNC_WRITE, block));
  EXPECT_EQ(registers(1, 0x40, 2), hex("11 12"));
  EXPECT_EQ(registers(3, 0x40, 2), hex("31 32"));
}

TEST_F(GroupTest, SyncWriteLimits) {
  const Bytes block(MAX_PARAMS + 1, 0);
  EXPECT_EQ(ZQ_WriteSyncData(port_, block.data(), MAX_PARAMS, &status_), 1);
  // 143 parameters and six framing bytes make 149. Reading them also clears the log, which the
  // last check relies on to show that refused calls send nothing.
  EXPECT_EQ(wire(149).size(), 149u);
  struct Case {
    const char *what;
    ComPort *port;
    const std::uint8_t *block;
    std::uint32_t length;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"null port", nullptr, block.data(), 2, STATUS_NOT_READY},
      {"empty", port_, block.data(), 0, STATUS_LENGTH},
      {"144 bytes", port_, block.data(), MAX_PARAMS + 1, STATUS_LENGTH},
      {"null block", port_, nullptr, 2, STATUS_INVALID},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ZQ_WriteSyncData(c.port, c.block, c.length, &status_), 0) << c.what;
    EXPECT_EQ(status_, c.status) << c.what;
  }
  EXPECT_TRUE(sim().host_bytes(kBus, 0, 20).empty());
}

TEST_F(GroupTest, SyncReadWithAbsentDeviceInTheMiddle) {
  sim().set_registers(kBus, 1, 0x40, {0x10, 0x11});
  sim().set_registers(kBus, 3, 0x40, {0x30, 0x31});
  sim().set_error(kBus, 3, 0x01);
  const Bytes request = hex("40 02 01 07 03"); // 7 is absent
  // An entry is the ID, the status with its low byte first, then the data: 3 + 2 bytes for each of
  // three devices. The 0xAA fill reveals bytes the call left alone.
  Bytes result(3 * 5, 0xAA);
  // Device 7's timeout makes the whole call return 0, yet device 3 is still read after it. Device
  // 3's error bit 0x01 shows in its entry without costing its data.
  EXPECT_EQ(ZQ_ReadSyncData(port_, request.data(), 5, result.data(), &status_), 0);
  EXPECT_EQ(status_, 0) << "per-device results travel only in the entries";
  EXPECT_EQ(result, hex("01 00 00 10 11"
                        " 07 00 01 AA AA" // STATUS_TIMEOUT, data left as it was
                        " 03 01 00 30 31"));
  // Three ordinary reads, in list order.
  EXPECT_EQ(wire(24), [] {
    Bytes all;
    for (std::uint8_t id : {1, 7, 3}) {
      // Each read is eight bytes, six of framing and two parameters (start and count), hence 24 in
      // all.
      const Bytes one = packet(id, INST_READ, {0x40, 0x02});
      all.insert(all.end(), one.begin(), one.end());
    }
    return all;
  }());
}

TEST_F(GroupTest, SyncReadEntriesCarryEachFailure) {
  // One device: a 3-byte request. Then L = 0 and a broadcast ID in the list.
  Bytes one(4, 0xAA);
  EXPECT_EQ(ZQ_ReadSyncData(port_, hex("03 01 02").data(), 3, one.data(), &status_), 1);
  EXPECT_EQ(one, hex("02 00 00 02")) << "register 3 holds the ID";

  Bytes zero(2 * 3, 0xAA);
  // With no data the entries shrink to three bytes; each carries 0x1000, stored as 00 10.
  EXPECT_EQ(ZQ_ReadSyncData(port_, hex("40 00 01 02").data(), 4, zero.data(), &status_), 0);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(zero, hex("01 00 10 02 00 10"));

  sim().clear_log(kBus);
  Bytes broadcast(2 * 4, 0xAA);
  EXPECT_EQ(ZQ_ReadSyncData(port_, hex("03 01 FE 01").data(), 4, broadcast.data(), &status_), 0);
  // The broadcast ID fails with 0x4000 and keeps its 0xAA data byte; device 1 after it is still
  // read, and its register 3 gives 01.
  EXPECT_EQ(broadcast, hex("FE 00 40 AA 01 00 00 01"));
  EXPECT_EQ(wire(8), packet(1, INST_READ, {0x03, 0x01})) << "nothing sent for 0xFE";
}

TEST_F(GroupTest, SyncReadArgumentChecks) {
  Bytes result(16);
  const Bytes request = hex("40 02 01");
  struct Case {
    const char *what;
    ComPort *port;
    const std::uint8_t *request;
    std::uint32_t length;
    std::uint8_t *result;
    std::uint16_t status;
  };
  // Each case breaks one argument and leaves the others valid. Two bytes hold the start and count
  // but no device ID.
  const Case cases[] = {
      {"null port", nullptr, request.data(), 3, result.data(), STATUS_NOT_READY},
      {"2 bytes", port_, request.data(), 2, result.data(), STATUS_LENGTH},
      {"null result", port_, request.data(), 3, nullptr, STATUS_INVALID},
      {"null request", port_, nullptr, 3, result.data(), STATUS_INVALID},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ZQ_ReadSyncData(c.port, c.request, c.length, c.result, &status_), 0) << c.what;
    EXPECT_EQ(status_, c.status) << c.what;
  }
}

TEST_F(GroupTest, ScanEndsWhenCapacityIsFilled) {
  sim().set_error(kBus, 2, 0x01);
  // On entry count is the room in results, in three-byte entries; on return it is the number
  // recorded.
  std::uint32_t count = 3;
  Bytes results(3 * 3, 0xAA);
  // That it ends at once, without waiting for the window, is checked to the
  // tick in timing_test.cpp.
  EXPECT_EQ(ZQ_Ping2(port_, &count, results.data(), &status_), 1);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(results, hex("01 00 00 02 01 00 03 00 00"));
  // The last byte is the checksum: 0xFE + 0x02 + 0x01 = 0x101, whose low byte 0x01 inverted is
  // 0xFE.
  EXPECT_EQ(wire(6), hex("FF FF FE 02 01 FE"));
}

TEST_F(GroupTest, ScanWithRoomToSpareFindsEveryDevice) {
  // The one further receive of a whole window is timed in timing_test.cpp.
  std::uint32_t count = 10;
  Bytes results(10 * 3, 0xAA);
  EXPECT_EQ(ZQ_Ping2(port_, &count, results.data(), &status_), 1);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Bytes(results.begin(), results.begin() + 9), hex("01 00 00 02 00 00 03 00 00"));
  EXPECT_EQ(results[9], 0xAA);
}

TEST_F(GroupTest, ScanSkipsFailedReceptionsAndFlagsOddReplies) {
  sim().set_error(kBus, 1, 0x10);        // fails its reception: not recorded
  sim().set_fault(kBus, 2, "length", 1); // sound but not a bare status packet
  // Replaces the fixture's 200 ms offset. With room for five entries the scan never fills up, so
  // it listens for its whole window.
  ZQ_SetTimeOutOffset(port_, 0);
  std::uint32_t count = 5;
  Bytes results(5 * 3);
  // One recorded device is enough for a return of 1, even though status_ reports a timeout.
  EXPECT_EQ(ZQ_Ping2(port_, &count, results.data(), &status_), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Bytes(results.begin(), results.begin() + 3), hex("03 00 00"));
  EXPECT_EQ(status_, STATUS_TIMEOUT);
}

TEST_F(GroupTest, ScanOfEmptyBusFindsNobodyAndEnds) {
  for (int id : {1, 2, 3}) {
    sim().remove_device(kBus, id);
  }
  // Reopened: the offset is back at its default of 20 ms, a 340 ms window
  // (timed to the tick in timing_test.cpp).
  const std::string name = sim().port_name(kBus);
  // Not through open(), which would set the 200 ms test offset and lengthen the window.
  ComPort *port = ZQ_OpenPort(name.c_str(), kBaud);
  ASSERT_NE(port, nullptr);
  opened_ = {port};
  std::uint32_t count = 4;
  Bytes results(4 * 3);
  const double ms =
      elapsed_ms([&] { EXPECT_EQ(ZQ_Ping2(port, &count, results.data(), &status_), 0); });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(status_, 0);
  EXPECT_LT(ms, 1200.0) << "does not listen past its window for long";
}

TEST_F(GroupTest, ScanArgumentChecks) {
  Bytes results(3 * 255);
  for (std::uint32_t bad : {0u, 255u}) {
    std::uint32_t count = bad;
    EXPECT_EQ(ZQ_Ping2(port_, &count, results.data(), &status_), 0);
    EXPECT_EQ(status_, STATUS_INVALID);
    EXPECT_EQ(count, bad) << "left unchanged";
  }
  EXPECT_EQ(ZQ_Ping2(port_, nullptr, results.data(), &status_), 0);
  EXPECT_EQ(status_, STATUS_INVALID);
  std::uint32_t count = 3;
  EXPECT_EQ(ZQ_Ping2(nullptr, &count, results.data(), &status_), 0);
  EXPECT_EQ(status_, STATUS_NOT_READY);
  // The refusal leaves count at 3, so the zero after the next call is that call's own doing.
  EXPECT_EQ(count, 3u);
  // A null results block: nothing sent, count 0, no status bit.
  EXPECT_EQ(ZQ_Ping2(port_, &count, nullptr, &status_), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(status_, 0);
  // Covers every call in this test, since the log was last cleared in SetUp.
  EXPECT_TRUE(sim().host_bytes(kBus, 0, 20).empty());
}

} // namespace
} // namespace zqtest
