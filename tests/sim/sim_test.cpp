// The simulator as a whole: the control client on one side, a raw pty reader
// and writer on the other (the library is not involved).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "suite_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using zqtest::Sim;

constexpr uint8_t kPing = 0x01, kRead = 0x02, kWrite = 0x03, kReset = 0x06, kSyncWrite = 0x83;

// The packet as the wire carries it, checksum worked out here on its own.
Bytes packet(uint8_t id, uint8_t code, const Bytes &params = {}) {
  Bytes p{0xFF, 0xFF, id, static_cast<uint8_t>(params.size() + 2), code};
  p.insert(p.end(), params.begin(), params.end());
  unsigned sum = 0;
  for (size_t i = 2; i < p.size(); ++i)
    sum += p[i];
  p.push_back(static_cast<uint8_t>(~sum));
  return p;
}

// The host end of a bus, opened the way a host program would.
class Port {
public:
  explicit Port(const std::string &path, speed_t speed = B1000000) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd_, 0) << path;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Port() { close(fd_); }
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  void send(const Bytes &b) {
    tcflush(fd_, TCIFLUSH);
    ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // Up to n bytes, whatever came within timeout_ms.
  Bytes receive(size_t n, int timeout_ms = 1000) {
    Bytes got;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
        break;
      uint8_t buf[512];
      const ssize_t k = read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (k > 0)
        got.insert(got.end(), buf, buf + k);
    }
    return got;
  }
  // The reply of exactly `expected_size` bytes and nothing after it.
  Bytes exchange(const Bytes &request, size_t expected_size) {
    send(request);
    Bytes got = expected_size ? receive(expected_size) : Bytes{};
    const Bytes extra = receive(1, expected_size ? 30 : 100);
    got.insert(got.end(), extra.begin(), extra.end());
    return got;
  }

private:
  int fd_ = -1;
};

class SimTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim.reset();
    sim.add_device(1, 1);
    port = std::make_unique<Port>(sim.port_name(1));
  }
  Sim &sim = zqtest::suite_sim();
  std::unique_ptr<Port> port;
};

TEST_F(SimTest, PingGetsTheSixByteStatus) {
  EXPECT_EQ(port->exchange(packet(1, kPing), 6), (Bytes{0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFC}));
}

TEST_F(SimTest, StatusChecksumIsTheInvertedLowByteOfTheSum) {
  sim.set_registers(1, 1, 0x1E, {0x34, 0x12});
  // 01 + 04 + 00 + 34 + 12 = 4B, inverted B4.
  EXPECT_EQ(port->exchange(packet(1, kRead, {0x1E, 2}), 8),
            (Bytes{0xFF, 0xFF, 0x01, 0x04, 0x00, 0x34, 0x12, 0xB4}));
  // Sums past one byte keep only the low 8 bits: a long read of FF bytes.
  sim.set_registers(1, 1, 0x80, Bytes(100, 0xFF));
  const Bytes reply = port->exchange(packet(1, kRead, {0x80, 100}), 106);
  ASSERT_EQ(reply.size(), 106u);
  EXPECT_EQ(reply.back(), static_cast<uint8_t>(~(1 + 102 + 100 * 0xFF)));
}

struct InstructionCase {
  const char *name;
  Bytes request;
  Bytes reply; // empty: no reply at all
};

void PrintTo(const InstructionCase &c, std::ostream *os) {
  *os << c.name;
}

class InstructionTest : public SimTest, public ::testing::WithParamInterface<InstructionCase> {};

