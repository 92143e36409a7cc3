// SPDX-License-Identifier: MIT
// The timing rules, to the tick: the core linked against the in-memory
// platform, whose clock moves only while the core waits.
#include "fake/fake_platform.h"
#include "packet_bytes.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

namespace fake = zq::fake;
using fake::Bytes;
using fake::ms;
using fake::Ticks;

using zqtest::packet;

// Fixture that gives each test a freshly reset fake platform, one open port at 1 Mbit/s and a
// start time. Expected times can be exact because the clock advances only by what the core waits.
class TimingRulesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fake::load_library(); }
  void SetUp() override {
    fake::reset();
    port_ = ZQ_OpenPort("fake0", 1000000);
    // A fatal failure here keeps the test body from running without a port.
    ASSERT_NE(port_, nullptr);
    // Taken after the open, so that time spent opening does not count in elapsed().
    t0_ = fake::clock();
  }
  void TearDown() override { ZQ_ClosePort(port_); }

  // Milliseconds since the test began.
  double elapsed() const { return static_cast<double>(fake::clock() - t0_) / 1e6; }

  ComPort *port_ = nullptr;
  Ticks t0_ = 0;
  // A start value other than 0, so that a call that never writes its status cannot pass for one
  // that reports success.
  std::uint16_t status_ = 0xABCD;
};

