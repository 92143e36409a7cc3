// SPDX-License-Identifier: MIT
// Group reads (SYNC_READ and BULK_READ) through the device model, without a
// pty: who answers, in which order, with what.
#include "device.h"
#include "packet_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using zqsim::Device;
using zqtest::Bytes;
using zqtest::packet;

// Group reads go to the broadcast ID; sent to a single device, SYNC_READ counts as an unknown
// instruction.
constexpr uint8_t kBroadcast = 0xFE, kSyncRead = 0x82, kBulkRead = 0x92;

// One reply as it should go out: {id, error, params}.
struct Expected {
  // An error reply carries no parameters, while a forced error keeps the ones that were read.
  uint8_t id, error;
  Bytes params;
};

struct GroupCase {
  const char *name;
  Bytes frame;
  // May be null, for cases that use the three devices as they are.
  std::function<void(std::vector<Device> &)> setup; // devices 1, 2, 3
  std::vector<Expected> replies;
};

void PrintTo(const GroupCase &c, std::ostream *os) {
  *os << c.name;
}

class GroupReadTest : public ::testing::TestWithParam<GroupCase> {};

// Every device holds id * 0x11 at 0x30 and id * 0x11 + 1 at 0x31.
TEST_P(GroupReadTest, RepliesInListOrder) {
  const auto &c = GetParam();
  std::vector<Device> chain{Device(1), Device(2), Device(3)};
  for (auto &d : chain)
    d.poke(0x30, {static_cast<uint8_t>(d.id() * 0x11), static_cast<uint8_t>(d.id() * 0x11 + 1)});
  // Runs after the registers are filled, so a case could also overwrite them, and before the frame
  // is answered.
  if (c.setup)
    c.setup(chain);
  // Both sides are joined into one run of bytes, so a wrong order, a missing reply or an extra one
  // all show up in a single comparison. Delays of the pieces are not looked at here.
  Bytes got, want;
  for (const auto &reply : zqsim::respond(chain, c.frame, {}))
    for (const auto &piece : reply.pieces)
      got = got + piece.bytes;
  for (const auto &e : c.replies)
    want = want + packet(e.id, e.error, e.params);
  EXPECT_EQ(got, want);
}

// Adding 1 modulo 256 always gives a different byte, so the checksum is sure to be wrong whatever
// the frame holds.
Bytes broken_checksum(Bytes frame) {
  frame.back() = static_cast<uint8_t>(frame.back() + 1);
  return frame;
}

// SYNC_READ carries an address, a count and then the IDs; BULK_READ carries a 0 and then triples
// of count, ID and address. In BulkEachItsOwnPlace, 1, 2, 0x31 asks device 2 for one byte at 0x31,
// which is 0x22 + 1 = 0x23. A count of 2 from 0xFF runs past the last register and gets 0x08 from
// each listed device. A bulk request with a partial triple is dropped whole: device 1 stays silent
// although its own triple is complete.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupReadTest,
    ::testing::Values(
        GroupCase{"SyncInListOrder",
                  packet(kBroadcast, kSyncRead, {0x30, 2, 3, 1}),
                  nullptr,
                  {{3, 0, {0x33, 0x34}}, {1, 0, {0x11, 0x12}}}},
        GroupCase{"SyncAbsentIdSkipped",
                  packet(kBroadcast, kSyncRead, {0x30, 1, 1, 7, 3}),
                  nullptr,
                  {{1, 0, {0x11}}, {3, 0, {0x33}}}},
        GroupCase{"SyncWithoutGroupReadSilent",
                  packet(kBroadcast, kSyncRead, {0x30, 1, 1, 2, 3}),
                  [](std::vector<Device> &ch) { ch[1].group_read = false; },
                  {{1, 0, {0x11}}, {3, 0, {0x33}}}},
        GroupCase{"SyncRangeErrorLikeARead",
                  packet(kBroadcast, kSyncRead, {0xFF, 2, 2, 1}),
                  nullptr,
                  {{2, 0x08, {}}, {1, 0x08, {}}}},
        GroupCase{"SyncFaultAndForcedErrorPerReply",
                  packet(kBroadcast, kSyncRead, {0x30, 1, 1, 2, 3}),
                  [](std::vector<Device> &ch) {
                    // The silent device must not hold up the ones listed after it.
                    ch[0].fault = *zqsim::make_fault("silent", 0, {});
                    // The forced bits go into the error byte, but the data read still follows.
                    ch[2].forced_error = 0x20;
                  },
                  {{2, 0, {0x22}}, {3, 0x20, {0x33}}}},
        GroupCase{"SyncNoIdsNoReply", packet(kBroadcast, kSyncRead, {0x30, 1}), nullptr, {}},
        GroupCase{
            "SyncToOneIdIsUnknown", packet(1, kSyncRead, {0x30, 1, 1}), nullptr, {{1, 0x40, {}}}},
        GroupCase{"SyncBadChecksumNoReply",
                  broken_checksum(packet(kBroadcast, kSyncRead, {0x30, 1, 1})),
                  nullptr,
                  {}},
        GroupCase{"BulkEachItsOwnPlace",
                  packet(kBroadcast, kBulkRead, {0x00, 1, 2, 0x31, 2, 1, 0x30, 3, 3, 0x03}),
                  nullptr,
                  {{2, 0, {0x23}}, {1, 0, {0x11, 0x12}}, {3, 0, {0x03, 0x01, 0x0A}}}},
        GroupCase{"BulkAbsentAndSilentSkipped",
                  packet(kBroadcast, kBulkRead, {0x00, 1, 9, 0x30, 1, 2, 0x30, 1, 3, 0x30}),
                  [](std::vector<Device> &ch) { ch[1].group_read = false; },
                  {{3, 0, {0x33}}}},
        GroupCase{"BulkFirstByteNotZeroNoReply",
                  packet(kBroadcast, kBulkRead, {0x01, 1, 1, 0x30}),
                  nullptr,
                  {}},
        GroupCase{"BulkPartialTripleNoReply",
                  packet(kBroadcast, kBulkRead, {0x00, 1, 1, 0x30, 1, 2}),
                  nullptr,
                  {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
