// The pure packet functions: building, checksums, header judgement and the
// reply-time arithmetic.
#include "packet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace pk = zq::packet;

TEST(Packet, BuildsPingWithChecksum) {
  std::array<std::uint8_t, pk::kMaxInstructionSize> out{};
  ASSERT_EQ(pk::build_instruction(out.data(), 1, 0x01, nullptr, 0), 6u);
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 6)),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB}));
}

TEST(Packet, ChecksumWrapsModulo256) {
  // 0xFD + 0x05 + 0x03 + 0xFF + 0xFF = 0x303 -> low byte 0x03 -> ~ = 0xFC
  const std::uint8_t params[] = {0xFF, 0xFF, 0xFF};
  std::array<std::uint8_t, pk::kMaxInstructionSize> out{};
  ASSERT_EQ(pk::build_instruction(out.data(), 0xFD, 0x03, params, 3), 9u);
  EXPECT_EQ(out[3], 0x05);
  unsigned sum = 0xFD + 0x05 + 0x03 + 0xFF * 3;
  EXPECT_EQ(out[8], static_cast<std::uint8_t>(~sum));
}

TEST(Packet, LargestInstructionIs149Bytes) {
  std::array<std::uint8_t, pk::kMaxParams> params{};
  std::array<std::uint8_t, pk::kMaxInstructionSize> out{};
  ASSERT_EQ(pk::build_instruction(out.data(), 1, 0x83, params.data(), pk::kMaxParams), 149u);
  EXPECT_EQ(out[3], 145);
}

TEST(Packet, HeaderJudgement) {
  struct Case {
    std::array<std::uint8_t, 5> header;
    std::uint32_t buffer;
    bool accepted;
  };
  const Case cases[] = {
      {{0xFF, 0xFF, 0x01, 0x02, 0x00}, 10, true},
      {{0xFF, 0xFF, 0xFD, 0x02, 0x00}, 10, true},  // highest device ID
      {{0xFF, 0xFF, 0xFE, 0x02, 0x00}, 10, false}, // broadcast never answers
      {{0xFF, 0xFF, 0xFF, 0x02, 0x00}, 10, false},
      {{0xFE, 0xFF, 0x01, 0x02, 0x00}, 10, false}, // bad preamble
      {{0xFF, 0x00, 0x01, 0x02, 0x00}, 10, false},
      {{0xFF, 0xFF, 0x01, 0x06, 0x00}, 10, true},  // exactly fills the buffer
      {{0xFF, 0xFF, 0x01, 0x07, 0x00}, 10, false}, // one byte too many
      {{0xFF, 0xFF, 0x01, 0x01, 0xFD}, 5, true},   // LEN 1: checksum in byte 4
      {{0xFF, 0xFF, 0x01, 0x00, 0x00}, 10, false}, // LEN 0 announces less than held
      {{0xFF, 0xFF, 0x01, 0xF6, 0x00}, 250, true},
      {{0xFF, 0xFF, 0x01, 0xFF, 0x00}, 250, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(pk::header_acceptable(c.header.data(), c.buffer), c.accepted)
        << "LEN " << int(c.header[3]) << " ID " << int(c.header[2]);
  }
}

TEST(Packet, ReplyChecksum) {
  const std::uint8_t good[] = {0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFC};
  const std::uint8_t bad[] = {0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFD};
  const std::uint8_t len1[] = {0xFF, 0xFF, 0x01, 0x01, 0xFD};
  EXPECT_TRUE(pk::reply_checksum_ok(good));
  EXPECT_FALSE(pk::reply_checksum_ok(bad));
  EXPECT_TRUE(pk::reply_checksum_ok(len1));
}

TEST(Packet, ReplyTimeoutArithmetic) {
  struct Case {
    std::uint32_t offset, baud, bytes, expected;
  };
  const Case cases[] = {
      {20, 1000000, 16, 20},                   // 20.16 truncated
      {20, 57600, 16, 22},                     // 22.77...
      {20, 1000000, 12, 20},                   // ping: 20.12
      {0, 9600, 12, 12},                       // 12.5
      {20, 9600, 157, 183},                    // read of 143: 20 + 163.54
      {0xFFFFFFFFu, 1000000, 16, 0xFFFFFFFFu}, // offset -1: 4294967295.16
      {0xFFFFFFFFu, 9600, 12, 11},             // wraps past 2^32 to the low 32 bits
      {0, 1, 14, 140000},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(pk::reply_timeout_ms(c.offset, c.baud, c.bytes), c.expected)
        << c.offset << " + " << c.bytes << " bytes at " << c.baud;
  }
}

TEST(Packet, ReadLimitIsNeverZeroNorWraps) {
  EXPECT_EQ(pk::read_limit_ms(21.5), 21u);
  EXPECT_EQ(pk::read_limit_ms(1.5), 1u);
  EXPECT_EQ(pk::read_limit_ms(0.9), 1u);                         // deadline just passed
  EXPECT_EQ(pk::read_limit_ms(-40.0), 1u);                       // deadline long passed
  EXPECT_EQ(pk::read_limit_ms(4294967295.0 + 1.5), 4294967294u); // would wrap to 0
  EXPECT_EQ(pk::read_limit_ms(4294967294.5), 4294967294u);
}
