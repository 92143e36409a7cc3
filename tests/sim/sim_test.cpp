// SPDX-License-Identifier: MIT
// The simulator as a whole: the control client on one side, a raw pty reader
// and writer on the other (the library is not involved).
#include "packet_bytes.h"
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "suite_sim.h"

// Where the build put zqsim (a generated source).
extern const char kZqsimExecutable[];

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using zqtest::Sim;

constexpr uint8_t kPing = 0x01, kRead = 0x02, kWrite = 0x03, kReset = 0x06, kSyncWrite = 0x83,
                  kSyncRead = 0x82, kBulkRead = 0x92;

using zqtest::packet;

using zqtest::operator+;

// The host end of a bus, opened the way a host program would.
class Port {
public:
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK makes read()
  // return at once, so the waiting is left to poll() and its deadline.
  explicit Port(const std::string &path, speed_t speed = B1000000) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd_, 0) << path;
    set_speed(speed);
  }
  ~Port() { close(fd_); }
  // Raw mode passes bytes through unchanged, with no echo or line editing by the terminal. TCSANOW
  // applies the speed at once, without waiting for written bytes to drain, which the tests that
  // change speed right after a send depend on.
  void set_speed(speed_t speed) {
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  void send(const Bytes &b) {
    // Drops unread input, so that a late reply to an earlier request is not taken for the answer
    // to this one.
    tcflush(fd_, TCIFLUSH);
    // ASSERT_EQ returns from send() only; the calling test runs on and is marked as failed.
    ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // Up to n bytes, whatever came within timeout_ms.
  Bytes receive(size_t n, int timeout_ms = 1000) {
    Bytes got;
    // One deadline covers the whole call, so bytes trickling in do not extend it.
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      // The check on left comes first because a negative timeout would make poll() wait without
      // limit.
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
        break;
      uint8_t buf[512];
      // Never reads past n, so bytes beyond the request stay queued for the next receive().
      const ssize_t k = read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (k > 0)
        got.insert(got.end(), buf, buf + k);
    }
    return got;
  }
  // The reply of exactly `expected_size` bytes and nothing after it.
  Bytes exchange(const Bytes &request, size_t expected_size) {
    // With no reply expected, the line is watched for 100 ms; otherwise one more byte is waited
    // for during 30 ms after the reply. Any such byte is added to the result, so the caller's
    // comparison fails on it.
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
  // The simulator is shared by the tests of the suite, so each one starts by resetting it, then
  // puts device 1 on bus 1. The port is opened last, by the name the simulator reports after the
  // reset.
  void SetUp() override {
    sim.reset();
    sim.add_device(1, 1);
    port = std::make_unique<Port>(sim.port_name(1));
  }
  // A reference to the suite's simulator: it outlives the fixture, and what a test leaves in it is
  // removed by the next SetUp().
  Sim &sim = zqtest::suite_sim();
  std::unique_ptr<Port> port;
};

// 01 + 02 + 00 = 03, inverted FC. The length is 2 because a status without parameters still counts
// the error byte and the checksum.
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
  // Has to be an assertion that stops the test: back() on an empty reply would be undefined.
  ASSERT_EQ(reply.size(), 106u);
  // 1 + 102 + 25,500 = 25,603 = 0x6403, whose low byte 03 inverted is FC.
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

// The length of the expected reply tells exchange() how long to read, so a short reply costs the
// full timeout and a long one is caught by the extra byte.
TEST_P(InstructionTest, Reply) {
  const auto &c = GetParam();
  EXPECT_EQ(port->exchange(c.request, c.reply.size()), c.reply);
}

// Error bits as the replies carry them: 0x08 for a range that runs past the table or hits a
// read-only register, 0x10 for a bad checksum, 0x40 for an unknown instruction or a wrong number
// of parameters. An ID nobody has and a broadcast write both end in silence.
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
                          // Ends in three FF bytes, one more than a preamble, so the parser has to
                          // slide to the last two.
                          Bytes b{0x00, 0xFF, 0x13, 0xFF, 0xFF, 0xFF};
                          const Bytes p = packet(1, kPing);
                          // Skips the ping's own preamble, since the last two FF bytes above serve
                          // as it.
                          b.insert(b.end(), p.begin() + 2, p.end());
                          return b;
                        }(),
                        packet(1, 0x00)},
        InstructionCase{"AbsentDevice", packet(7, kPing), {}},
        InstructionCase{"BroadcastWrite", packet(0xFE, kWrite, {0x40, 1}), {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Words travel low byte first: 00 03 is 0x300. With the moving speed at 0 the device jumps to its
// goal, so the read right after the write already sees it.
TEST_F(SimTest, PresentPositionFollowsGoal) {
  ASSERT_EQ(port->exchange(packet(1, kWrite, {0x1E, 0x00, 0x03}), 6), packet(1, 0));
  EXPECT_EQ(port->exchange(packet(1, kRead, {0x24, 2}), 8), packet(1, 0, {0x00, 0x03}));
  // With a moving speed and the torque off, the device holds still: reads
  // do not move it.
  port->exchange(packet(1, kWrite, {0x20, 0x40, 0x00}), 6);
  // The goal 0x380 is taken without an error, yet the position stays at 0x300 because torque is
  // off.
  port->exchange(packet(1, kWrite, {0x1E, 0x80, 0x03}), 6);
  EXPECT_EQ(port->exchange(packet(1, kRead, {0x24, 2}), 8), packet(1, 0, {0x00, 0x03}));
  EXPECT_EQ(port->exchange(packet(1, kRead, {0x24, 2}), 8), packet(1, 0, {0x00, 0x03}));
}

// The reply to the write has to carry the old ID, or the host could not match it to its request.
// From the next packet on, the old ID is silent and the new one answers.
TEST_F(SimTest, IdWriteAnswersFromOldIdThenMoves) {
  EXPECT_EQ(port->exchange(packet(1, kWrite, {0x03, 9}), 6), packet(1, 0));
  EXPECT_EQ(port->exchange(packet(1, kPing), 0), Bytes{});
  EXPECT_EQ(port->exchange(packet(9, kPing), 6), packet(9, 0));
  // RESET brings the defaults back but keeps the ID.
  sim.set_registers(1, 9, 0x40, {0x55});
  EXPECT_EQ(port->exchange(packet(9, kReset), 6), packet(9, 0));
  EXPECT_EQ(sim.registers(1, 9, 0x03, 1), Bytes{9});
  // The 0x55 put there before the reset is gone, which shows that RESET did more than answer.
  EXPECT_EQ(sim.registers(1, 9, 0x40, 1), Bytes{0});
}

// The devices are added as 9, 2, 5 on top of 1, so replies in order of adding would fail here.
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

// After the address and the count per device come groups of an ID and that many bytes: 1 gets 11
// 01, 3 gets 33 03.
TEST_F(SimTest, SyncWriteReachesTheListedDevicesOnly) {
  sim.add_device(1, 2);
  sim.add_device(1, 3);
  EXPECT_EQ(port->exchange(packet(0xFE, kSyncWrite, {0x1E, 2, 1, 0x11, 0x01, 3, 0x33, 0x03}), 0),
            Bytes{});
  EXPECT_EQ(sim.registers(1, 1, 0x1E, 2), (Bytes{0x11, 0x01}));
  // Device 2 is not listed and keeps its starting goal of 0x200.
  EXPECT_EQ(sim.registers(1, 2, 0x1E, 2), (Bytes{0x00, 0x02}));
  EXPECT_EQ(sim.registers(1, 3, 0x1E, 2), (Bytes{0x33, 0x03}));
}

// The two packets are sent without waiting for a reply in between; the log must still hold them
// whole and in order.
TEST_F(SimTest, HostBytesAreRecordedInOrder) {
  const Bytes a = packet(1, kPing), b = packet(1, kRead, {0, 2});
  port->send(a);
  port->send(b);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  // Waits up to 2000 ms for that many bytes, since the simulator reads the port in its own time.
  // The call without a count below takes what is in the log.
  EXPECT_EQ(sim.host_bytes(1, both.size(), 2000), both);
  sim.clear_log(1);
  EXPECT_EQ(sim.host_bytes(1), Bytes{});
}

// The script is due after 5 ms, split after 3 bytes with a 20 ms gap, and goes out as given,
// although its ID, length and checksum fit no valid reply. It is used up by the next packet, even
// one for the absent device 42, so the ping after it gets a normal status.
TEST_F(SimTest, ScriptedReplyAnswersTheNextPacketOnly) {
  const Bytes script{0xFF, 0xFF, 0xFE, 0x01, 0x00, 0x77};
  sim.script_reply(1, script, 5, 3, 20);
  EXPECT_EQ(port->exchange(packet(42, kPing), script.size()), script);
  EXPECT_EQ(port->exchange(packet(1, kPing), 6), packet(1, 0));
  // Sent without any request from the host, so it is read with receive() and not exchange(), which
  // would flush the input first.
  sim.send_raw(1, {0xAB, 0xCD});
  EXPECT_EQ(port->receive(2), (Bytes{0xAB, 0xCD}));
}

struct FaultCase {
  const char *kind;
  int arg;
  // Needed by the garbage fault alone, as the bytes to send in place of the reply.
  Bytes bytes;
  Bytes reply;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.kind;
}

class FaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

// The second ping shows that "none" lifts the fault fully and that no bytes of the shaped reply
// are left on the line.
TEST_P(FaultTest, ShapesThePingReply) {
  const auto &c = GetParam();
  sim.set_fault(1, 1, c.kind, c.arg, c.bytes);
  EXPECT_EQ(port->exchange(packet(1, kPing), c.reply.size()), c.reply);
  sim.set_fault(1, 1, "none");
  EXPECT_EQ(port->exchange(packet(1, kPing), 6), packet(1, 0));
}

// A ping's status has no parameters, so the length fault starts its filler at 00, 01. The bad
// checksum is FC + 1 = FD, and the zero length gives ~(01 + 00 + 00) = FE.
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

// Two bytes are read, 51 0A, and the fault takes the last away, leaving a valid 7-byte packet.
TEST_F(SimTest, ShortLengthFaultAndForcedErrorByte) {
  sim.set_fault(1, 1, "length", -1);
  EXPECT_EQ(port->exchange(packet(1, kRead, {0, 2}), 7), packet(1, 0, {0x51}));
  sim.set_fault(1, 1, "none");
  sim.set_error(1, 1, 0x01);
  // The forced 0x01 is added to the range error the device finds by itself: 0x01 | 0x08 = 0x09.
  EXPECT_EQ(port->exchange(packet(1, kRead, {0xFF, 2}), 6), packet(1, 0x09));
}

// The forced error byte as a number or by the names of its bits; anything
// else is refused and leaves it as it was.
TEST_F(SimTest, ErrorByteByNumberOrByName) {
  const struct {
    const char *word;
    int byte; // -1: refused
  } cases[] = {
      {"0x24", 0x24},
      {"255", 0xFF},
      {"overheating", 0x04},
      {"input_voltage", 1},
      {"instruction", 0x40},
      {"overheating+overload", 0x24},
      {"range+checksum", 0x18},
      {"angle_limit+range", 0x0A},
      {"256", -1},
      {"hot", -1},
      {"overload+", -1},
      {"+range", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    ASSERT_TRUE(sim.set_error(1, 1, 0x02));
    const std::string reply = sim.try_command(std::string("ERROR 1 1 ") + c.word);
    EXPECT_EQ(reply.rfind("OK", 0) == 0, c.byte >= 0) << reply;
    const int expected = c.byte >= 0 ? c.byte : 0x02;
    EXPECT_EQ(port->exchange(packet(1, kPing), 6), packet(1, static_cast<std::uint8_t>(expected)));
  }
}

// A fault can shape one reply in k: late replies on chosen cycles from the
// control channel alone.
TEST_F(SimTest, AFaultCanShapeOneReplyInK) {
  sim.set_fault(1, 1, "silent");
  // Has to follow set_fault(), because setting a fault goes back to shaping all replies.
  ASSERT_TRUE(sim.set_fault_every(1, 1, 3));
  const Bytes ping = packet(1, kPing);
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    // Replies 3 and 6 are silenced, the others are normal. Asking for 6 bytes on the silent ones
    // too means waiting out the full second, so a reply that was merely late would be noticed.
    EXPECT_EQ(port->exchange(ping, 6), i % 3 == 0 ? Bytes{} : packet(1, 0));
  }
  sim.set_fault(1, 1, "silent"); // a new fault shapes every reply again
  EXPECT_EQ(port->exchange(ping, 6), Bytes{});
}

struct TimingCase {
  const char *name;
  speed_t host_speed;
  // 0 lets the line run at the speed the host has set on its port.
  int fixed_baud;
  int count; // bytes read
  int expect_baud;
};

void PrintTo(const TimingCase &c, std::ostream *os) {
  *os << c.name;
}

class TimingTest : public SimTest, public ::testing::WithParamInterface<TimingCase> {};

// Checks that request and reply together take as long as they would on a real line at that speed.
TEST_P(TimingTest, ReplyTakesTheWireTime) {
  const auto &c = GetParam();
  // The new port is opened before the old one is closed, since the assignment happens after
  // make_unique has returned.
  port = std::make_unique<Port>(sim.port_name(1), c.host_speed);
  sim.set_timing(1, true, c.fixed_baud);
  EXPECT_EQ(sim.line_speed(1), c.expect_baud);
  // The read request is 8 bytes, 6 plus address and count; the reply is 6 plus the bytes read.
  const size_t wire_bytes = 8 + 6 + static_cast<size_t>(c.count);
  // A byte takes 10 bits on the line, with start and stop bit. Fixed9600 has 16 bytes, so
  // 160,000,000 / 9600 = 16,666 us.
  const auto wire_time = std::chrono::microseconds(10'000'000LL * wire_bytes / c.expect_baud);
  const auto t0 = Clock::now();
  port->send(packet(1, kRead, {0x00, static_cast<uint8_t>(c.count)}));
  const Bytes reply = port->receive(6 + c.count, 5000);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(reply.size(), 6u + c.count);
  // The lower bound allows 20 % less than the computed time. The upper one adds a whole second, so
  // a busy machine does not fail the test, while a line running far too slowly does.
  EXPECT_GE(took, wire_time * 8 / 10);
  EXPECT_LT(took, wire_time + std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Table, TimingTest,
                         ::testing::Values(TimingCase{"Fixed9600", B1000000, 9600, 2, 9600},
                                           TimingCase{"Host1500000", B1500000, 0, 100, 1500000},
                                           TimingCase{"Host57600", B57600, 0, 100, 57600}),
                         [](const auto &info) { return std::string(info.param.name); });

// Buses are numbered from 1 without gaps, so the new number equals the count. The inner block
// closes the first port, and the device must still be there for the second one.
TEST_F(SimTest, AddedBusIsIndependentAndSurvivesReopen) {
  const int bus = sim.add_bus();
  ASSERT_GT(bus, 1);
  EXPECT_EQ(sim.bus_count(), bus);
  sim.add_device(bus, 4);
  {
    Port other(sim.port_name(bus));
    EXPECT_EQ(other.exchange(packet(4, kPing), 6), packet(4, 0));
    // Device 1 lives on bus 1 and must not answer here.
    EXPECT_EQ(other.exchange(packet(1, kPing), 0), Bytes{});
  }
  Port again(sim.port_name(bus));
  EXPECT_EQ(again.exchange(packet(4, kPing), 6), packet(4, 0));
  // Nothing sent on the new bus may show up in the log of bus 1.
  EXPECT_EQ(sim.host_bytes(1), Bytes{});
}

// Four threads share one client. Each uses its own two registers, 0x80 + 2 * t, so a wrong value
// read back means that requests or replies of different threads were mixed up.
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
  for (const char *line :
       {"FROB", "ADD 99 1", "ADD 1 2@0", "ADD 1 2 2@fast", "ADD 1 3:0", "ADD 1 3:model",
        "GET 1 1 250 10", "FAULT 1 1 melt", "FAULTEVERY 1 1 0", "SET 1 1 3 FE", "SCRIPT 1 ABC",
        "SPEED 1 7", "SPEED 1 1 0", "ECHO 1 maybe"})
    EXPECT_EQ(sim.try_command(line).rfind("ERR", 0), 0u) << line;
  EXPECT_EQ(sim.try_command("DEVICES 1"), "OK 1"); // a refused ADD adds nothing
}

// A taken ID gets a second device: both answer, one after the other.
TEST_F(SimTest, AddingATakenIdPutsTwoDevicesOnIt) {
  // Device 1 is there from SetUp(), so one more 1 and two 2s make the list 1 1 2 2.
  EXPECT_EQ(sim.try_command("ADD 1 1 2 2"), "OK");
  EXPECT_EQ(sim.try_command("DEVICES 1"), "OK 1 1 2 2");
}

// A device added with a model number reports it; the ZQ-2 (0x0B20) has its
// own layout: the status return level at 0x11, a read-only present current
// at 0x44. Any other number serves the common table.
TEST_F(SimTest, AddedModelReportsItsNumberAndLayout) {
  ASSERT_EQ(sim.try_command("ADD 1 2:0x0B20 3:0x1234"), "OK");
  struct Case {
    int id;
    Bytes model, at_0x10, at_0x44;
  } cases[] = {{1, {0x51, 0x0A}, {2, 0}, {0, 0}},
               {2, {0x20, 0x0B}, {0, 2}, {0x23, 0x01}},
               {3, {0x34, 0x12}, {2, 0}, {0, 0}}};
  for (const Case &c : cases) {
    const auto id = static_cast<uint8_t>(c.id);
    EXPECT_EQ(port->exchange(packet(id, kRead, {0x00, 2}), 8), packet(id, 0, c.model)) << c.id;
    EXPECT_EQ(port->exchange(packet(id, kRead, {0x10, 2}), 8), packet(id, 0, c.at_0x10)) << c.id;
    EXPECT_EQ(port->exchange(packet(id, kRead, {0x44, 2}), 8), packet(id, 0, c.at_0x44)) << c.id;
    // The present current is read-only on the ZQ-2 only.
    EXPECT_EQ(port->exchange(packet(id, kWrite, {0x44, 0x07}), 6), packet(id, c.id == 2 ? 0x08 : 0))
        << c.id;
  }
}

// A device with a speed of its own hears (and carries out) only what a host
// sends at that speed, give or take 3 %; one without answers at any speed.
struct SpeedCase {
  const char *name;
  int device_baud; // 0: none given
  speed_t host_speed;
  bool hears;
};

void PrintTo(const SpeedCase &c, std::ostream *os) {
  *os << c.name;
}

class SpeedTest : public SimTest, public ::testing::WithParamInterface<SpeedCase> {};

// Silence alone could mean that only the reply was lost, so the register is read through the
// control channel too: it stays 0 when the device did not hear the write.
TEST_P(SpeedTest, DeviceHearsItsOwnSpeedOnly) {
  const auto &c = GetParam();
  ASSERT_TRUE(sim.add_device(1, 2, c.device_baud));
  EXPECT_EQ(sim.device_speed(1, 2), c.device_baud);
  port->set_speed(c.host_speed);
  const Bytes write = packet(2, kWrite, {0x40, 0x77});
  EXPECT_EQ(port->exchange(write, c.hears ? 6 : 0), c.hears ? packet(2, 0) : Bytes{});
  EXPECT_EQ(sim.registers(1, 2, 0x40, 1), Bytes{static_cast<uint8_t>(c.hears ? 0x77 : 0)});
  const Bytes ping = packet(0xFE, kPing); // device 1 answers at any speed
  // A broadcast ping shows both devices at once: device 1 has no speed of its own and answers in
  // each case.
  const Bytes both = c.hears ? packet(1, 0) + packet(2, 0) : packet(1, 0);
  EXPECT_EQ(port->exchange(ping, both.size()), both);
}

// 921,600 is 7.8 % below 1,000,000 and so out of reach.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeedTest,
    ::testing::Values(SpeedCase{"At57600HostAt1000000", 57600, B1000000, false},
                      SpeedCase{"At57600HostAt57600", 57600, B57600, true},
                      // What code 34 gives: 57142 bit/s, 0.8 % below the host.
                      SpeedCase{"At57142HostAt57600", 57142, B57600, true},
                      SpeedCase{"At1000000HostAt921600", 1000000, B921600, false},
                      SpeedCase{"At1000000HostAt1000000", 1000000, B1000000, true},
                      SpeedCase{"AnyHostAt9600", 0, B9600, true},
                      SpeedCase{"AnyHostAt1500000", 0, B1500000, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Follows a device through a change of speed: the status still goes out at the old speed, then the
// device is deaf there until the host moves as well.
TEST_F(SimTest, BaudCodeWriteAnsweredAtTheOldSpeedThenTheNewOne) {
  ASSERT_TRUE(sim.set_device_speed(1, 1, 1000000));
  // Code 34: 2,000,000 / 35 = 57142 bit/s.
  EXPECT_EQ(port->exchange(packet(1, kWrite, {0x04, 34}), 6), packet(1, 0));
  EXPECT_EQ(sim.device_speed(1, 1), 57142);
  // The host is still at 1,000,000, where the device no longer listens.
  EXPECT_EQ(port->exchange(packet(1, kPing), 0), Bytes{});
  port->set_speed(B57600);
  EXPECT_EQ(port->exchange(packet(1, kPing), 6), packet(1, 0));
  // A broadcast write moves every device that hears it, and only those.
  sim.add_device(1, 2, 1000000);
  sim.add_device(1, 3);
  EXPECT_EQ(port->exchange(packet(0xFE, kWrite, {0x04, 16}), 0), Bytes{});
  EXPECT_EQ(sim.device_speed(1, 1), 117647);
  // Device 2 was added at 1,000,000 and did not hear the broadcast, which was sent at 57,600.
  EXPECT_EQ(sim.device_speed(1, 2), 1000000);
  EXPECT_EQ(sim.device_speed(1, 3), 117647); // it was any speed, now this one
  // Code 16 gives 2,000,000 / 17 = 117647; 115,200 is 2.1 % below that, so devices 1 and 3 hear it
  // and device 2 does not.
  port->set_speed(B115200);
  EXPECT_EQ(port->exchange(packet(0xFE, kPing), 12), packet(1, 0) + packet(3, 0));
  // The control request sets the register too, to the nearest code.
  ASSERT_TRUE(sim.set_device_speed(1, 2, 9600));
  // Code 207 stands for 2,000,000 / 208 = 9615, the nearest to 9600. The device's own speed is set
  // to the figure asked for, the register to its closest code.
  EXPECT_EQ(sim.registers(1, 2, 0x04, 1), Bytes{207});
  ASSERT_TRUE(sim.set_device_speed(1, 2, 0));
  EXPECT_EQ(sim.device_speed(1, 2), 0);
}

// With echo on, the host reads back what it wrote before any reply; with line
// timing, both at the line's pace.
struct EchoCase {
  const char *name;
  int fixed_baud; // 0: line timing off
  Bytes request;
  Bytes reply;
};

void PrintTo(const EchoCase &c, std::ostream *os) {
  *os << c.name;
}

class EchoTest : public SimTest, public ::testing::WithParamInterface<EchoCase> {};

// Reads the echo and the reply apart, so a reply that got ahead of the echo would fail the first
// comparison.
TEST_P(EchoTest, HostBytesComeBackFirst) {
  const auto &c = GetParam();
  sim.add_device(1, 2, 57600); // hears nothing at 1,000,000
  ASSERT_TRUE(sim.set_echo(1, true));
  if (c.fixed_baud)
    sim.set_timing(1, true, c.fixed_baud);
  const auto t0 = Clock::now();
  port->send(c.request);
  const Bytes echo = port->receive(c.request.size(), 3000);
  const auto echoed = Clock::now() - t0;
  EXPECT_EQ(echo, c.request);
  Bytes reply = c.reply.empty() ? Bytes{} : port->receive(c.reply.size(), 3000);
  const auto replied = Clock::now() - t0;
  // Looks for bytes beyond the reply: 100 ms when there should be none at all, 30 ms after a
  // reply.
  reply = reply + port->receive(1, c.reply.empty() ? 100 : 30);
  EXPECT_EQ(reply, c.reply);
  if (c.fixed_baud) {
    // 10,000,000 / 9600 is 1041 us a byte. TimedPing has 6 bytes of echo and 6 of reply, so about
    // 12.5 ms, of which 80 % must have passed.
    const auto byte_time = std::chrono::microseconds(10'000'000LL / c.fixed_baud);
    EXPECT_GE(echoed, byte_time * static_cast<long>(c.request.size()) * 8 / 10);
    EXPECT_GE(replied, byte_time * static_cast<long>(c.request.size() + c.reply.size()) * 8 / 10);
    EXPECT_LT(replied, byte_time * static_cast<long>(c.request.size() + c.reply.size()) +
                           std::chrono::seconds(1));
  }
  // With echo off again, the same port must get the reply alone.
  sim.set_echo(1, false);
  EXPECT_EQ(port->exchange(packet(1, kPing), 6), packet(1, 0));
}

// The echo does not depend on anyone hearing the packet or on the bytes forming one: NoFrame sends
// three loose bytes and gets them back.
INSTANTIATE_TEST_SUITE_P(
    Table, EchoTest,
    ::testing::Values(
        EchoCase{"Ping", 0, packet(1, kPing), packet(1, 0)},
        EchoCase{"Read", 0, packet(1, kRead, {0x00, 3}), packet(1, 0, {0x51, 0x0A, 0x17})},
        EchoCase{"AbsentDevice", 0, packet(7, kPing), {}},
        EchoCase{"DeviceAtAnotherSpeed", 0, packet(2, kPing), {}},
        EchoCase{"BroadcastPing", 0, packet(0xFE, kPing), packet(1, 0)},
        EchoCase{"NoFrame", 0, {0x00, 0xFF, 0x13}, {}},
        EchoCase{"TimedPing", 9600, packet(1, kPing), packet(1, 0)},
        EchoCase{"TimedRead", 9600, packet(1, kRead, {0x00, 3}), packet(1, 0, {0x51, 0x0A, 0x17})},
        EchoCase{"TimedAbsentDevice", 9600, packet(7, kPing), {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The delay of 1500 ms is longer than the second that receive() waits by default, so an echo
// queued behind the late reply would not arrive in time.
TEST_F(SimTest, EchoGoesAheadOfAReplyMadeLate) {
  sim.set_echo(1, true);
  sim.set_fault(1, 1, "delay", 1500);
  port->send(packet(1, kPing));
  EXPECT_EQ(port->receive(6), packet(1, kPing));
  // The host gives up and sends again: its bytes come back at once, the late
  // reply only when it is due.
  port->send(packet(7, kPing));
  EXPECT_EQ(port->receive(6), packet(7, kPing));
  // The late reply was not yet made when the second send() flushed the input, so it is still to
  // come.
  EXPECT_EQ(port->receive(6, 5000), packet(1, 0));
}

TEST_F(SimTest, BroadcastCodeWriteThenTheHostMovesAtOnce) {
  ASSERT_TRUE(sim.set_device_speed(1, 1, 1000000));
  // Lets the simulator see the port at 1,000,000 first; that becomes the speed before the change.
  ASSERT_EQ(port->exchange(packet(1, kPing), 6), packet(1, 0));
  // The simulator reads the write only after the host has changed speed;
  // it still counts as sent at the speed before.
  port->send(packet(0xFE, kWrite, {0x04, 34}));
  port->set_speed(B57600);
  // The host is at 57,600 now. Device 1 answers only if it took the broadcast as sent at 1,000,000
  // and moved to 57142.
  EXPECT_EQ(port->exchange(packet(1, kPing), 6), packet(1, 0));
  EXPECT_EQ(sim.device_speed(1, 1), 57142);
}

TEST_F(SimTest, HelpListsEveryRequestWithItsArguments) {
  const std::vector<std::string> listed = sim.requests();
  std::vector<std::string> names;
  for (const auto &r : listed)
    names.push_back(r.substr(0, r.find(' ')));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "HELP",       "PING",    "RESET",     "BUSES",  "ADDBUS",  "NAME",   "PATH",
                       "TAP",        "DEVICES", "ADD",       "SPEED",  "ECHO",    "CLEAR",  "LOG",
                       "SEND",       "SCRIPT",  "TIMING",    "STALLS", "LATENCY", "REMOVE", "FAULT",
                       "FAULTEVERY", "ERROR",   "GROUPREAD", "GET",    "SET"}));
  for (const char *entry :
       {"ADD bus id[@baud][:model]...", "SPEED bus [id [baud|auto]]", "ECHO bus [on|off]",
        "GET bus id address count", "ERROR bus id byte|name[+name...]"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), entry), listed.end()) << entry;
}

// -1 tells "not watching" apart from 0, a watch that found no stall. Switching the watch off has
// to bring -1 back.
TEST_F(SimTest, StallsAreWatchedOnlyWhenAsked) {
  EXPECT_EQ(sim.longest_stall_us(), -1) << "not watching";
  ASSERT_TRUE(sim.watch_stalls(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long long us = sim.longest_stall_us();
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 400000) << "it looks at its lines every 2 ms, not once in the 500 ms";
  ASSERT_TRUE(sim.watch_stalls(false));
  EXPECT_EQ(sim.longest_stall_us(), -1);
}

// Group reads on the wire: the replies one after the other, in list order,
// none for an absent device, none overlapping (with line timing, each after
// the one ahead of it plus the device's return delay).
TEST_F(SimTest, GroupReadRepliesFollowEachOtherOnTheLine) {
  sim.add_device(1, 3);
  sim.set_registers(1, 3, 0x05, {250}); // 500 us
  // Asks for one byte at 0x03, the ID register, so each reply names its sender twice. Device 9
  // does not exist and must leave no gap in the replies.
  const Bytes sync = packet(0xFE, kSyncRead, {0x03, 1, 3, 9, 1});
  const Bytes replies = packet(3, 0, {3}) + packet(1, 0, {1});
  EXPECT_EQ(port->exchange(sync, replies.size()), replies);
  sim.set_timing(1, true, 9600);
  const auto t0 = Clock::now();
  // The same bytes as without line timing: the timing may change when they come, but not what
  // comes.
  EXPECT_EQ(port->exchange(sync, replies.size()), replies);
  const auto took = Clock::now() - t0;
  // Request, both replies and the return delays: 24 bytes at 9,600 bit/s.
  const auto wire_time = std::chrono::microseconds(10'000'000LL * 24 / 9600 + 500 + 20);
  EXPECT_GE(took, wire_time * 9 / 10);
  EXPECT_LT(took, wire_time + std::chrono::seconds(1));
}

// A device without group reads keeps silent in them, on the command line and
// through the control channel; the others answer in their turn.
TEST(CommandLine, WithoutGroupRead) {
  // The callback turns a refusal reported by the client into a test failure that shows the request
  // and its reply.
  zqsim::SimClient own(
      [](const std::string &request, const std::string &reply) {
        ADD_FAILURE() << "zqsim: '" << request << "' -> '" << reply << "'";
      },
      {"--devices", "1,2,3", "--without-group-read", "2,7"});
  ASSERT_EQ(own.failure(), "");
  Port port(own.port_name(1));
  const Bytes bulk = packet(0xFE, kBulkRead, {0x00, 1, 1, 0x03, 1, 2, 0x03, 1, 3, 0x03});
  const Bytes one = packet(1, 0, {1}), two = packet(2, 0, {2}), three = packet(3, 0, {3});
  // Replies of 7 bytes each: 14 for two devices, 21 once device 2 takes part.
  EXPECT_EQ(port.exchange(bulk, 14), one + three);
  // Without a further argument the request only asks for the state.
  EXPECT_EQ(own.command("GROUPREAD 1 2"), "OK off");
  EXPECT_TRUE(own.set_group_read(1, 2, true));
  EXPECT_EQ(port.exchange(bulk, 21), one + two + three);
  EXPECT_TRUE(own.set_group_read(1, 3, false));
  // The list is 3, 2 and device 3 has just been switched off, so device 2 answers although the one
  // ahead of it stays silent.
  EXPECT_EQ(port.exchange(packet(0xFE, kSyncRead, {0x03, 1, 3, 2}), 7), two);
  // A device added later with a listed ID has none either.
  own.add_device(1, 7);
  EXPECT_EQ(own.command("GROUPREAD 1 7"), "OK off");
  EXPECT_EQ(own.command("GROUPREAD 1 1"), "OK on");
}

// The USB serial bridge: the reply reaches the host only once the bridge's
// latency has run out after its last byte, or at once when it fills the
// bridge's 62-byte buffer.
struct LatencyCase {
  const char *name;
  int latency_ms;
  int fixed_baud; // line timing at this speed; 0: off
  int count;      // bytes read: the reply is 6 more
  int first;      // bytes expected before the latency has run out
  // The time for the whole exchange, from the request to the last byte.
  int at_least_ms, below_ms;
};

void PrintTo(const LatencyCase &c, std::ostream *os) {
  *os << c.name;
}

class LatencyTest : public SimTest, public ::testing::WithParamInterface<LatencyCase> {};

// Splits the reply in two: what must come before the latency has run out, and what must wait for
// it. When nothing may come early, receive(0) returns at once, and the lower time bound is what
// shows that the reply was held.
TEST_P(LatencyTest, HeldUntilTheTimerOrAFullBuffer) {
  const auto &c = GetParam();
  if (c.fixed_baud)
    sim.set_timing(1, true, c.fixed_baud);
  ASSERT_TRUE(sim.set_adapter_latency(1, c.latency_ms));
  const auto t0 = Clock::now();
  port->send(packet(1, kRead, {0x00, static_cast<uint8_t>(c.count)}));
  // Waits 80 % of the latency at most, so bytes that came only with the timer would be missing
  // from this part.
  const Bytes first = port->receive(static_cast<size_t>(c.first), c.latency_ms * 8 / 10);
  EXPECT_EQ(first.size(), static_cast<size_t>(c.first));
  const Bytes rest = port->receive(static_cast<size_t>(6 + c.count - c.first), 5000);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(first.size() + rest.size(), static_cast<size_t>(6 + c.count));
  EXPECT_GE(took, std::chrono::milliseconds(c.at_least_ms));
  EXPECT_LT(took, std::chrono::milliseconds(c.below_ms));
}

// 56 bytes read make a reply of 62, which fills the buffer and goes out at once: with 500 ms of
// latency it is there within 400. 60 bytes make 66, so 62 come at once and the last 4 wait for the
// timer.
INSTANTIATE_TEST_SUITE_P(
    Table, LatencyTest,
    ::testing::Values(LatencyCase{"WordRead", 40, 0, 2, 0, 40, 1040},
                      // 16 bytes at 57,600 bit/s (2.8 ms), then the latency.
                      LatencyCase{"WordReadLineTiming", 40, 57600, 2, 0, 42, 1040},
                      LatencyCase{"FullBufferAtOnce", 500, 0, 56, 62, 0, 400},
                      LatencyCase{"FullBufferThenTheRest", 500, 0, 60, 62, 500, 1500},
                      LatencyCase{"FullBufferLineTiming", 500, 1000000, 56, 62, 0, 400}),
    [](const auto &info) { return std::string(info.param.name); });

struct ByteStringCase {
  const char *text;
  // No case sets zero bytes as a valid value, so an empty list is free to mean a refusal.
  Bytes bytes; // empty: refused
};

void PrintTo(const ByteStringCase &c, std::ostream *os) {
  *os << c.text;
}

class ByteStringTest : public SimTest, public ::testing::WithParamInterface<ByteStringCase> {};

// A refused value must leave the register at the 0 it had after the reset, with no part of the
// text written.
TEST_P(ByteStringTest, SetTakesIt) {
  const auto &c = GetParam();
  const std::string reply = sim.try_command(std::string("SET 1 1 0x40 ") + c.text);
  if (c.bytes.empty()) {
    EXPECT_EQ(reply.rfind("ERR", 0), 0u) << reply;
    EXPECT_EQ(sim.registers(1, 1, 0x40, 1), Bytes{0});
  } else {
    EXPECT_EQ(reply, "OK");
    EXPECT_EQ(sim.registers(1, 1, 0x40, c.bytes.size()), c.bytes);
  }
}

// An item in a list with commas may be a single digit, as 3 is for 03, but a value standing alone
// needs whole bytes, so 0xA and A1B are refused. Empty items and a second 0x are refused too.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteStringTest,
    ::testing::Values(
        ByteStringCase{"A1b2", {0xA1, 0xB2}}, ByteStringCase{"0xA1B2", {0xA1, 0xB2}},
        ByteStringCase{"0XA1B2", {0xA1, 0xB2}}, ByteStringCase{"0xA1,0xB2,0x3", {0xA1, 0xB2, 0x03}},
        ByteStringCase{"A1,B2,3,4455", {0xA1, 0xB2, 0x03, 0x44, 0x55}}, ByteStringCase{"0x", {}},
        ByteStringCase{"0xA", {}}, ByteStringCase{"A1B", {}}, ByteStringCase{"A1,,B2", {}},
        ByteStringCase{"A1,", {}}, ByteStringCase{"0xG1", {}}, ByteStringCase{"0x0xA1", {}}),
    [](const auto &info) {
      // Test names may hold only letters, digits and underscores and must differ, so other
      // characters become underscores and the index is added: "A1,,B2" becomes A1__B2_8.
      std::string name;
      // The cast is needed because isalnum() is undefined for negative char values.
      for (const char *p = info.param.text; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name + "_" + std::to_string(info.index);
    });

// The options that set up every bus at start, on a simulator of its own.
TEST(CommandLine, SpeedsTimingAndEchoForEveryBus) {
  zqsim::SimClient own(
      [](const std::string &request, const std::string &reply) {
        ADD_FAILURE() << "zqsim: '" << request << "' -> '" << reply << "'";
      },
      {"--baud", "9600", "--devices", "1@57600,0x2", "--line-timing", "--echo"});
  ASSERT_EQ(own.failure(), "");
  EXPECT_EQ(own.device_speed(1, 1), 57600);
  EXPECT_EQ(own.device_speed(1, 2), 9600);
  own.add_device(1, 3);
  EXPECT_EQ(own.device_speed(1, 3), 9600);
  Port port(own.port_name(1), B9600);
  // Echo and reply at 9,600 bit/s: twelve bytes, 12.5 ms on the wire.
  const auto t0 = Clock::now();
  // Twelve bytes are the 6 of the echo followed by the 6 of the status.
  EXPECT_EQ(port.exchange(packet(2, kPing), 12), packet(2, kPing) + packet(2, 0));
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::microseconds(10'000));
  EXPECT_LT(took, std::chrono::seconds(2));
  // Device 1 listens at 57,600 and the port is at 9600, so nothing but the echo comes.
  EXPECT_EQ(port.exchange(packet(1, kPing), 6), packet(1, kPing)); // echo only
  const int added = own.add_bus();
  // A bus added later takes over the options given at start.
  EXPECT_EQ(own.command("ECHO " + std::to_string(added)), "OK on");
  own.reset();
  // A reset switches echo off, even though the command line had switched it on.
  EXPECT_EQ(own.command("ECHO 1"), "OK off");
}

struct OptionsCase {
  std::vector<std::string> args;
  int status;
};

void PrintTo(const OptionsCase &c, std::ostream *os) {
  for (const auto &a : c.args)
    *os << a << ' ';
}

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

// Starts the real program and looks at its exit status alone: 0 for help, 2 for options it cannot
// use.
TEST_P(OptionsTest, ExitStatus) {
  const auto &c = GetParam();
  // posix_spawn() wants pointers to non-const char. The strings belong to the test's parameter and
  // stay alive through the call.
  std::vector<char *> argv{const_cast<char *>(kZqsimExecutable)};
  for (const auto &a : c.args)
    argv.push_back(const_cast<char *>(a.c_str()));
  // The argument list has to end in a null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Usage and error text would otherwise mix with the test's own output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, kZqsimExecutable, &actions, nullptr, argv.data(), nullptr), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // An end by signal is not an exit status, so it has to be ruled out before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.status);
}

// --help wins over the option ahead of it. The others are refused: speeds that are not a positive
// number, 254 as a device ID (0xFE is the broadcast address), a missing value, and a value for
// --echo, which takes none.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsTest,
    ::testing::Values(OptionsCase{{"--devices", "1@57600", "--help"}, 0},
                      OptionsCase{{"--devices", "1@fast"}, 2}, OptionsCase{{"--devices", "1@0"}, 2},
                      OptionsCase{{"--device", "254"}, 2}, OptionsCase{{"--baud", "-9600"}, 2},
                      OptionsCase{{"--baud"}, 2}, OptionsCase{{"--echo", "on"}, 2}));

// The control channel under abuse, on a simulator of its own: started here
// (its pid is needed), its READY line read from a pipe.
class OwnSim {
public:
  // Returns only when the READY line has been read, so the control port and the bus are there for
  // the test to use.
  OwnSim() {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, and it has no use for the reading end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char *argv[] = {const_cast<char *>(kZqsimExecutable), const_cast<char *>("--devices"),
                    const_cast<char *>("1"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, kZqsimExecutable, &actions, nullptr, argv, nullptr), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its writing end, or the read below would wait without end if the
    // child died before printing a line.
    close(out[1]);
    std::string line;
    char ch = 0;
    while (read(out[0], &ch, 1) == 1 && ch != '\n')
      line += ch;
    close(out[0]);
    const auto at = line.find("control=127.0.0.1:");
    EXPECT_NE(at, std::string::npos) << line;
    port = std::atoi(line.c_str() + at + 18);
    const auto bus_at = line.find("bus1=") + 5;
    // The name runs to the next space, or to the end of the line if there is none.
    bus = line.substr(bus_at, line.find(' ', bus_at) - bus_at);
  }
  ~OwnSim() {
    // The check matters: ends_on_sigterm() sets pid to -1 after a successful wait, and kill(-1)
    // would signal all processes the user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Two copies would both kill and wait for the same process.
  OwnSim(const OwnSim &) = delete;
  OwnSim &operator=(const OwnSim &) = delete;

  // A new connection to the control channel (blocking unless asked).
  int connect_control(bool nonblocking = false) const {
    // The caller owns the descriptor and closes it. A non-blocking connect may still be under way
    // on return, which shows as EINPROGRESS.
    const int fd = socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    EXPECT_TRUE(rc == 0 || (nonblocking && errno == EINPROGRESS)) << std::strerror(errno);
    return fd;
  }
  // What arrives on fd until it ends (or a line has, if asked) or
  // timeout_ms pass.
  static std::string until_end(int fd, int timeout_ms, bool one_line = false) {
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    // Polls in steps of 50 ms, so the deadline is checked often even when nothing arrives.
    while (Clock::now() < end && poll(&p, 1, 50) >= 0) {
      if (!(p.revents & (POLLIN | POLLHUP)))
        continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      // The marker lets a caller tell a closed connection from a timeout, which returns the bytes
      // alone.
      if (n <= 0)
        return got + "<end>";
      got.append(buf, static_cast<size_t>(n));
      if (one_line && got.find('\n') != std::string::npos)
        break;
    }
    return got;
  }
  // One request on a fresh connection; its reply line.
  std::string request(const std::string &line) const {
    const int fd = connect_control();
    const std::string text = line + "\n";
    // MSG_NOSIGNAL turns a send to a closed connection into an error; the SIGPIPE it would raise
    // otherwise would end the whole test program.
    EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    std::string reply = until_end(fd, 2000, true);
    close(fd);
    // If the connection ended before a full line, there is no newline to cut at, and the text
    // comes back with its end marker.
    return reply.substr(0, reply.find('\n'));
  }
  // Whether SIGTERM ends it, with status 0, within timeout_ms.
  bool ends_on_sigterm(int timeout_ms) {
    kill(pid, SIGTERM);
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (Clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // The process has been waited for and its number may be used again, so the destructor must
        // not signal it.
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t pid = -1;
  int port = 0;
  std::string bus;
};

// The 70 KiB hold no newline, so they count as one unfinished request. The client gets an error
// line, then the end of its connection, while a new client is served as usual.
TEST(ControlChannel, OverlongRequestLineIsRefusedAndTheClientDropped) {
  OwnSim own;
  const int fd = own.connect_control();
  const std::string flood(70 * 1024, 'A');
  // The result is not checked, because the simulator may drop the connection before it has taken
  // all the bytes.
  send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
  const std::string reply = OwnSim::until_end(fd, 5000);
  close(fd);
  EXPECT_EQ(reply.rfind("ERR request line longer than", 0), 0u) << reply.substr(0, 80);
  EXPECT_EQ(reply.substr(reply.size() - 5), "<end>");
  EXPECT_EQ(own.request("PING"), "OK zqsim");
}

// A client that sends requests without end and reads no reply: the bus is
// still answered, other clients too, and SIGTERM still ends the simulator.
TEST(ControlChannel, FloodingClientLeavesTheBusesServed) {
  OwnSim own;
  const int flooder = own.connect_control();
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::string lines;
    // A batch of at least 64 KiB of valid requests, each of which asks for a reply that is never
    // read.
    while (lines.size() < 64 * 1024)
      lines += "GET 1 1 0 64\n";
    // send() blocks once the buffers on the way are full, and the loop ends when it fails, as it
    // does after the simulator has gone.
    while (!done && send(flooder, lines.data(), lines.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  Port port(own.bus);
  // The ping must be answered within a second, twenty times in a row, while the flood goes on.
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(port.exchange(packet(1, kPing), 6), packet(1, 0));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  }
  EXPECT_EQ(own.request("PING"), "OK zqsim");
  // Sent while the flooding client is still connected, so open work for it must not keep the
  // simulator from ending.
  EXPECT_TRUE(own.ends_on_sigterm(5000));
  done = true;
  // Wakes the thread if it is still blocked in send(), so that join() can return. The descriptor
  // is closed only after that, as its number could otherwise be reused while the thread still
  // holds it.
  shutdown(flooder, SHUT_RDWR);
  flood.join();
  close(flooder);
}

// Out of descriptors, with connections waiting: SIGTERM still ends it.
TEST(ControlChannel, EndsOnSigtermWithoutDescriptors) {
  OwnSim own;
  // The limit is lowered from outside, on a running process. Descriptors it already has stay open,
  // but it cannot get a number of 12 or above.
  const rlimit few{12, 12};
  ASSERT_EQ(prlimit(own.pid, RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<int> connections;
  // 24 connections are more than the limit leaves room for. They are made without blocking, so the
  // test does not hang on those nobody accepts.
  for (int i = 0; i < 24; ++i)
    connections.push_back(own.connect_control(true));
  // Gives the simulator time to run out of descriptors before the signal comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(own.ends_on_sigterm(5000));
  for (int fd : connections)
    close(fd);
}

// Only the simulator's own user may use the control channel (checked where
// the test may become another user).
TEST(ControlChannel, OtherUsersAreRefused) {
  // Only root can change to another user here, so the test is skipped for anyone else.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs to become another user";
  OwnSim own;
  // The simulator is already running as root; the child becomes another user and then connects to
  // it.
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user has changed, the process has no right left to change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(3);
    const int fd = own.connect_control();
    send(fd, "PING\n", 5, MSG_NOSIGNAL);
    const std::string reply = OwnSim::until_end(fd, 2000);
    // The connection must end without a single byte of reply. _exit() leaves without running the
    // destructor of OwnSim, which would kill the simulator the parent still needs.
    _exit(reply == "<end>" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 3: could not change user";
  // The simulator's own user is still served after another was turned away.
  EXPECT_EQ(own.request("PING"), "OK zqsim");
}

} // namespace
