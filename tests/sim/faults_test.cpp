// SPDX-License-Identifier: MIT
// How the simulator shapes a reply under each fault, and a scripted reply,
// without a pty.
#include "faults.h"
#include "packet_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using zqsim::Bytes;
using Pieces = std::vector<std::pair<Bytes, long>>; // bytes, ms late

using zqtest::packet;

// Turns pieces into plain pairs, which compare with == and which GoogleTest can print, so a
// mismatch shows the bytes and the delays.
Pieces plain(const std::vector<zqsim::Piece> &pieces) {
  Pieces out;
  for (const auto &p : pieces)
    out.emplace_back(p.bytes, static_cast<long>(p.delay.count()));
  return out;
}

// Device 1 answers error byte 0x04 with parameters 51 0A.
constexpr uint8_t kId = 1, kErr = 0x04;
// Has to be defined before kReply, which is built from it when the program starts.
const Bytes kParams{0x51, 0x0A};
// The undisturbed reply that the faults start from: FF FF 01 04 04 51 0A 9B. The length 4 is two
// parameters plus 2, and the checksum inverts 01 + 04 + 04 + 51 + 0A = 64.
const Bytes kReply = packet(kId, kErr, kParams);

struct FaultCase {
  const char *name;
  const char *kind;
  int arg;
  Bytes bytes;
  // No pieces at all means the device stays silent.
  Pieces expected;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name;
}

class ReplyShapingTest : public ::testing::TestWithParam<FaultCase> {};

// The assertion on has_value() has to come first, because the next line dereferences the fault.
TEST_P(ReplyShapingTest, Pieces) {
  const auto &c = GetParam();
  const auto fault = zqsim::make_fault(c.kind, c.arg, c.bytes);
  ASSERT_TRUE(fault.has_value()) << c.kind;
  EXPECT_EQ(plain(zqsim::shape_reply(*fault, kId, kErr, kParams)), c.expected);
}

// The length fault changes the parameters and then builds a well-formed packet around them, so
// length byte and checksum still match. Going up by 2 adds filler bytes equal to their index, 02
// and 03; going down stops at no parameters, so -5 on two bytes gives an empty status. The slow
// body is cut after the error byte: five bytes at once, the rest 30 ms late. The bad checksum is
// the right one plus 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyShapingTest,
    ::testing::Values(
        FaultCase{"None", "none", 0, {}, {{kReply, 0}}}, FaultCase{"Silent", "silent", 0, {}, {}},
        FaultCase{"Delay", "delay", 40, {}, {{kReply, 40}}},
        FaultCase{
            "BadChecksum",
            "badsum",
            0,
            {},
            {{{0xFF, 0xFF, 0x01, 0x04, 0x04, 0x51, 0x0A, static_cast<uint8_t>(kReply.back() + 1)},
              0}}},
        FaultCase{"WrongId", "wrongid", 7, {}, {{packet(7, kErr, kParams), 0}}},
        FaultCase{"LongerWithFiller",
                  "length",
                  2,
                  {},
                  {{packet(kId, kErr, {0x51, 0x0A, 0x02, 0x03}), 0}}},
        FaultCase{"Shorter", "length", -1, {}, {{packet(kId, kErr, {0x51}), 0}}},
        FaultCase{"ShorterThanNothing", "length", -5, {}, {{packet(kId, kErr), 0}}},
        FaultCase{"SlowBody",
                  "slowbody",
                  30,
                  {},
                  {{{0xFF, 0xFF, 0x01, 0x04, 0x04}, 0}, {{0x51, 0x0A, kReply.back()}, 30}}},
        FaultCase{"Garbage", "garbage", 0, {0x12, 0xFF, 0x34}, {{{0x12, 0xFF, 0x34}, 0}}},
        // Checksum over ID, 0, ERR: ~(01 + 00 + 04) = FA.
        FaultCase{"ZeroLength", "len0", 0, {}, {{{0xFF, 0xFF, 0x01, 0x00, 0x04, 0xFA}, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A default Fault behaves as "none". Names are matched with their case, so "Silent" is refused
// although "silent" exists.
TEST(FaultNamesTest, NoFaultRepliesAsNormalAndUnknownNamesAreRefused) {
  EXPECT_EQ(plain(zqsim::shape_reply(zqsim::Fault{}, kId, kErr, kParams)), (Pieces{{kReply, 0}}));
  EXPECT_FALSE(zqsim::make_fault("melt", 0, {}).has_value());
  EXPECT_FALSE(zqsim::make_fault("Silent", 0, {}).has_value());
}

struct ScriptCase {
  const char *name;
  // In order: the bytes, the delay in ms, how many bytes go ahead of the split, and the gap in ms
  // before the rest.
  zqsim::Script script;
  Pieces expected;
};

void PrintTo(const ScriptCase &c, std::ostream *os) {
  *os << c.name;
}

class ScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptTest, Pieces) {
  const auto &c = GetParam();
  EXPECT_EQ(plain(zqsim::script_pieces(c.script)), c.expected);
}

// Both delays count from the same start, so the second piece is due at delay plus gap, 5 + 20 =
// 25. A split of 0 or one past the end leaves a single piece. An empty script still yields one
// piece, with no bytes in it.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptTest,
    ::testing::Values(ScriptCase{"Whole", {{1, 2, 3}, 5, 0, 0}, {{{1, 2, 3}, 5}}},
                      ScriptCase{"Split", {{1, 2, 3}, 5, 1, 20}, {{{1}, 5}, {{2, 3}, 25}}},
                      ScriptCase{"SplitPastTheEnd", {{1, 2, 3}, 0, 9, 20}, {{{1, 2, 3}, 0}}},
                      ScriptCase{"Nothing", {{}, 7, 0, 0}, {{{}, 7}}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
