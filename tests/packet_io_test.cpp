// SPDX-License-Identifier: MIT
// Raw packets: what ZQ_TxPacket puts on the wire, and how ZQ_RxPacket judges
// what comes back, within its deadline.
#include "fixture.h"

#include <random>
#include <thread>

namespace zqtest {
namespace {

// Exercises ZQ_TxPacket and ZQ_RxPacket against a simulated bus. SetUp opens a port for each test;
// exchange() then queues a reply, sends a ping and receives, leaving the outcome in buffer_,
// received_ and status_. Most checks look at the return value, the status word and the received
// length together, because a failed reception can still report bytes and error bits.
constexpr std::uint32_t kNoLength = 77; // marks an untouched length

class PacketIoTest : public BusTest {
protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a null
  // port_.
  void SetUp() override {
    BusTest::SetUp();
    port_ = open();
    ASSERT_NE(port_, nullptr);
  }

  // Sends a ping to ID 1, answered with exactly `reply` (scripted), and
  // receives into a buffer of `size` bytes with budget `timeout`.
  ZQ_BOOL exchange(const Bytes &reply, std::uint32_t size = 10,
                   std::uint32_t timeout = kTestOffset) {
    // The reply is queued before the ping goes out, so it is ready when the ping is answered.
    sim().script_reply(kBus, reply);
    EXPECT_EQ(ZQ_TxPacket(port_, 1, INST_PING, nullptr, 0, &status_), 1);
    buffer_.assign(size, 0);
    // 77 is larger than any buffer used with exchange() (at most 16 bytes), so it cannot be
    // mistaken for a real count.
    received_ = kNoLength;
    return ZQ_RxPacket(port_, buffer_.data(), size, &received_, timeout, &status_);
  }

  ComPort *port_ = nullptr;
  Bytes buffer_;
  std::uint32_t received_ = kNoLength;
  std::uint16_t status_ = 0;
};

TEST_F(PacketIoTest, TxPutsExactBytesOnWire) {
  const Bytes params{0x24, 0x02};
  EXPECT_EQ(ZQ_TxPacket(port_, 1, INST_PING, nullptr, 0, &status_), 1);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(wire(6), hex("FF FF 01 02 01 FB"));
  EXPECT_EQ(ZQ_TxPacket(port_, 1, INST_READ, params.data(), 2, nullptr), 1);
  // Length 4 is two parameters plus 2. The sum 01+04+02+24+02 is 0x2D, whose complement is D2. The
  // null status pointer in this call must be accepted.
  EXPECT_EQ(wire(8), hex("FF FF 01 04 02 24 02 D2"));
  // Broadcast is allowed; the instruction code is sent as given.
  EXPECT_EQ(ZQ_TxPacket(port_, BROADCAST_ID, 0x55, nullptr, 0, &status_), 1);
  EXPECT_EQ(wire(6), packet(0xFE, 0x55));
}

TEST_F(PacketIoTest, TxOfLargestPacket) {
  Bytes params(MAX_PARAMS);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // 7 is odd, so the 143 values are all different modulo 256, and a lost, repeated or swapped
    // parameter shows in the comparison.
    params[i] = static_cast<std::uint8_t>(i * 7);
  }
  EXPECT_EQ(ZQ_TxPacket(port_, 3, INST_SYNC_WRITE, params.data(), MAX_PARAMS, &status_), 1);
  const Bytes sent = wire(149);
  // Stops here on a short capture, since the next line indexes sent[3]. 143 parameters plus 6
  // framing bytes make 149, and the length byte is 143 + 2 = 145.
  ASSERT_EQ(sent.size(), 149u);
  EXPECT_EQ(sent[3], 145);
  EXPECT_EQ(sent, packet(3, INST_SYNC_WRITE, params));
}

TEST_F(PacketIoTest, TxArgumentChecks) {
  // The array really holds 144 bytes, so in that case the count is the only thing wrong.
  const Bytes params(MAX_PARAMS + 1);
  struct Case {
    const char *what;
    ComPort *port;
    std::uint8_t id;
    const std::uint8_t *params;
    std::uint32_t n;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"null port", nullptr, 1, nullptr, 0, STATUS_NOT_READY},
      {"id 0xFF", port_, 0xFF, nullptr, 0, STATUS_BAD_ID},
      {"144 parameters", port_, 1, params.data(), MAX_PARAMS + 1, STATUS_LENGTH},
      {"null parameters", port_, 1, nullptr, 3, STATUS_INVALID},
  };
  for (const Case &c : cases) {
    // A start value that no case expects proves that the call wrote the status itself.
    std::uint16_t status = 0xABCD;
    EXPECT_EQ(ZQ_TxPacket(c.port, c.id, INST_WRITE, c.params, c.n, &status), 0) << c.what;
    EXPECT_EQ(status, c.expected) << c.what;
    EXPECT_EQ(ZQ_TxPacket(c.port, c.id, INST_WRITE, c.params, c.n, nullptr), 0) << c.what;
  }
  // Checked once after all eight calls, so a byte sent by any of them fails the test.
  EXPECT_TRUE(sim().host_bytes(kBus, 0, 20).empty()) << "nothing may be sent";
}

