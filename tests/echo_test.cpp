// SPDX-License-Identifier: MIT
// A line that echoes every byte the host sends, on the in-memory platform:
// the echo cases of echo_cases.h against the simulator's devices on a fake
// line, plus what only this back end can make: a damaged echo, and the
// exact cost of the one question a port may put to its line.
#include "echo_cases.h"
#include "fake_bus.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

namespace {

namespace fake = zq::fake;
using zqtest::Bytes;
using zqtest::FakeBus;
using zqtest::packet;
namespace echo_cases = zqtest::echo_cases;

class EchoTest : public ::testing::Test, public echo_cases::EchoBus {
protected:
  static void SetUpTestSuite() { fake::load_library(); }
  void TearDown() override {
    if (port_ != nullptr) {
      ZQ_ClosePort(port_);
    }
  }

  ComPort *fresh(bool echo) override {
    close(port_);
    bus_.reset();
    fake::reset();
    bus_.emplace(std::vector<std::uint8_t>{1, 2, 3});
    bus_->echo = echo;
    for (std::uint8_t id : {1, 2, 3}) {
      bus_->poke(id, 0x34, {0x34, static_cast<std::uint8_t>(0x12 + id)});
    }
    seen_ = 0;
    port_ = ZQ_OpenPort("fake0", 1000000);
    EXPECT_NE(port_, nullptr);
    return port_;
  }
  void close(ComPort *port) override {
    if (port != nullptr) {
      ZQ_ClosePort(port);
    }
    if (port == port_) {
      port_ = nullptr;
    }
  }
  void set_echo(bool on) override { bus_->echo = on; }
  void set_error(int id, std::uint8_t error) override {
    bus_->set_error(static_cast<std::uint8_t>(id), error);
  }
  void set_bad_checksum(int id) override {
    EXPECT_TRUE(bus_->set_fault(static_cast<std::uint8_t>(id), "badsum"));
  }
  void script_reply(const Bytes &bytes) override { bus_->reply_next(bytes); }
  Bytes wire(std::size_t) override {
    Bytes out;
    const std::vector<Bytes> &requests = bus_->requests();
    for (; seen_ < requests.size(); ++seen_) {
      out = out + requests[seen_];
    }
    return out;
  }
  Bytes registers(int id, int address, int count) override {
    return bus_->registers(static_cast<std::uint8_t>(id), address, count);
  }

  std::optional<FakeBus> bus_;
  ComPort *port_ = nullptr;
  std::size_t seen_ = 0; // requests already reported by wire()
};

TEST_F(EchoTest, EveryExchangeAsOnACleanLine) {
  echo_cases::every_exchange_as_on_a_clean_line(*this);
}

TEST_F(EchoTest, WrongLearningRecoversWithinOneExchange) {
  echo_cases::wrong_learning_recovers_within_one_exchange(*this);
}

TEST_F(EchoTest, AReplyLikeTheRequestAsksTheLineOnce) {
  echo_cases::a_reply_like_the_request_asks_the_line_once(*this);
}

TEST_F(EchoTest, ASecondEchoIsInvalid) {
  echo_cases::a_second_echo_is_invalid(*this);
}

TEST_F(EchoTest, AnEchoThatDiffersFailsAndNeverSucceeds) {
  ComPort *port = fresh(true);
  std::uint16_t st = 0, v = 0;
  ASSERT_EQ(ZQ_ReadWordData(port, 1, 0x34, &v, &st), 1); // learns
  bus_->corrupt_echo = true;
  v = 0;
  EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x34, &v, &st), 0);
  EXPECT_EQ(st, STATUS_INVALID);
  EXPECT_EQ(v, 0);
  bus_->corrupt_echo = false;
  EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x34, &v, &st), 1);
  EXPECT_EQ(v, 0x1334);
}

