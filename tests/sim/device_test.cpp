// SPDX-License-Identifier: MIT
// Line speeds of simulated devices, without a pty: who hears a packet sent
// at a given speed, and when a write to the baud code register moves a device.
#include "device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zqsim::Bytes;
using zqsim::Device;

// A device_baud of 0 stands for a device with no speed of its own, which hears a host at whatever
// speed it sends.
struct HearCase {
  int device_baud;
  int host_baud;
  bool hears;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints. Without it a failing case would be shown as raw bytes.
void PrintTo(const HearCase &c, std::ostream *os) {
  *os << c.device_baud << " hears " << c.host_baud;
}

class HearTest : public ::testing::TestWithParam<HearCase> {};

// The 3 % is taken from the device's speed, with the limit itself included: 3 % of 1,000,000 is
// 30,000, so 1,030,000 is heard and 1,030,001 is not. Counted from the host's speed, 1,030,001
// would still pass, so the pair of rows at each edge pins down both the base and the comparison.
TEST_P(HearTest, WithinThreePercent) {
  const auto &c = GetParam();
  Device d(1);
  d.set_baud(c.device_baud);
  EXPECT_EQ(d.hears(c.host_baud), c.hears);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HearTest,
    ::testing::Values(HearCase{0, 9600, true}, HearCase{0, 4000000, true},
                      HearCase{1000000, 1000000, true}, HearCase{1000000, 1030000, true},
                      HearCase{1000000, 1030001, false}, HearCase{1000000, 970000, true},
                      HearCase{1000000, 969999, false}, HearCase{57142, 57600, true},
                      HearCase{57600, 115200, false}));

// The speed is 2,000,000 / (code + 1) with the fraction dropped: code 34 gives 2,000,000 / 35 =
// 57142, and code 255 gives 7812 from 7812.5.
TEST(BaudCode, BothWays) {
  EXPECT_EQ(zqsim::baud_from_code(1), 1000000);
  EXPECT_EQ(zqsim::baud_from_code(0), 2000000);
  EXPECT_EQ(zqsim::baud_from_code(34), 57142);
  EXPECT_EQ(zqsim::baud_from_code(255), 7812);
  // The way back picks the code whose speed lies closest, and clamps to 0..255. For 115200 the
  // quotient is 17.36, so the divisor is 17 and the code 16. 3,000,000 is faster than code 0 can
  // give and stays at 0; 1000 is slower than code 255 gives and stays at 255.
  const std::vector<std::pair<int, int>> nearest = {{1000000, 1}, {57600, 34},  {115200, 16},
                                                    {9600, 207},  {2000000, 0}, {3000000, 0},
                                                    {1000, 255}};
  for (const auto &[baud, code] : nearest)
    EXPECT_EQ(zqsim::code_for_baud(baud), code) << baud;
}

// Devices 1 and 2 at the given speeds get one packet sent at host_baud (the
// packet built by the code checked in frame_test.cpp).
struct ChangeCase {
  const char *name;
  // Speeds of devices 1 and 2, in that order; 0 means the device hears any speed.
  int speeds[2];
  int host_baud;
  int host_before; // the host's speed at the read before; 0: the same
  uint8_t id, code;
  Bytes params;
  // A device missing here either did not hear the packet, was not addressed, or had no reply to
  // give, as with a broadcast write.
  std::vector<int> answered; // IDs, in order
  int speeds_after[2];
};

void PrintTo(const ChangeCase &c, std::ostream *os) {
  *os << c.name;
}

class SpeedChangeTest : public ::testing::TestWithParam<ChangeCase> {};

// Runs one packet through the chain with no clock or line. Replies are collected first, and the
// speeds are then checked as they stand after the answer.
TEST_P(SpeedChangeTest, AfterTheReply) {
  const auto &c = GetParam();
  std::vector<Device> chain{Device(1), Device(2)};
  chain[0].set_baud(c.speeds[0]);
  chain[1].set_baud(c.speeds[1]);
  // The last argument pairs the host's speed now with the one at the read before. A host_before of
  // 0 is replaced by host_baud, so both halves agree and no change of speed is seen.
  const auto replies =
      zqsim::answer(chain, zqsim::decode(zqsim::make_packet(c.id, c.code, c.params)),
                    {c.host_baud, c.host_before ? c.host_before : c.host_baud});
  std::vector<int> ids;
  for (const auto &r : replies)
    ids.push_back(r.id);
  EXPECT_EQ(ids, c.answered);
  EXPECT_EQ(chain[0].baud(), c.speeds_after[0]);
  EXPECT_EQ(chain[1].baud(), c.speeds_after[1]);
  // A new speed is held as pending until the reply has been made. Once answer() returns nothing
  // may be left waiting, or the device would still move at some later packet.
  EXPECT_EQ(chain[0].pending_baud(), 0);
}

constexpr uint8_t kPing = 0x01, kWrite = 0x03, kReset = 0x06, kSyncWrite = 0x83;
constexpr int k1M = 1000000;

// WriteCoveringTheCode starts at 0x03, so its second byte lands in the code register at 0x04: 3
// gives 2,000,000 / 4 = 500000. RefusedWriteMovesNothing also carries a 3 for that register, but
// the write fails as a whole, so the device answers and keeps its speed. A code write turns a
// device that heard any speed into one with a fixed speed (0 becomes 117647), while RESET moves a
// fixed speed to 1,000,000 and leaves 0 at 0.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeedChangeTest,
    ::testing::Values(
        ChangeCase{"Write", {k1M, k1M}, k1M, 0, 1, kWrite, {0x04, 34}, {1}, {57142, k1M}},
        ChangeCase{
            "WriteMakesAnyStrict", {0, 0}, 57600, 0, 2, kWrite, {0x04, 16}, {2}, {0, 117647}},
        ChangeCase{"WriteCoveringTheCode",
                   {k1M, k1M},
                   k1M,
                   0,
                   1,
                   kWrite,
                   {0x03, 1, 3},
                   {1},
                   {500000, k1M}},
        ChangeCase{"RefusedWriteMovesNothing",
                   {k1M, k1M},
                   k1M,
                   0,
                   1,
                   kWrite,
                   {0x02, 0x17, 1, 3},
                   {1},
                   {k1M, k1M}},
        ChangeCase{"NotHeardNotDone", {57600, k1M}, k1M, 0, 1, kWrite, {0x04, 1}, {}, {57600, k1M}},
        ChangeCase{"BroadcastMovesTheListeners",
                   {k1M, 57600},
                   k1M,
                   0,
                   0xFE,
                   kWrite,
                   {0x04, 3},
                   {},
                   {500000, 57600}},
        ChangeCase{"SyncWriteMovesEachListed",
                   {k1M, k1M},
                   k1M,
                   0,
                   0xFE,
                   kSyncWrite,
                   {0x04, 1, 1, 34, 2, 16},
                   {},
                   {57142, 117647}},
        ChangeCase{
            "ResetBringsAFixedSpeedBack", {57600, 0}, 57600, 0, 0xFE, kReset, {}, {}, {k1M, 0}},
        // The host changed speed before the packet was read: a packet that
        // expects no reply counts as sent at either speed, one that expects
        // a reply at the new one only.
        ChangeCase{"BroadcastJustBeforeAChange",
                   {k1M, 57600},
                   57600,
                   k1M,
                   0xFE,
                   kWrite,
                   {0x04, 16},
                   {},
                   {117647, 117647}},
        ChangeCase{
            "PingJustAfterAChange", {k1M, 57600}, 57600, k1M, 0xFE, kPing, {}, {2}, {k1M, 57600}},
        ChangeCase{"WriteJustAfterAChange",
                   {k1M, 57600},
                   57600,
                   k1M,
                   1,
                   kWrite,
                   {0x04, 16},
                   {},
                   {k1M, 57600}},
        ChangeCase{"PingLeavesSpeeds", {57600, 0}, 57600, 0, 0xFE, kPing, {}, {1, 2}, {57600, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