// Three limits are told apart: the budget decides whether the status is STATUS_TIMEOUT, the 1 ms
// slack decides how long the read still waits, and the result says whether the whole packet came.
// A body completed at 20.6 ms with budget 20 thus returns 1 and STATUS_TIMEOUT together, while a
// header that late ends the call at once with 5 bytes and result 0.
TEST_F(TimingRulesTest, ReceptionDeadlines) {
  const Bytes reply = packet(1, 0x00, {1, 2, 3}); // 5-byte header, 4-byte body
  const Bytes header(reply.begin(), reply.begin() + 5);
  const Bytes body(reply.begin() + 5, reply.end());
  struct Case {
    const char *what;
    std::uint32_t budget;
    double header_at, body_at; // ms; body_at < 0: the body never comes whole
    ZQ_BOOL result;
    std::uint16_t status;
    std::uint32_t received;
    double ends_at;
  };
  const Case cases[] = {
      {"all well within", 20, 5, 5, 1, 0, 9, 5},
      {"header exactly at the deadline", 20, 20, 20, 1, 0, 9, 20},
      {"header within the slack is too late", 20, 20.5, 20.5, 0, STATUS_TIMEOUT, 5, 20.5},
      {"header after the slack", 20, 21.5, 21.5, 0, STATUS_TIMEOUT, 0, 21},
      {"body late but complete", 20, 10, 20.6, 1, STATUS_TIMEOUT, 9, 20.6},
      {"body after its slack", 20, 10, 21.2, 0, STATUS_TIMEOUT, 5, 21},
      {"body short", 20, 5, -1, 0, STATUS_TIMEOUT, 7, 21},
      {"body gets at least 1 ms", 20, 20, 20.9, 1, STATUS_TIMEOUT, 9, 20.9},
      {"body floor of 1 ms ends", 20, 20, 21.1, 0, STATUS_TIMEOUT, 5, 21},
      {"budget 0: header read gets 1 ms, still late", 0, 0.5, 0.5, 0, STATUS_TIMEOUT, 5, 0.5},
      {"budget 0, nothing", 0, 5, 5, 0, STATUS_TIMEOUT, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Some rows end before their bytes arrive (a body due at 21.2 ms, a call over at 21), so each
    // row needs its own platform, port and start time.
    fake::reset();
    port_ = ZQ_OpenPort("fake0", 1000000);
    t0_ = fake::clock();
    fake::arrive(t0_ + ms(c.header_at), header);
    if (c.body_at >= 0) {
      fake::arrive(t0_ + ms(c.body_at), body);
    } else {
      // Only 2 of the 4 body bytes come, 1 ms after the header: 5 + 2 gives the 7 received bytes
      // of the "body short" row.
      fake::arrive(t0_ + ms(c.header_at + 1), Bytes(body.begin(), body.begin() + 2));
    }
    std::uint8_t buffer[16] = {};
    // No row expects 99, so a count left unwritten shows up.
    std::uint32_t received = 99;
    EXPECT_EQ(ZQ_RxPacket(port_, buffer, sizeof buffer, &received, c.budget, &status_), c.result);
    EXPECT_EQ(status_, c.status);
    EXPECT_EQ(received, c.received);
    EXPECT_DOUBLE_EQ(elapsed(), c.ends_at);
  }
}

TEST_F(TimingRulesTest, EveryReadIsCappedAt2To31MinusOneMs) {
  std::uint8_t buffer[10];
  EXPECT_EQ(ZQ_RxPacket(port_, buffer, sizeof buffer, nullptr, 0xFFFFFFFFu, &status_), 0);
  EXPECT_EQ(status_, STATUS_TIMEOUT);
  // Compared in ticks, 1,000,000 to the millisecond. Ticks{} makes the product use that type; as a
  // plain int it would overflow. The wait is some 24.8 days of fake time and costs no real time.
  EXPECT_EQ(fake::clock() - t0_, Ticks{0x7FFFFFFF} * 1000000);
}

// The budget is the wire time plus the port's offset, with the fraction dropped. At 57,600 bit/s a
// word read takes 2.78 ms on the wire: 22.78 becomes 22, and the slack makes it 23. With offset
// -1, a ping at 1 Mbit/s has no whole millisecond to take it from, so the unsigned budget wraps to
// its maximum and the read cap applies, with no slack on top.
TEST_F(TimingRulesTest, ReplyBudgetOfEachExchange) {
  // Nothing answers: each call ends at its budget plus the 1 ms slack.
  using Call = std::function<ZQ_BOOL(ComPort *, std::uint16_t *)>;
  const Call read_word = [](ComPort *p, std::uint16_t *st) {
    std::uint16_t v = 0;
    return ZQ_ReadWordData(p, 1, 0x24, &v, st);
  };
  const Call read_143 = [](ComPort *p, std::uint16_t *st) {
    std::uint8_t data[143];
    return ZQ_ReadBlockData(p, 1, 0, data, 143, st);
  };
  const Call write_word = [](ComPort *p, std::uint16_t *st) {
    return ZQ_WriteWordData(p, 1, 0x1E, 0x1234, st);
  };
  const Call ping = [](ComPort *p, std::uint16_t *st) { return ZQ_Ping(p, 1, st); };
  const Call reset = [](ComPort *p, std::uint16_t *st) { return ZQ_Reset(p, 1, st); };
  struct Case {
    const char *what;
    // A reference to one of the named calls above, which must outlive the table.
    const Call &call;
    std::int32_t baud, offset;
    double ends_at;
  };
  const Case cases[] = {
      {"word read at 1 Mbit/s: 20.16 -> 20", read_word, 1000000, 20, 21},
      {"word read at 57,600: 22.78 -> 22", read_word, 57600, 20, 23},
      {"143-byte read at 9,600: 183.5 -> 183", read_143, 9600, 20, 184},
      {"word write at 115,200: 21.3 -> 21", write_word, 115200, 20, 22},
      {"ping at 9,600, offset 0: 12.5 -> 12", ping, 9600, 0, 13},
      {"ping, offset -1: capped read", ping, 1000000, -1, 2147483647.0},
      {"ping at 9,600, offset -1: wraps to 11", ping, 9600, -1, 12},
      {"reset: budget, slack, then the 1000 ms pause", reset, 1000000, 20, 21 + 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::advance(ms(1000)); // the previous case's device is no longer awaited
    ASSERT_EQ(ZQ_SetBaudrate(port_, c.baud), 1);
    ZQ_SetTimeOutOffset(port_, c.offset);
    // Restarted after the advance and the speed change, so that only the call itself is measured.
    t0_ = fake::clock();
    EXPECT_EQ(c.call(port_, &status_), 0);
    EXPECT_EQ(status_, STATUS_TIMEOUT);
    EXPECT_DOUBLE_EQ(elapsed(), c.ends_at);
  }
}

TEST_F(TimingRulesTest, ResetPausesAFullSecondAfterItsReply) {
  // The reply is set relative to the moment of the write: 1 ms for it plus the 1000 ms pause gives
  // 1001.
  fake::on_write([](const Bytes &, Ticks at) { fake::arrive(at + ms(1), packet(1, 0x00)); });
  EXPECT_EQ(ZQ_Reset(port_, 1, &status_), 1);
  EXPECT_DOUBLE_EQ(elapsed(), 1001);
  // A refused send pauses too.
  t0_ = fake::clock();
  EXPECT_EQ(ZQ_Reset(port_, 0xFF, &status_), 0);
  EXPECT_EQ(status_, STATUS_BAD_ID);
  // Exactly the pause: a call refused for its ID waits for no reply.
  EXPECT_DOUBLE_EQ(elapsed(), 1000);
}

// Each receive starts a new window, so the total depends on when the last reply came. With replies
// at 1, 2 and 3 ms and room for 10, the fourth receive starts at 3 and runs out at 344; with room
// for 3 there is no fourth.
TEST_F(TimingRulesTest, ScanListensAWholeWindowPerReceive) {
  // Window: offset 20 + 320 = 340 ms; each receive may wait 341 ms.
  struct Case {
    const char *what;
    std::vector<double> replies_at;
    std::uint32_t capacity;
    std::uint32_t found;
    double ends_at;
  };
  const Case cases[] = {
      {"nobody answers", {}, 10, 0, 341},
      {"capacity filled: ends at once", {1, 2, 3}, 3, 3, 3},
      {"room left: one more receive", {1, 2, 3}, 10, 3, 3 + 341},
      {"a late device: about twice the window", {339}, 10, 1, 339 + 341},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    port_ = ZQ_OpenPort("fake0", 1000000);
    t0_ = fake::clock();
    fake::on_write([&c](const Bytes &, Ticks at) {
      // Starts at 1 for each write, so the replies come from IDs 1, 2, 3 in the order of their
      // times.
      std::uint8_t id = 1;
      for (double t : c.replies_at) {
        fake::arrive(at + ms(t), packet(id++, 0x00));
      }
    });
    std::uint8_t results[3 * 10] = {};
    // Goes in as the room in results, counted in entries of 3 bytes, and comes back as the number
    // found.
    std::uint32_t count = c.capacity;
    EXPECT_EQ(ZQ_Ping2(port_, &count, results, &status_), c.found > 0 ? 1 : 0);
    EXPECT_EQ(count, c.found);
    // Running out of time is how a scan normally ends, so the status stays 0 even when nobody
    // answers and the result is 0.
    EXPECT_EQ(status_, 0);
    EXPECT_DOUBLE_EQ(elapsed(), c.ends_at);
  }
}

TEST_F(TimingRulesTest, StalledWriteEndsByItsDeadlineWithPort) {
  // 8 bytes at 1 Mbit/s: wire time rounded up to 1 ms, twice, plus 100 ms.
  fake::stall_writes(true);
  std::uint16_t value = 0;
  EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x24, &value, &status_), 0);
  EXPECT_EQ(status_, STATUS_PORT);
  // 1 + 1 + 100 and nothing more: after a failed write no reply budget is waited out.
  EXPECT_DOUBLE_EQ(elapsed(), 102);
}

// Bytes still queued when the speed changes would go out at the wrong speed, and a close could
// lose them, so a drain must come before each.
TEST_F(TimingRulesTest, WrittenBytesLeaveBeforeSpeedChangeAndClose) {
  ASSERT_EQ(ZQ_WriteSyncData(port_, Bytes{0x1E, 2, 1, 0x34, 0x12}.data(), 5, &status_), 1);
  ASSERT_EQ(ZQ_SetBaudrate(port_, 57600), 1);
  ASSERT_EQ(ZQ_ClosePort(port_), 1);
  port_ = nullptr;
  std::vector<fake::Event::Kind> kinds;
  for (const fake::Event &e : fake::events()) {
    // Discards of input are left out, as they have no part in the order checked here.
    if (e.kind != fake::Event::kDiscardInput) {
      kinds.push_back(e.kind);
    }
  }
  using E = fake::Event;
  EXPECT_EQ(kinds, (std::vector<E::Kind>{E::kOpen, E::kWrite, E::kDrain, E::kSetSpeed, E::kDrain,
                                         E::kClose}));
}

} // namespace