TEST_F(PacketIoTest, RxSoundReply) {
  const Bytes reply = packet(1, 0x01, {0xAA, 0xBB}); // error byte 0x01
  // Error bit 0 lies outside RX_ERROR_MASK: the reply is accepted, yet the bit still reaches the
  // caller through status_.
  EXPECT_EQ(exchange(reply), 1);
  EXPECT_EQ(received_, 8u);
  EXPECT_EQ(status_, 0x0001);
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 8), reply);
}

TEST_F(PacketIoTest, RxFromSimulatedDevice) {
  sim().add_device(kBus, 1);
  EXPECT_EQ(ZQ_TxPacket(port_, 1, INST_PING, nullptr, 0, nullptr), 1);
  std::uint8_t buffer[10] = {};
  std::uint32_t received = 0;
  EXPECT_EQ(ZQ_RxPacket(port_, buffer, sizeof buffer, &received, kTestOffset, &status_), 1);
  EXPECT_EQ(received, 6u);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(Bytes(buffer, buffer + 6), hex("FF FF 01 02 00 FC"));
}

// The table also holds accepted replies, to mark both sides of each limit. A received count of 5
// means the reception ended with the header, 6 that the whole packet was read.
TEST_F(PacketIoTest, RxRejects) {
  struct Case {
    const char *what;
    Bytes reply;
    std::uint32_t size;
    ZQ_BOOL result;
    std::uint16_t status;
    std::uint32_t received;
  };
  Bytes bad_checksum = packet(1, 0x04);
  // Turns the correct checksum F8 into A2. The expected status keeps the device's error byte 0x04
  // beside STATUS_CHECKSUM.
  bad_checksum.back() ^= 0x5A;
  // Five parameters give LEN 7, an 11-byte packet for a buffer of 10. With LEN 1, byte 4 is both
  // checksum and error byte: A0 has no masked bit and passes, while FD has bits 4 and 6 set and
  // fails although the checksum matches. The short reply announces 8 bytes but delivers 5.
  const Case cases[] = {
      {"wrong checksum", bad_checksum, 10, 0, STATUS_CHECKSUM | 0x04, 6},
      {"error bit 4", packet(1, 0x10), 10, 0, 0x0010, 6},
      {"error bit 6", packet(1, 0x40), 10, 0, 0x0040, 6},
      {"error bits outside the mask", packet(1, 0xA5), 10, 1, 0x00A5, 6},
      {"reply from 0xFE", packet(0xFE, 0x01), 10, 0, STATUS_INVALID, 5},
      {"reply from 0xFF", packet(0xFF, 0x01), 10, 0, STATUS_INVALID, 5},
      {"bad preamble", hex("FF 00 01 02 00 FC"), 10, 0, STATUS_INVALID, 5},
      {"LEN too large for buffer", packet(1, 0x00, Bytes(5)), 10, 0, STATUS_INVALID, 5},
      {"LEN 0", hex("FF FF 01 00 00 FE"), 10, 0, STATUS_INVALID, 5},
      {"LEN 1, checksum clear of the mask", hex("FF FF 5E 01 A0"), 10, 1, 0x00A0, 5},
      {"LEN 1, checksum in the mask", hex("FF FF 01 01 FD"), 10, 0, 0x00FD, 5},
      {"short reply", hex("FF FF 01 04 00"), 10, 0, STATUS_TIMEOUT, 5},
      {"only three bytes", hex("FF FF 01"), 10, 0, STATUS_TIMEOUT, 3},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(exchange(c.reply, c.size), c.result) << c.what;
    EXPECT_EQ(status_, c.status) << c.what;
    EXPECT_EQ(received_, c.received) << c.what;
  }
}

TEST_F(PacketIoTest, RxTimesOutWithinBudget) {
  // Nothing answers: the header read ends after the budget plus 1 ms.
  std::uint8_t buffer[10];
  std::uint32_t received = kNoLength;
  const double ms = elapsed_ms(
      [&] { EXPECT_EQ(ZQ_RxPacket(port_, buffer, sizeof buffer, &received, 20, &status_), 0); });
  EXPECT_EQ(status_, STATUS_TIMEOUT);
  EXPECT_EQ(received, 0u);
  // The lower bound proves that the call really waited; the upper one is loose to allow for
  // scheduling delays.
  EXPECT_GE(ms, 20.0);
  EXPECT_LT(ms, 200.0);
  // A zero budget fails even if the header completes within the slack.
  EXPECT_EQ(exchange(packet(1, 0x00), 10, 0), 0);
  EXPECT_EQ(status_ & STATUS_TIMEOUT, STATUS_TIMEOUT);
}