TEST_P(InstructionTest, Reply) {
  const auto &c = GetParam();
  EXPECT_EQ(port->exchange(c.request, c.reply.size()), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstructionTest,
    ::testing::Values(
        InstructionCase{"ReadModelNumber", packet(1, kRead, {0x00, 3}),
                        packet(1, 0x00, {0x51, 0x0A, 0x17})},
        InstructionCase{"ReadPastTheEnd", packet(1, kRead, {0xFF, 2}), packet(1, 0x08)},
        InstructionCase{"WriteReadOnly", packet(1, kWrite, {0x24, 0, 0}), packet(1, 0x08)},
        InstructionCase{"WriteRam", packet(1, kWrite, {0x40, 1, 2, 3}), packet(1, 0x00)},
        InstructionCase{"BadChecksum", {0xFF, 0xFF, 0x01, 0x02, 0x01, 0x00}, packet(1, 0x10)},
        InstructionCase{"UnknownInstruction", packet(1, 0x55), packet(1, 0x40)},
        InstructionCase{"PingWithParameter", packet(1, kPing, {7}), packet(1, 0x40)},
        InstructionCase{"ReadOneParameter", packet(1, kRead, {0}), packet(1, 0x40)},
        InstructionCase{"UnicastSyncWrite", packet(1, kSyncWrite, {0x40, 1, 1, 9}),
                        packet(1, 0x40)},
        InstructionCase{"GarbageThenPing",
                        [] {
                          Bytes b{0x00, 0xFF, 0x13, 0xFF, 0xFF, 0xFF};
                          const Bytes p = packet(1, kPing);
                          b.insert(b.end(), p.begin() + 2, p.end());
                          return b;
                        }(),
                        packet(1, 0x00)},
        InstructionCase{"AbsentDevice", packet(7, kPing), {}},
        InstructionCase{"BroadcastWrite", packet(0xFE, kWrite, {0x40, 1}), {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, PresentPositionFollowsGoal) {
  ASSERT_EQ(port->exchange(packet(1, kWrite, {0x1E, 0x00, 0x03}), 6), packet(1, 0));
  EXPECT_EQ(port->exchange(packet(1, kRead, {0x24, 2}), 8), packet(1, 0, {0x00, 0x03}));
  // With a moving speed, one step per read.
  port->exchange(packet(1, kWrite, {0x20, 0x40, 0x00}), 6);
  port->exchange(packet(1, kWrite, {0x1E, 0x80, 0x03}), 6);
  EXPECT_EQ(port->exchange(packet(1, kRead, {0x24, 2}), 8), packet(1, 0, {0x40, 0x03}));
  EXPECT_EQ(port->exchange(packet(1, kRead, {0x24, 2}), 8), packet(1, 0, {0x80, 0x03}));
}

TEST_F(SimTest, IdWriteAnswersFromOldIdThenMoves) {
  EXPECT_EQ(port->exchange(packet(1, kWrite, {0x03, 9}), 6), packet(1, 0));
  EXPECT_EQ(port->exchange(packet(1, kPing), 0), Bytes{});
  EXPECT_EQ(port->exchange(packet(9, kPing), 6), packet(9, 0));
  // RESET brings the defaults back but keeps the ID.
  sim.set_registers(1, 9, 0x40, {0x55});
  EXPECT_EQ(port->exchange(packet(9, kReset), 6), packet(9, 0));
  EXPECT_EQ(sim.registers(1, 9, 0x03, 1), Bytes{9});
  EXPECT_EQ(sim.registers(1, 9, 0x40, 1), Bytes{0});
}

TEST_F(SimTest, BroadcastPingAnsweredByEveryDeviceInIdOrder) {
  for (int id : {9, 2, 5})
    sim.add_device(1, id);
  Bytes expected;
  for (uint8_t id : {1, 2, 5, 9}) {
    const Bytes p = packet(id, 0);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  EXPECT_EQ(port->exchange(packet(0xFE, kPing), expected.size()), expected);
}

TEST_F(SimTest, SyncWriteReachesTheListedDevicesOnly) {
  sim.add_device(1, 2);
  sim.add_device(1, 3);
  EXPECT_EQ(port->exchange(packet(0xFE, kSyncWrite, {0x1E, 2, 1, 0x11, 0x01, 3, 0x33, 0x03}), 0),
            Bytes{});
  EXPECT_EQ(sim.registers(1, 1, 0x1E, 2), (Bytes{0x11, 0x01}));
  EXPECT_EQ(sim.registers(1, 2, 0x1E, 2), (Bytes{0x00, 0x02}));
  EXPECT_EQ(sim.registers(1, 3, 0x1E, 2), (Bytes{0x33, 0x03}));
}

TEST_F(SimTest, HostBytesAreRecordedInOrder) {
  const Bytes a = packet(1, kPing), b = packet(1, kRead, {0, 2});
  port->send(a);
  port->send(b);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(sim.host_bytes(1, both.size(), 2000), both);
  sim.clear_log(1);
  EXPECT_EQ(sim.host_bytes(1), Bytes{});
}

TEST_F(SimTest, ScriptedReplyAnswersTheNextPacketOnly) {
  const Bytes script{0xFF, 0xFF, 0xFE, 0x01, 0x00, 0x77};
  sim.script_reply(1, script, 5, 3, 20);
  EXPECT_EQ(port->exchange(packet(42, kPing), script.size()), script);
  EXPECT_EQ(port->exchange(packet(1, kPing), 6), packet(1, 0));
  sim.send_raw(1, {0xAB, 0xCD});
  EXPECT_EQ(port->receive(2), (Bytes{0xAB, 0xCD}));
}

struct FaultCase {
  const char *kind;
  int arg;
  Bytes bytes;
  Bytes reply;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.kind;
}

class FaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ShapesThePingReply) {
  const auto &c = GetParam();
  sim.set_fault(1, 1, c.kind, c.arg, c.bytes);
  EXPECT_EQ(port->exchange(packet(1, kPing), c.reply.size()), c.reply);
  sim.set_fault(1, 1, "none");
  EXPECT_EQ(port->exchange(packet(1, kPing), 6), packet(1, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultTest,
    ::testing::Values(FaultCase{"silent", 0, {}, {}}, FaultCase{"delay", 40, {}, packet(1, 0)},
                      FaultCase{"badsum", 0, {}, {0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFD}},
                      FaultCase{"wrongid", 7, {}, packet(7, 0)},
                      FaultCase{"length", 2, {}, packet(1, 0, {0x00, 0x01})},
                      FaultCase{"slowbody", 40, {}, packet(1, 0)},
                      FaultCase{"garbage", 0, {0x12, 0xFF, 0x34}, {0x12, 0xFF, 0x34}},
                      FaultCase{"len0", 0, {}, {0xFF, 0xFF, 0x01, 0x00, 0x00, 0xFE}}),
    [](const auto &info) { return std::string(info.param.kind); });

TEST_F(SimTest, ShortLengthFaultAndForcedErrorByte) {
  sim.set_fault(1, 1, "length", -1);
  EXPECT_EQ(port->exchange(packet(1, kRead, {0, 2}), 7), packet(1, 0, {0x51}));
  sim.set_fault(1, 1, "none");
  sim.set_error(1, 1, 0x01);
  EXPECT_EQ(port->exchange(packet(1, kRead, {0xFF, 2}), 6), packet(1, 0x09));
}

struct TimingCase {
  const char *name;
  speed_t host_speed;
  int fixed_baud;
  int count; // bytes read
  int expect_baud;
};

void PrintTo(const TimingCase &c, std::ostream *os) {
  *os << c.name;
}

class TimingTest : public SimTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(TimingTest, ReplyTakesTheWireTime) {
  const auto &c = GetParam();
  if (c.expect_baud > 1000000 && std::getenv("ZQ_TEST_CLASSIC_SPEEDS_ONLY") != nullptr) {
    GTEST_SKIP() << "the i386 emulator's termios translation stops at 1 Mbit/s";
  }
  port = std::make_unique<Port>(sim.port_name(1), c.host_speed);
  sim.set_timing(1, true, c.fixed_baud);
  EXPECT_EQ(sim.line_speed(1), c.expect_baud);
  const size_t wire_bytes = 8 + 6 + static_cast<size_t>(c.count);
  const auto wire_time = std::chrono::microseconds(10'000'000LL * wire_bytes / c.expect_baud);
  const auto t0 = Clock::now();
  port->send(packet(1, kRead, {0x00, static_cast<uint8_t>(c.count)}));
  const Bytes reply = port->receive(6 + c.count, 5000);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(reply.size(), 6u + c.count);
  EXPECT_GE(took, wire_time * 8 / 10);
  EXPECT_LT(took, wire_time + std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Table, TimingTest,
                         ::testing::Values(TimingCase{"Fixed9600", B1000000, 9600, 2, 9600},
                                           TimingCase{"Host1500000", B1500000, 0, 100, 1500000},
                                           TimingCase{"Host57600", B57600, 0, 100, 57600}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, AddedBusIsIndependentAndSurvivesReopen) {
  const int bus = sim.add_bus();
  ASSERT_GT(bus, 1);
  EXPECT_EQ(sim.bus_count(), bus);
  sim.add_device(bus, 4);
  {
    Port other(sim.port_name(bus));
    EXPECT_EQ(other.exchange(packet(4, kPing), 6), packet(4, 0));
    EXPECT_EQ(other.exchange(packet(1, kPing), 0), Bytes{});
  }
  Port again(sim.port_name(bus));
  EXPECT_EQ(again.exchange(packet(4, kPing), 6), packet(4, 0));
  EXPECT_EQ(sim.host_bytes(1), Bytes{});
}

TEST_F(SimTest, ClientServesSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        const Bytes v{static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        sim.set_registers(1, 1, 0x80 + 2 * t, v);
        EXPECT_EQ(sim.registers(1, 1, 0x80 + 2 * t, 2), v);
      }
    });
  for (auto &th : threads)
    th.join();
}

TEST_F(SimTest, BadRequestsAreRefused) {
  for (const char *line : {"FROB", "ADD 99 1", "ADD 1 1", "GET 1 1 250 10", "FAULT 1 1 melt",
                           "SET 1 1 3 FE", "SCRIPT 1 ABC"})
    EXPECT_EQ(sim.try_command(line).rfind("ERR", 0), 0u) << line;
}

} // namespace
