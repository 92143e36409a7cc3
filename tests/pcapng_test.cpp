// SPDX-License-Identifier: MIT
// The blocks of a capture file, byte for byte: what a reader of pcapng
// (Wireshark, zqtool trace --read) takes them for.
#include "packet_bytes.h"
#include "pcapng.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pn = zq::pcapng;

namespace {

// Compares the blocks written by the pcapng builders with byte arrays laid out by hand, multi-byte
// fields low byte first. Each builder fills the caller's buffer and returns the block's size,
// which this helper uses to copy out just the block as Bytes, so that a mismatch prints in hex.
// The builder can be called inside the argument list, because arguments are evaluated before the
// helper's body reads the buffer.
zqtest::Bytes capture_block(std::uint32_t size, const std::uint8_t *out) {
  return zqtest::Bytes(out, out + size);
}

} // namespace

TEST(PcapngTest, SectionHeaderNamesTheApplication) {
  std::uint8_t out[pn::kMaxSectionHeaderSize];
  // 44 bytes: 24 up to the options, 4 + 5 + 3 for the padded name, 4 for the end of options and 4
  // for the repeated length. The option's own length stays 5, as padding is not counted.
  const zqtest::Bytes expected = {
      0x0A, 0x0D, 0x0D, 0x0A, 44,   0,    0,    0,    // type, total length
      0x4D, 0x3C, 0x2B, 0x1A, 1,    0,    0,    0,    // byte-order magic, version 1.0
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // section length unknown
      4,    0,    5,    0,    'z',  'q',  'l',  'i',  // shb_userappl, 5 bytes
      'b',  0,    0,    0,                            // padded to 4
      0,    0,    0,    0,    44,   0,    0,    0};   // end of options, total length
  EXPECT_EQ(capture_block(pn::section_header(out, "zqlib"), out), expected);
}

TEST(PcapngTest, InterfaceHasTheUserLinkTypeTheNameAndMicroseconds) {
  std::uint8_t out[pn::kMaxInterfaceSize];
  // 40 bytes: 16 before the options, 8 for each of the two options, 4 for their end and 4 for the
  // repeated length.
  const zqtest::Bytes expected = {
      1,   0, 0, 0, 40,  0,   0,   0,   // type, total length
      147, 0, 0, 0, 0,   0,   0,   0,   // LINKTYPE_USER0, reserved, snap length 0
      2,   0, 4, 0, 't', 't', 'y', '1', // if_name, exactly 4 bytes: no padding
      9,   0, 1, 0, 6,   0,   0,   0,   // if_tsresol 10^-6, padded
      0,   0, 0, 0, 40,  0,   0,   0};
  EXPECT_EQ(capture_block(pn::interface_description(out, "tty1"), out), expected);
}

TEST(PcapngTest, LongNamesAreCutAndBlocksStayWithinTheirBound) {
  std::string name(1000, 'x');
  // The 16 spare bytes keep a small overrun inside the array, where the size check below can
  // report it.
  std::uint8_t out[pn::kMaxInterfaceSize + 16];
  const std::uint32_t n = pn::interface_description(out, name.c_str());
  EXPECT_LE(n, pn::kMaxInterfaceSize);
  EXPECT_EQ(n % 4, 0u);
  // The options start at offset 16 with a two-byte code, so the low byte of the name's length is
  // at 18.
  EXPECT_EQ(out[18], pn::kMaxNameBytes & 0xFF); // if_name's length
  std::uint8_t shb[pn::kMaxSectionHeaderSize + 16];
  EXPECT_LE(pn::section_header(shb, name.c_str()), pn::kMaxSectionHeaderSize);
}

TEST(PcapngTest, PacketCarriesTimeBytesAndDirection) {
  struct Case {
    pn::Direction dir;
    zqtest::Bytes data;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {pn::Direction::kOut, {0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB}, 2},
      {pn::Direction::kIn, {0xFF, 0xFF, 0x01, 0x02}, 1}, // no padding
      {pn::Direction::kUnknown, {0xAA}, 0},
  };
  for (const Case &c : cases) {
    // Using the size as an array bound requires enhanced_packet_size to be a constant expression.
    std::uint8_t out[pn::enhanced_packet_size(pn::kMaxChunk)];
    // The two 32-bit halves differ (1 and 0x23456789), so writing them in the wrong order would
    // show.
    const std::uint64_t us = 0x0000000123456789ull;
    const std::uint32_t n = pn::enhanced_packet(out, 3, us, c.dir, c.data.data(),
                                                static_cast<std::uint32_t>(c.data.size()));
    const auto size = static_cast<std::uint32_t>(c.data.size());
    // Rounds up to a multiple of 4: 6 becomes 8, 4 stays 4 and 1 becomes 4.
    const std::uint32_t padded = (size + 3) / 4 * 4;
    ASSERT_EQ(n, pn::enhanced_packet_size(size));
    // The size appears twice, as captured and as original length. Single bytes are enough for n,
    // which is at most 28 + 8 + 16 = 52 here.
    zqtest::Bytes expected = {6,
                              0,
                              0,
                              0,
                              static_cast<std::uint8_t>(n),
                              0,
                              0,
                              0, // type, length
                              3,
                              0,
                              0,
                              0, // interface
                              0x01,
                              0,
                              0,
                              0,
                              0x89,
                              0x67,
                              0x45,
                              0x23, // time, high then low
                              static_cast<std::uint8_t>(size),
                              0,
                              0,
                              0,
                              static_cast<std::uint8_t>(size),
                              0,
                              0,
                              0};
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    // Adds the zero padding after the data; with 4 data bytes the length is already 32 and nothing
    // changes.
    expected.resize(28 + padded, 0);
    const zqtest::Bytes tail = {2, 0, 4, 0, c.flags,
                                0, 0, 0, // epb_flags: the direction
                                0, 0, 0, 0, static_cast<std::uint8_t>(n),
                                0, 0, 0};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(capture_block(n, out), expected) << "direction " << static_cast<int>(c.flags);
  }
}

TEST(PcapngTest, TicksBecomeMicrosecondsWithoutOverflow) {
  EXPECT_EQ(pn::ticks_to_us(1500000000, 1000000000), 1500000u); // ns clock
  // The exact value is 3000000.1, and the fraction is dropped.
  EXPECT_EQ(pn::ticks_to_us(30000001, 10000000), 3000000u);     // 100-ns clock
  // Eleven days of a nanosecond clock would overflow ticks * 10^6.
  EXPECT_EQ(pn::ticks_to_us(1000000000000000ll, 1000000000), 1000000000000u);
  // The result is unsigned, so a negative tick count must give 0 and not wrap to a huge time.
  EXPECT_EQ(pn::ticks_to_us(-5, 1000), 0u);
}