// The question costs the call its budget (waiting for a further packet), the
// question's wire time, and on a clean line the listening window: the
// offset, the wire time of its 8 bytes and the read's 1 ms of slack.
TEST_F(EchoTest, TheQuestionCostsItsDocumentedWindow) {
  constexpr double kBudgetMs = 20; // offset 20 ms, 12 bytes at 1 Mbit/s: 0 ms
  struct Row {
    bool echo;
    std::uint8_t id;
    double at_most_ms; // from the ping's write to its return
  };
  for (const Row &row :
       {Row{false, 1, kBudgetMs + 1 + 20 + 1 + 0.2}, Row{true, 9, kBudgetMs + 1 + 0.2}}) {
    SCOPED_TRACE(row.echo ? "echoing line, absent device" : "clean line, reply like the ping");
    ComPort *port = fresh(row.echo);
    set_error(1, 0x01);
    const fake::Ticks t0 = fake::clock();
    std::uint16_t st = 0;
    EXPECT_EQ(ZQ_Ping(port, row.id, &st), row.echo ? 0 : 1);
    const double took = static_cast<double>(fake::clock() - t0) / 1e6;
    EXPECT_LE(took, row.at_most_ms);
    EXPECT_GE(took, row.at_most_ms - 1.5);
    EXPECT_EQ(wire(0), packet(row.id, INST_PING) + echo_cases::probe());
  }
}

// A line that echoes, taught so by a write's echo, whose echo or reply goes
// missing now and then. Word reads of 16 registers in turn: a read of two
// bytes is a packet that parses as a sound reply (error byte 0x02, the READ
// code), so a port that doubts its line after a lost echo must still never
// return a request's own bytes as the answer, and must read right again
// once the line is sound.
TEST(EchoFaultTest, ALostEchoNeverMakesTheRequestAnAnswer) {
  fake::load_library();
  enum Fault { kNone, kNoEcho, kNoReply, kBadSum };
  struct Case {
    const char *what;
    std::vector<Fault> script; // for the writes after the lesson, requests and questions alike
    double random = 0;         // then, each fault at this rate (over 1,000 reads)
  };
  const Case cases[] = {
      {"one echo lost", {kNoEcho}},
      {"two echoes lost in a row", {kNoEcho, kNoEcho}},
      {"an echo lost, then no reply and the question's echo lost", {kNoEcho, kNoReply, kNoEcho}},
      {"an echo lost, then a bad checksum, then an echo lost", {kNoEcho, kBadSum, kNoEcho}},
      {"random: echoes, replies and checksums lost", {}, 0.1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    std::deque<Fault> script(c.script.begin(), c.script.end());
    std::mt19937 rng(11);
    bool lesson = true;
    fake::on_write([&](const Bytes &req, fake::Ticks at) {
      Fault fault = kNone;
      if (!lesson && !script.empty()) {
        fault = script.front();
        script.pop_front();
      } else if (!lesson && c.random > 0) {
        const double draw = std::uniform_real_distribution<double>(0, 1)(rng);
        fault = draw < c.random       ? kNoEcho
                : draw < 2 * c.random ? kNoReply
                : draw < 3 * c.random ? kBadSum
                                      : kNone;
      }
      lesson = false;
      if (fault != kNoEcho) {
        fake::arrive(at, req);
      }
      if (req[2] == BROADCAST_ID || fault == kNoReply) {
        return;
      }
      const std::uint8_t reg = req[5];
      Bytes reply = req[4] == INST_READ
                        ? packet(req[2], 0x00, {reg, static_cast<std::uint8_t>(reg ^ 0xA5)})
                        : packet(req[2], 0x00);
      if (fault == kBadSum) {
        reply.back() ^= 0x33;
      }
      fake::arrive(at + fake::ms(0.5), reply);
    });
    ComPort *port = ZQ_OpenPort("fake0", 1000000);
    ASSERT_NE(port, nullptr);
    std::uint16_t st = 0;
    ASSERT_EQ(ZQ_WriteByteData(port, 1, 0x50, 0, &st), 1); // the echo teaches the port
    int ok = 0, wrong = 0;
    const int reads = c.random > 0 ? 1000 : 20;
    for (int i = 0; i < reads; ++i) {
      const auto reg = static_cast<std::uint8_t>(0x40 + 2 * (i % 16));
      std::uint16_t v = 0;
      if (ZQ_ReadWordData(port, 1, reg, &v, &st) == 1) {
        ++ok;
        wrong += v != (reg | (reg ^ 0xA5) << 8) || st != 0;
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << ok << " successes";
    if (c.random == 0) {
      // The script's reads may fail; every fault-free read after it succeeds.
      EXPECT_GE(ok, reads - static_cast<int>(c.script.size()));
    } else {
      EXPECT_GT(ok, reads / 2);
    }
    ZQ_ClosePort(port);
  }
}

} // namespace