TEST_F(PacketIoTest, RxLateHeaderFails) {
  // The delay of 60 lies well beyond the 20 ms budget and its 1 ms slack. The null length pointer
  // below must be accepted too.
  sim().script_reply(kBus, packet(1, 0x00), 60);
  ASSERT_EQ(ZQ_TxPacket(port_, 1, INST_PING, nullptr, 0, nullptr), 1);
  std::uint8_t buffer[10];
  EXPECT_EQ(ZQ_RxPacket(port_, buffer, sizeof buffer, nullptr, 20, &status_), 0);
  EXPECT_EQ(status_, STATUS_TIMEOUT);
}

TEST_F(PacketIoTest, RxArgumentChecksLeaveLengthAlone) {
  std::uint8_t buffer[10];
  struct Case {
    const char *what;
    ComPort *port;
    std::uint8_t *buffer;
    std::uint32_t size;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"null port", nullptr, buffer, 10, STATUS_NOT_READY},
      {"null buffer", port_, nullptr, 10, STATUS_PORT},
      {"buffer of 4", port_, buffer, 4, STATUS_INVALID},
  };
  for (const Case &c : cases) {
    // Unlike a timeout, which reports 0 bytes, a refused argument must leave this value in place.
    // A buffer of 4 is refused because the header alone takes 5 bytes.
    std::uint32_t received = kNoLength;
    std::uint16_t status = 0xABCD;
    EXPECT_EQ(ZQ_RxPacket(c.port, c.buffer, c.size, &received, 20, &status), 0) << c.what;
    EXPECT_EQ(status, c.expected) << c.what;
    EXPECT_EQ(received, kNoLength) << c.what;
  }
}

TEST_F(PacketIoTest, InputBeforeTransmissionIsDropped) {
  // The first six bytes are a sound packet from ID 9, so reception would succeed with it if it
  // were still queued. Only the ID check below tells the two replies apart.
  sim().send_raw(kBus, hex("FF FF 09 02 00 F4 12 34"));
  // Gives the stale bytes time to arrive, so that they are pending before the ping is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(exchange(packet(1, 0x00)), 1);
  EXPECT_EQ(buffer_[2], 1) << "the stale reply of ID 9 must be gone";
}

TEST_F(PacketIoTest, RxJudgesArbitraryRepliesSafely) {
  // Random byte strings, biased towards plausible headers: whatever comes,
  // the reception stays inside its buffer, reports what it read, and
  // accepts only a complete packet with a matching checksum.
  std::mt19937 random(20261215);
  auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  for (int round = 0; round < 45; ++round) {
    Bytes reply;
    const int kind = round % 3;
    if (kind == 0) {
      // One round in three is a well-formed packet of 6 to 11 bytes from ID 0 to 0xFD. The others
      // have a good preamble but a random LEN of 0 to 11 and 5 to 18 bytes in all, so LEN and the
      // real length often disagree.
      reply = packet(byte() % 0xFE, byte(), Bytes(random() % 6, 0x5A));
    } else {
      reply = {0xFF, 0xFF, byte(), static_cast<std::uint8_t>(random() % 12), byte()};
      for (std::uint32_t extra = random() % 14; extra > 0; --extra) {
        reply.push_back(byte());
      }
    }
    // 5 to 16 bytes: never below the header size, but often too small for the packet.
    const std::uint32_t size = 5 + random() % 12;
    const ZQ_BOOL ok = exchange(reply, size);
    // These two must be fatal, because the comparison below builds ranges from received_ and would
    // run past the end of buffer_ or reply.
    ASSERT_LE(received_, size) << hex(reply.data(), reply.size());
    ASSERT_LE(received_, reply.size()) << hex(reply.data(), reply.size());
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + received_),
              Bytes(reply.begin(), reply.begin() + received_));
    if (ok == 1) {
      EXPECT_EQ(received_, reply[3] + 4u) << hex(reply.data(), reply.size());
      EXPECT_EQ(reply[4] & RX_ERROR_MASK, 0);
      // The sum covers everything from the ID up to the checksum: a 6-byte packet has 6 - 3 = 3
      // such bytes, starting at index 2.
      EXPECT_EQ(zqsim::checksum(reply.data() + 2, received_ - 3), reply[received_ - 1])
          << hex(reply.data(), reply.size());
    }
  }
}

TEST_F(PacketIoTest, HugeBudgetStillEnds) {
  // A budget of 2^32 - 1 ms must not wrap to a read without limit; a reply
  // that is there ends the wait at once.
  const double ms = elapsed_ms([&] { EXPECT_EQ(exchange(packet(1, 0x00), 10, 0xFFFFFFFFu), 1); });
  EXPECT_LT(ms, 1000.0);
}

} // namespace
} // namespace zqtest
