// SPDX-License-Identifier: MIT
// A zq::Port's retry policy against simulated devices: which failures of a
// single read, write or ping are asked again, how often, what the counters
// say, and what the host put on the wire for it.
#include "fixture.h"
#include "zqlib.hpp"

#include <string>
#include <thread>
#include <vector>

namespace zqtest {
namespace {

class CppRetryTest : public BusTest {};

enum class Call { read, write, ping, reset, read_bad_id };

constexpr std::uint16_t kAddress = 0x1E; // goal position: read and written
constexpr std::uint16_t kValue = 0x0155;
constexpr std::uint16_t kDefaultOn = ZQ_STATUS_TIMEOUT | ZQ_STATUS_CHECKSUM;

Bytes request_of(Call call) {
  switch (call) {
  case Call::read:
    return packet(1, INST_READ, {kAddress, 2});
  case Call::write:
    return packet(1, INST_WRITE, {kAddress, kValue & 0xFF, kValue >> 8});
  case Call::ping:
    return packet(1, INST_PING);
  case Call::reset:
    return packet(1, INST_RESET);
  case Call::read_bad_id:
    break;
  }
  return {};
}

bool same(const zq::RetryCounters &a, const zq::RetryCounters &b) {
  return a.calls == b.calls && a.retries == b.retries && a.recovered == b.recovered &&
         a.failed == b.failed;
}

std::string show(const zq::RetryCounters &c) {
  return "calls " + std::to_string(c.calls) + ", retries " + std::to_string(c.retries) +
         ", recovered " + std::to_string(c.recovered) + ", failed " + std::to_string(c.failed);
}

// Device 1 answers calls, its fault shaping one reply in `every` (the
// every-th, 2·every-th, ...), or forcing an error byte into every reply.
// Each row makes its calls in a row and states how each ended, the requests
// the host wrote, and the counters.
TEST_F(CppRetryTest, OnlyTheFailuresOfThePolicyAreAskedAgainAsOftenAsItSays) {
  struct Line {
    const char *fault = "none"; // a fault kind of the simulator
    int every = 1;              // the fault shapes one reply in `every`
    int arg = 0;                // the fault's argument
    Bytes bytes{};              // a garbage fault's bytes
    int error = 0;              // forced into every reply's error byte
  };
  struct Case {
    Call call;
    Line line;
    zq::RetryPolicy policy;
    const char *results; // each call in turn: 'y' succeeded, 'n' failed
    int requests;        // requests the host wrote, all the same
    zq::RetryCounters counters;
    const char *what;
    double least_ms = 0; // the calls take at least this long
  };
  const std::uint16_t all = zq::kRetryable;
  const std::uint16_t timeout = ZQ_STATUS_TIMEOUT;
  const std::uint16_t with_id = kDefaultOn | ZQ_STATUS_ID_MISMATCH;
  const std::uint16_t with_noise = kDefaultOn | ZQ_STATUS_INVALID;
  const Bytes noise = hex("01 02 03 04 05 06 07 08"); // no FF FF: no status packet
  const Case cases[] = {
      {Call::read, {"silent", 2}, {}, "yny", 3, {3, 0, 0, 1}, "no policy: a lost reply fails"},
      {Call::read, {"silent", 2}, {1}, "yyy", 5, {3, 2, 2, 0}, "a lost read reply"},
      {Call::write, {"silent", 2}, {1}, "yyy", 5, {3, 2, 2, 0}, "a lost write reply"},
      {Call::ping, {"silent", 2}, {1}, "yyy", 5, {3, 2, 2, 0}, "a lost ping reply"},
      {Call::read, {"badsum", 2}, {1}, "yyy", 5, {3, 2, 2, 0}, "a broken checksum"},
      {Call::read, {"badsum", 2}, {1, timeout}, "yny", 3, {3, 0, 0, 1}, "timeout-only: checksum"},
      {Call::read, {"silent"}, {2}, "n", 3, {1, 2, 0, 1}, "every reply lost: 1 + 2 attempts"},
      {Call::write, {"silent"}, {3}, "n", 4, {1, 3, 0, 1}, "every reply lost: 1 + 3 attempts"},
      {Call::read, {"badsum", 2}, {1, kDefaultOn, 300}, "yyy", 5, {3, 2, 2, 0}, "a pause", 600},
      // The device's answer, whatever the policy.
      {Call::read, {.error = 0x08}, {3, all}, "n", 1, {1, 0, 0, 1}, "a read's error bit"},
      {Call::write, {.error = 0x10}, {3, all}, "n", 1, {1, 0, 0, 1}, "a write's error bit"},
      {Call::ping, {.error = 0x40}, {3, all}, "n", 1, {1, 0, 0, 1}, "a ping's error bit"},
      {Call::read, {"length", 1, 1}, {3, all}, "n", 1, {1, 0, 0, 1}, "a reply of wrong length"},
      {Call::read_bad_id, {}, {3, all}, "n", 0, {1, 0, 0, 1}, "a refused argument"},
      {Call::reset, {"silent"}, {3, all}, "n", 1, {0, 0, 0, 0}, "a reset: made once"},
      // Asked again only when the policy names them.
      {Call::read, {"wrongid", 2, 9}, {1}, "yny", 3, {3, 0, 0, 1}, "another ID, by default"},
      {Call::read, {"wrongid", 2, 9}, {1, with_id}, "yyy", 5, {3, 2, 2, 0}, "another ID, named"},
      {Call::read, {"garbage", 2, 0, noise}, {1}, "yny", 3, {3, 0, 0, 1}, "noise, by default"},
      {Call::read, {"garbage", 2, 0, noise}, {1, with_noise}, "yyy", 5, {3, 2, 2, 0}, "noise"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim().reset();
    sim().add_device(kBus, 1);
    zq::Port port(sim().port_name(kBus).c_str(), kBaud);
    ASSERT_TRUE(port.is_open());
    port.set_timeout_offset(kTestOffset);
    port.set_retry(c.policy);
    if (std::string(c.line.fault) != "none") {
      ASSERT_TRUE(sim().set_fault(kBus, 1, c.line.fault, c.line.arg, c.line.bytes));
      ASSERT_TRUE(sim().set_fault_every(kBus, 1, c.line.every));
    }
    if (c.line.error != 0) {
      ASSERT_TRUE(sim().set_error(kBus, 1, static_cast<std::uint8_t>(c.line.error)));
    }
    wire(0);
    std::string results;
    const double took = elapsed_ms([&] {
      for (std::size_t i = 0; c.results[i] != '\0'; ++i) {
        bool ok = false;
        switch (c.call) {
        case Call::read: {
          const auto r = port.read_word(1, kAddress);
          ok = r.ok();
          if (ok) {
            EXPECT_EQ(r.value(), 0x0200) << "the default goal position";
          }
          break;
        }
        case Call::write:
          ok = port.write_word(1, kAddress, kValue).ok();
          break;
        case Call::ping:
          ok = port.ping(1).ok();
          break;
        case Call::reset:
          ok = port.reset(1).ok();
          break;
        case Call::read_bad_id: {
          const auto r = port.read_word(0xFE, kAddress);
          ok = r.ok();
          EXPECT_TRUE(r.status().bad_id());
          break;
        }
        }
        results += ok ? 'y' : 'n';
      }
    });
    EXPECT_EQ(results, c.results);
    EXPECT_TRUE(same(port.retry_counters(), c.counters))
        << show(port.retry_counters()) << ", expected " << show(c.counters);
    EXPECT_GE(took, c.least_ms);
    const Bytes one = request_of(c.call);
    Bytes expected;
    for (int k = 0; k < c.requests; ++k) {
      expected = expected + one;
    }
    EXPECT_EQ(wire(expected.size()), expected);
    if (c.call == Call::write) {
      EXPECT_EQ(registers(1, kAddress, 2), hex("55 01"));
    }
    port.reset_retry_counters();
    EXPECT_TRUE(same(port.retry_counters(), {}));
  }
}

// The policy as it is kept, and a port that is not open: never asked again.
TEST_F(CppRetryTest, APolicyIsKeptWithinItsBoundsAndAClosedPortIsNeverAskedAgain) {
  zq::Port none("/dev/zq-no-such-port", kBaud);
  ASSERT_FALSE(none.is_open());
  EXPECT_EQ(none.retry().count, 0) << "no retry by default";
  EXPECT_EQ(none.retry().on, kDefaultOn);
  none.set_retry({-2, 0xFFFF, -5});
  EXPECT_EQ(none.retry().count, 0);
  EXPECT_EQ(none.retry().on, zq::kRetryable);
  EXPECT_EQ(none.retry().pause_ms, 0);
  none.set_retry({5, kDefaultOn, 1e12});
  EXPECT_EQ(none.retry().pause_ms, zq::kMaxRetryPauseMs);
  const double took = elapsed_ms([&] { EXPECT_TRUE(none.ping(1).status().not_ready()); });
  EXPECT_LT(took, 1000) << "not paused for: nothing was asked again";
  EXPECT_TRUE(same(none.retry_counters(), {1, 0, 0, 1})) << show(none.retry_counters());
  // Moving a port moves its policy and its counters.
  zq::Port moved = std::move(none);
  EXPECT_EQ(moved.retry().count, 5);
  EXPECT_TRUE(same(moved.retry_counters(), {1, 0, 0, 1})) << show(moved.retry_counters());
}

// Two threads reading through one port, one reply in 2 broken: every call
// and every attempt is counted once (the counters are shared), whichever
// thread's attempt met the broken reply.
TEST_F(CppRetryTest, CountersAddUpWhenThreadsShareAPort) {
  sim().add_device(kBus, 1);
  zq::Port port(sim().port_name(kBus).c_str(), kBaud);
  ASSERT_TRUE(port.is_open());
  port.set_timeout_offset(kTestOffset);
  port.set_retry({1});
  ASSERT_TRUE(sim().set_fault(kBus, 1, "badsum"));
  ASSERT_TRUE(sim().set_fault_every(kBus, 1, 2));
  wire(0);
  constexpr int kEach = 15;
  int ok[2] = {0, 0};
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ok[t] += port.read_word(1, kAddress).ok() ? 1 : 0;
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  const zq::RetryCounters c = port.retry_counters();
  EXPECT_EQ(c.calls, 2u * kEach);
  EXPECT_EQ(c.failed, 2u * kEach - static_cast<unsigned>(ok[0] + ok[1]));
  EXPECT_EQ(c.retries, c.recovered + c.failed)
      << "one retry for each call whose first attempt failed";
  EXPECT_GT(c.recovered, 0u);
  const Bytes one = request_of(Call::read);
  const std::size_t requests = c.calls + c.retries;
  EXPECT_EQ(wire(requests * one.size()).size(), requests * one.size());
}

} // namespace
} // namespace zqtest
