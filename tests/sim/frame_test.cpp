// SPDX-License-Identifier: MIT
// The simulator's frame parser, checksum, packet building and hex text,
// without a pty.
#include "frame.h"
#include "packet_bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using zqsim::Bytes;

using zqtest::packet;

using zqtest::operator+;

TEST(FrameTest, PacketAndChecksum) {
  // 01 + 04 + 00 + 34 + 12 = 4B, inverted B4.
  EXPECT_EQ(zqsim::make_packet(1, 0, {0x34, 0x12}),
            (Bytes{0xFF, 0xFF, 0x01, 0x04, 0x00, 0x34, 0x12, 0xB4}));
  // Only the low byte of a long sum counts.
  const Bytes ff(100, 0xFF);
  // 100 * 0xFF is 0x639C; the low byte 9C inverted is 63.
  EXPECT_EQ(zqsim::checksum(ff.data(), ff.size()), static_cast<uint8_t>(~(100 * 0xFF)));
  // Six bytes surround the parameters: two of preamble, ID, length, code and checksum. The length
  // byte counts the parameters plus 2, hence 102 in a packet of 106.
  const Bytes long_packet = zqsim::make_packet(7, 2, ff);
  EXPECT_EQ(long_packet.size(), 106u);
  EXPECT_EQ(long_packet[3], 102);
  EXPECT_EQ(long_packet.back(), static_cast<uint8_t>(~(7 + 102 + 2 + 100 * 0xFF)));
}

// White space may stand between whole bytes but not inside one, so "F F" is refused while "FF ff"
// passes. A 0x prefix is refused too.
TEST(FrameTest, HexText) {
  struct Case {
    const char *text;
    // The optional keeps two results apart: empty text is valid and gives no bytes, bad text gives
    // nullopt.
    std::optional<Bytes> bytes; // nothing: not hex
  };
  const Case cases[] = {
      {"FF ff 01", Bytes{0xFF, 0xFF, 0x01}},
      {"FFFF01  0a\t", Bytes{0xFF, 0xFF, 0x01, 0x0A}},
      {"", Bytes{}},
      {"F", std::nullopt},
      {"F F", std::nullopt},
      {"FFF", std::nullopt},
      {"0G", std::nullopt},
      {"0x01", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zqsim::from_hex(c.text), c.bytes) << '"' << c.text << '"';
  }
  const Bytes all = {0x00, 0x5A, 0xA5, 0xFF};
  EXPECT_EQ(zqsim::to_hex(all), "005AA5FF");
  EXPECT_EQ(zqsim::to_hex(all, " "), "00 5A A5 FF");
  EXPECT_EQ(zqsim::from_hex(zqsim::to_hex(all, " ")), all);
}

// A wrong checksum does not stop decoding; it is reported in checksum_ok, so the caller can still
// answer with an error.
TEST(FrameTest, DecodeJudgesTheChecksum) {
  const zqsim::Packet good = zqsim::decode(packet(3, 0x02, {0x24, 2}));
  EXPECT_EQ(good.id, 3);
  EXPECT_EQ(good.code, 0x02);
  EXPECT_EQ(good.params, (Bytes{0x24, 2}));
  EXPECT_TRUE(good.checksum_ok);
  Bytes bad = packet(3, 0x02, {0x24, 2});
  // Flipping one bit is sure to make the checksum differ from the right one.
  bad.back() ^= 1;
  EXPECT_FALSE(zqsim::decode(bad).checksum_ok);
}

struct ParseCase {
  const char *name;
  Bytes input;
  std::vector<Bytes> frames; // completed, in order
  // Only bytes that may still become a frame are held; garbage ahead of a preamble has been
  // dropped.
  Bytes pending;             // held at the end
};

void PrintTo(const ParseCase &c, std::ostream *os) {
  *os << c.name;
}

class FrameParserTest : public ::testing::TestWithParam<ParseCase> {};

// Bytes go in one at a time, as they would from a line, and push() returns a frame on the byte
// that completes it. Checking pending() as well shows that nothing is left over after the last
// frame.
TEST_P(FrameParserTest, CutsTheStream) {
  const auto &c = GetParam();
  zqsim::FrameParser parser;
  std::vector<Bytes> frames;
  for (uint8_t b : c.input)
    if (auto f = parser.push(b))
      frames.push_back(*f);
  EXPECT_EQ(frames, c.frames);
  EXPECT_EQ(parser.pending(), c.pending);
}

const Bytes kPing1 = packet(1, 0x01);
// 143 parameters plus 2 give 145, the largest length the parser takes; the table also tries 146,
// which is refused.
const Bytes kLongest = packet(1, 0x03, Bytes(143, 0x5A)); // LEN 145

// A length below 2 or above 145 cannot start a frame, so the parser gives up that preamble and
// still finds the ping right behind it. With extra FF bytes in front, the preamble slides on to
// the last two. A bad checksum is not the parser's concern: 01 02 01 needs FB, yet the frame
// ending in 00 is passed on whole.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameParserTest,
    ::testing::Values(
        ParseCase{"OnePacket", kPing1, {kPing1}, {}},
        ParseCase{
            "BackToBack", kPing1 + packet(2, 0x02, {0, 3}), {kPing1, packet(2, 0x02, {0, 3})}, {}},
        ParseCase{"GarbageBefore", Bytes{0x00, 0x13, 0xFF, 0x07} + kPing1, {kPing1}, {}},
        ParseCase{"LongerPreambleSlides", Bytes{0xFF, 0xFF} + kPing1, {kPing1}, {}},
        ParseCase{"BadChecksumIsStillAFrame",
                  Bytes{0xFF, 0xFF, 0x01, 0x02, 0x01, 0x00},
                  {Bytes{0xFF, 0xFF, 0x01, 0x02, 0x01, 0x00}},
                  {}},
        ParseCase{"LengthBelowTwoResyncs", Bytes{0xFF, 0xFF, 0x01, 0x01} + kPing1, {kPing1}, {}},
        ParseCase{"LengthAboveLargestResyncs", Bytes{0xFF, 0xFF, 0x01, 146} + kPing1, {kPing1}, {}},
        ParseCase{"LargestLengthTaken", kLongest, {kLongest}, {}},
        ParseCase{"PartialIsHeld",
                  Bytes{0x00, 0xFF, 0xFF, 0x01, 0x04, 0x02},
                  {},
                  {0xFF, 0xFF, 0x01, 0x04, 0x02}},
        ParseCase{
            "FrameThenPartial", kPing1 + Bytes{0xFF, 0xFF, 0x02}, {kPing1}, {0xFF, 0xFF, 0x02}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
