// SPDX-License-Identifier: MIT
// What a port does about a device that may still be talking, to the tick:
// a reply past its budget is heard out and dropped before that device is
// asked again, and after bytes that were no sound reply the next send waits
// for the line to fall silent for the quiet margin, never past the failed
// reception's budget.
// The quiet margin at 1 Mbit/s: 2 x 259 bytes of wire time (5.18 ms) plus
// 1.51 ms.
#include "fake/fake_platform.h"
#include "packet_bytes.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

namespace fake = zq::fake;
using fake::Bytes;
using fake::ms;
using fake::Ticks;
using zqtest::packet;

constexpr double kQuietMs = 6.69;
// How late a reply may be and still be told from a new one: the longest
// listening after a timeout beyond the quiet margin.
constexpr double kLatenessBoundMs = 100;

class QuietLineTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fake::load_library(); }
  // A fresh line and port; offset 20 ms: a word read's budget is 20 ms.
  void start() {
    stop();
    fake::reset();
    port_ = ZQ_OpenPort("fake0", 1000000);
    ASSERT_NE(port_, nullptr);
    t0_ = fake::clock();
  }
  void stop() {
    if (port_ != nullptr) {
      ZQ_ClosePort(port_);
      port_ = nullptr;
    }
  }
  void TearDown() override { stop(); }

  double since_t0(Ticks t) const { return static_cast<double>(t - t0_) / 1e6; }
  // When each request was written, in ms since the test began.
  std::vector<double> writes_at() const {
    std::vector<double> at;
    for (const fake::Event &e : fake::events()) {
      if (e.kind == fake::Event::kWrite) {
        at.push_back(since_t0(e.at));
      }
    }
    return at;
  }

  ComPort *port_ = nullptr;
  Ticks t0_ = 0;
};

TEST_F(QuietLineTest, AReplyPastItsBudgetIsNeverTheNextAnswer) {
  // The first word read (register 0x40) times out at 21 ms; its reply comes
  // at `late_at`. Every later request is answered 0.5 ms after it.
  struct Case {
    const char *what;
    double late_at;   // < 0: the late reply never comes
    std::uint8_t id;  // asked second
    double pause;     // ms between the first call's end and the second
    double second_at; // when the second request is written
  };
  const Case cases[] = {
      {"the same device at once: heard out until quiet", 23, 1, 0, 23 + kQuietMs},
      {"the same device, reply right at the timeout", 21.5, 1, 0, 21.5 + kQuietMs},
      {"the same device, nothing comes: the lateness bound and the margin", -1, 1, 0,
       21 + kQuietMs + kLatenessBoundMs},
      {"the same device once the listening has passed: at once", -1, 1, 110, 131},
      {"another device: at once", 23, 2, 0, 21},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start();
    int request = 0;
    fake::on_write([&](const Bytes &req, Ticks at) {
      const std::uint8_t reg = req[5];
      const Bytes reply = packet(req[2], 0x00, {reg, static_cast<std::uint8_t>(reg + 1)});
      if (request++ == 0) {
        if (c.late_at >= 0) {
          fake::arrive(t0_ + ms(c.late_at), reply);
        }
      } else {
        fake::arrive(at + ms(0.5), reply);
      }
    });
    std::uint16_t st = 0, v = 0;
    EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x40, &v, &st), 0);
    EXPECT_EQ(st, STATUS_TIMEOUT);
    fake::advance(ms(c.pause));
    EXPECT_EQ(ZQ_ReadWordData(port_, c.id, 0x50, &v, &st), 1);
    EXPECT_EQ(v, 0x5150) << "its own register, never the late 0x4140";
    EXPECT_EQ(st, 0);
    ASSERT_EQ(writes_at().size(), 2u);
    EXPECT_DOUBLE_EQ(writes_at()[1], c.second_at);
  }
}

TEST_F(QuietLineTest, AfterABadReplyTheNextSendWaitsForSilence) {
  // A raw reception with a 3000 ms budget meets a bad reply at 10 ms and
  // ends there; maybe more noise follows. The next send waits until the
  // line has been silent for the quiet margin, never past that reception's
  // budget; a sound reception before it ends the wait.
  struct Case {
    const char *what;
    std::vector<double> noise_at; // after the bad reply
    bool sound_reply_first;       // a sound packet is received before the send
    double send_at;
  };
  const Case cases[] = {
      {"nothing follows", {}, false, 10 + kQuietMs},
      {"noise up to 40 ms, less than the margin apart",
       {12, 16, 20, 25, 30, 35, 40},
       false,
       40 + kQuietMs},
      {"noise after a silent margin is not waited for", {12, 30}, false, 12 + kQuietMs},
      {"noise the whole budget: its end", {}, false, 3001},
      {"a sound reply received in between", {}, true, 11},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start();
    Bytes broken = packet(1, 0x00, {1, 2});
    broken.back() ^= 0x55;
    fake::arrive(t0_ + ms(10), broken);
    std::vector<double> noise = c.noise_at;
    if (c.send_at == 3001) {
      for (double t = 11; t < 3100; t += 2) {
        noise.push_back(t);
      }
    }
    for (double t : noise) {
      fake::arrive(t0_ + ms(t), Bytes{0x5A});
    }
    std::uint8_t buf[16];
    std::uint16_t st = 0;
    EXPECT_EQ(ZQ_RxPacket(port_, buf, sizeof buf, nullptr, 3000, &st), 0);
    EXPECT_EQ(st, STATUS_CHECKSUM);
    EXPECT_DOUBLE_EQ(since_t0(fake::clock()), 10) << "the reception ends at the bad reply";
    if (c.sound_reply_first) {
      fake::arrive(t0_ + ms(11), packet(2, 0x00));
      EXPECT_EQ(ZQ_RxPacket(port_, buf, sizeof buf, nullptr, 3000, &st), 1);
    }
    EXPECT_EQ(ZQ_TxPacket(port_, 1, INST_PING, nullptr, 0, &st), 1);
    ASSERT_EQ(writes_at().size(), 1u);
    EXPECT_DOUBLE_EQ(writes_at()[0], c.send_at);
  }
}

