// SPDX-License-Identifier: MIT
// The pure packet functions: building, checksums, header judgement and the
// reply-time arithmetic.
#include "packet.h"
#include "packet_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace pk = zq::packet;
using zqtest::Bytes;

// Holds the packet functions to values worked out by hand, with no port or simulator. Built
// instructions are compared by size and content, and replies are judged in two steps, first the
// five header bytes and then the checksum of the whole packet. The timing functions take the clock
// reading and its frequency as arguments, so their results can be checked to the tick without
// waiting.
TEST(PacketTest, BuildsPingWithChecksum) {
  std::array<std::uint8_t, pk::kMaxInstructionSize> out{};
  ASSERT_EQ(pk::build_instruction(out.data(), 1, 0x01, nullptr, 0), 6u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB}));
}

TEST(PacketTest, ChecksumWrapsModulo256) {
  // 0xFD + 0x05 + 0x03 + 3 x 0xFF = 0x402: low byte 0x02, complemented 0xFD
  const std::uint8_t params[] = {0xFF, 0xFF, 0xFF};
  // build_instruction is not told the capacity of its output, so the caller must provide room for
  // the packet; kMaxInstructionSize fits the largest.
  std::array<std::uint8_t, pk::kMaxInstructionSize> out{};
  ASSERT_EQ(pk::build_instruction(out.data(), 0xFD, 0x03, params, 3), 9u);
  EXPECT_EQ(out[3], 0x05);
  EXPECT_EQ(out[8], 0xFD);
}

TEST(PacketTest, LargestInstructionIs149Bytes) {
  std::array<std::uint8_t, pk::kMaxParams> params{};
  std::array<std::uint8_t, pk::kMaxInstructionSize> out{};
  // 143 parameters plus preamble, ID, length, code and checksum make 149 bytes. The length byte,
  // 143 + 2 = 145, still fits in 8 bits.
  ASSERT_EQ(pk::build_instruction(out.data(), 1, 0x83, params.data(), pk::kMaxParams), 149u);
  EXPECT_EQ(out[3], 145);
}

TEST(PacketTest, HeaderJudgement) {
  struct Case {
    std::array<std::uint8_t, 5> header;
    std::uint32_t buffer;
    bool accepted;
  };
  // A packet takes LEN + 4 bytes: LEN 6 fills a buffer of 10 and LEN 7 needs 11. 0xF6 gives
  // exactly 250, while 0xFF gives 259, which would wrap to 3 and pass if added in 8 bits.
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
    // The casts to int make the message show numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(pk::header_acceptable(c.header.data(), c.buffer), c.accepted)
        << "LEN " << int(c.header[3]) << " ID " << int(c.header[2]);
  }
}

TEST(PacketTest, ReplyChecksum) {
  const std::uint8_t good[] = {0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFC};
  const std::uint8_t bad[] = {0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFD};
  // With LEN 1 the checksum directly follows the length: 01 + 01 = 02, complemented FD. The
  // function gets only a pointer and finds the end from LEN, so the array must hold LEN + 4 bytes.
  const std::uint8_t len1[] = {0xFF, 0xFF, 0x01, 0x01, 0xFD};
  EXPECT_TRUE(pk::reply_checksum_ok(good));
  EXPECT_FALSE(pk::reply_checksum_ok(bad));
  EXPECT_TRUE(pk::reply_checksum_ok(len1));
}

// The expected value is offset + bytes x 10 bits x 1000 / baud, with the fraction dropped and the
// low 32 bits kept. For 16 bytes at 57600 baud that is 20 + 160000 / 57600 = 22.77, so 22.
TEST(PacketTest, ReplyTimeoutArithmetic) {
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
      {0, 10000, 16, 16},  // a whole quotient stays whole
      {0, 4000000, 16, 0}, // 0.04
      {7, 0xFFFFFFFFu, 300, 7},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(pk::reply_timeout_ms(c.offset, c.baud, c.bytes), c.expected)
        << c.offset << " + " << c.bytes << " bytes at " << c.baud;
  }
}

TEST(PacketTest, ReadDeadlinesAddTheSlackAndStayBounded) {
  constexpr pk::Ticks kNs = 1000000000; // a nanosecond clock
  constexpr pk::Ticks kMs = 1000000;
  // The longest wait allowed, 2^31 - 1 ms, in ticks. As a constexpr it also requires ms_to_ticks
  // to work at compile time, where a signed overflow would not build.
  constexpr pk::Ticks kCap = pk::ms_to_ticks(0x7FFFFFFF, kNs);
  struct Case {
    const char *what;
    pk::Ticks got, expected;
  };
  // A body deadline counts from the current tick: the time left, or 0 if none, plus 1 ms. At 29.6
  // ms with a deadline of 30 ms that is 29.6 + 0.4 + 1 = 31 ms; at 90 ms it is 91 ms. At 10 MHz a
  // millisecond is 10000 ticks, so 20 + 1 ms give 210000.
  const Case cases[] = {
      {"header: budget + 1 ms", pk::header_read_deadline(5, 20, kNs), 5 + 21 * kMs},
      {"header: budget 0", pk::header_read_deadline(5, 0, kNs), 5 + kMs},
      {"header: 2^31 - 2 + 1 reaches the cap", pk::header_read_deadline(0, 0x7FFFFFFE, kNs), kCap},
      {"header: 2^32 - 1 is capped", pk::header_read_deadline(0, 0xFFFFFFFFu, kNs), kCap},
      {"body: what is left + 1 ms", pk::body_read_deadline(10 * kMs, 30 * kMs, kNs), 31 * kMs},
      {"body: deadline reached", pk::body_read_deadline(30 * kMs, 30 * kMs, kNs), 31 * kMs},
      {"body: deadline passed long ago: 1 ms", pk::body_read_deadline(90 * kMs, 30 * kMs, kNs),
       91 * kMs},
      {"body: 0.4 ms past: still 1 ms", pk::body_read_deadline(30 * kMs + 400000, 30 * kMs, kNs),
       31 * kMs + 400000},
      {"body: 0.4 ms left: 1.4 ms", pk::body_read_deadline(30 * kMs - 400000, 30 * kMs, kNs),
       31 * kMs},
      {"body: capped", pk::body_read_deadline(0, 5000000000LL * kMs, kNs), kCap},
      {"10 MHz clock", pk::header_read_deadline(0, 20, 10000000), 210000},
      {"ms to ticks: exact where ms x frequency exceeds 64 bits",
       pk::ms_to_ticks(0xFFFFFFFFu, 4294967296LL), 18446744069414584LL}, // floor(x / 1000)
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.got, c.expected) << c.what;
  }
}