TEST_F(QuietLineTest, ALateDeviceNeverGivesAnOldValueAndIsWaitedFor) {
  // 200 word reads, back to back, of 16 registers in turn from a device
  // whose replies come past the 20 ms budget; each register holds a value
  // of its own. No read may succeed with another register's value; a port
  // that has heard how late the device is widens its budget, so a device
  // that is always late is answered again.
  struct Case {
    const char *what;
    double late_lo, late_hi; // ms after the request, drawn evenly
    int late_every;          // every n-th reply is late, the others come at 0.5 ms
    int at_least_ok;
  };
  const Case cases[] = {
      {"every reply at 22 ms", 22, 22, 1, 190},
      {"every reply at 35 ms", 35, 35, 1, 190},
      {"every reply at 80 ms", 80, 80, 1, 190},
      {"every reply at 25 to 80 ms", 25, 80, 1, 100},
      {"one reply in three at 25 to 80 ms", 25, 80, 3, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start();
    std::mt19937 rng(7);
    int request = 0;
    fake::on_write([&](const Bytes &req, Ticks at) {
      const std::uint8_t reg = req[5];
      const Bytes reply = packet(1, 0x00, {reg, static_cast<std::uint8_t>(reg ^ 0x5A)});
      const double late = std::uniform_real_distribution<double>(c.late_lo, c.late_hi)(rng);
      fake::arrive(at + ms(request++ % c.late_every == 0 ? late : 0.5), reply);
    });
    int ok = 0, wrong = 0;
    for (int i = 0; i < 200; ++i) {
      const auto reg = static_cast<std::uint8_t>(0x40 + 2 * (i % 16));
      std::uint16_t st = 0, v = 0;
      if (ZQ_ReadWordData(port_, 1, reg, &v, &st) == 1) {
        ++ok;
        wrong += v != (reg | (reg ^ 0x5A) << 8);
      } else {
        EXPECT_EQ(st, STATUS_TIMEOUT);
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << ok << " successes";
    EXPECT_GE(ok, c.at_least_ok);
  }
}

TEST_F(QuietLineTest, ADeviceThatStillOwesItsReplyIsListenedFor) {
  // A word read of device 1 ends at 1 ms on bytes that were not its reply
  // (noise, or device 2's packet); device 1 may still answer it. The next
  // send to it waits for that reply, up to the bound, and a quiet margin
  // after it; a reply of its own heard out before a send to another device
  // leaves nothing owed.
  struct Case {
    const char *what;
    Bytes first;
    double own_reply_at; // 0: none
    bool ask_device_2_between;
    std::vector<double> sends; // when each request was written
  };
  const Bytes noise{0x00, 0x11, 0x22, 0x33, 0x44};
  const Case cases[] = {
      {"another ID's packet, its own reply at 30 ms",
       packet(2, 0x00, {1, 2}),
       30,
       false,
       {0, 30 + kQuietMs}},
      {"noise, its own reply at 60 ms", noise, 60, false, {0, 60 + kQuietMs}},
      {"noise and nothing more: the whole bound",
       noise,
       0,
       false,
       {0, 1 + kQuietMs + kLatenessBoundMs}},
      {"noise, its own reply at 3 ms heard out before a read of device 2",
       noise,
       3,
       true,
       {0, 3 + kQuietMs, 10.5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start();
    fake::arrive(t0_ + ms(1), c.first);
    if (c.own_reply_at != 0) {
      fake::arrive(t0_ + ms(c.own_reply_at), packet(1, 0x00, {0x11, 0x22}));
    }
    std::uint16_t st = 0, v = 0;
    EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x40, &v, &st), 0);
    EXPECT_DOUBLE_EQ(since_t0(fake::clock()), 1) << "the read ends on those bytes";
    if (c.ask_device_2_between) {
      fake::arrive(t0_ + ms(10.5), packet(2, 0x00, {0x55, 0x66}));
      EXPECT_EQ(ZQ_ReadWordData(port_, 2, 0x40, &v, &st), 1);
    }
    EXPECT_EQ(ZQ_TxPacket(port_, 1, INST_PING, nullptr, 0, &st), 1);
    const std::vector<double> at = writes_at();
    ASSERT_EQ(at.size(), c.sends.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_DOUBLE_EQ(at[i], c.sends[i]) << "send " << i;
    }
  }
}

TEST_F(QuietLineTest, AnAbsentDeviceIsListenedForOnceUpToTheBound) {
  // Nothing answers device 1, polled back to back: the first ask again
  // listens for a late reply up to the bound; once that heard nothing, a
  // timeout costs the quiet margin as before. A device that has been heard
  // late is listened for the whole bound again.
  start();
  std::uint16_t st = 0, v = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x40, &v, &st), 0);
    EXPECT_EQ(st, STATUS_TIMEOUT);
  }
  const std::vector<double> at = writes_at();
  ASSERT_EQ(at.size(), 4u);
  EXPECT_DOUBLE_EQ(at[1] - at[0], 21 + kLatenessBoundMs + kQuietMs);
  EXPECT_DOUBLE_EQ(at[2] - at[1], 21 + kQuietMs);
  EXPECT_DOUBLE_EQ(at[3] - at[2], 21 + kQuietMs);
}

} // namespace
