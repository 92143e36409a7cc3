// SPDX-License-Identifier: MIT
// Motion by the clock, without a pty: goal position, moving speed and torque
// enable drive present position, speed, load and moving; goals outside the
// angle limits are refused.
#include "device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using zqsim::Clock;
using zqsim::Device;

uint8_t write_word(Device &d, int address, int value) {
  const uint8_t bytes[] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
  return d.write(address, bytes, 2);
}

int word_at(const Device &d, int address) {
  return d.table()[address] | d.table()[address + 1] << 8;
}

// From 0x200 at rest: torque and moving speed set, then the goal, all at t0;
// the registers `at_ms` later.
struct MotionCase {
  const char *name;
  int torque, speed, goal, at_ms;
  int position, present_speed, load, moving;
};

void PrintTo(const MotionCase &c, std::ostream *os) {
  *os << c.name;
}

class MotionTest : public ::testing::TestWithParam<MotionCase> {};

TEST_P(MotionTest, ByTheClock) {
  const auto &c = GetParam();
  const auto t0 = Clock::now();
  Device d(1);
  d.advance(t0);
  ASSERT_EQ(d.write(zqsim::kRegTorqueEnable, std::vector<uint8_t>{uint8_t(c.torque)}.data(), 1), 0);
  ASSERT_EQ(write_word(d, zqsim::kRegMovingSpeed, c.speed), 0);
  ASSERT_EQ(write_word(d, zqsim::kRegGoalPosition, c.goal), 0);
  // Reads in between do not move it: only the clock does.
  std::vector<uint8_t> out;
  for (int i = 0; i < 5; ++i)
    if (c.torque)
      d.read(zqsim::kRegPresentPosition, 2, out);
  d.advance(t0 + milliseconds(c.at_ms));
  EXPECT_EQ(word_at(d, zqsim::kRegPresentPosition), c.position);
  EXPECT_EQ(word_at(d, zqsim::kRegPresentSpeed), c.present_speed);
  EXPECT_EQ(word_at(d, zqsim::kRegPresentLoad), c.load);
  EXPECT_EQ(d.table()[zqsim::kRegMoving], c.moving);
}

// Moving speed 100: 1,000 units a second, 100 in 100 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, MotionTest,
    ::testing::Values(MotionCase{"UpHalfWay", 1, 100, 0x300, 100, 0x264, 100, 64, 1},
                      MotionCase{"UpArrived", 1, 100, 0x300, 300, 0x300, 0, 0, 0},
                      MotionCase{"DownHalfWay", 1, 100, 0x100, 100, 0x19C, 0x464, 0x440, 1},
                      MotionCase{"DownArrived", 1, 100, 0x100, 1000, 0x100, 0, 0, 0},
                      MotionCase{"NothingYet", 1, 100, 0x300, 0, 0x200, 100, 64, 1},
                      MotionCase{"SpeedZeroJumps", 1, 0, 0x300, 0, 0x300, 0, 0, 0},
                      MotionCase{"SpeedZeroJumpsWithoutTorque", 0, 0, 0x100, 0, 0x100, 0, 0, 0},
                      MotionCase{"TorqueOffStays", 0, 100, 0x300, 1000, 0x200, 0, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Motion, TorqueOffHoldsWhereItIsAndOnMovesOnFromThere) {
  const auto t0 = Clock::now();
  Device d(1);
  d.advance(t0);
  const uint8_t on = 1, off = 0;
  d.write(zqsim::kRegTorqueEnable, &on, 1);
  write_word(d, zqsim::kRegMovingSpeed, 100);
  write_word(d, zqsim::kRegGoalPosition, 0x300);
  d.advance(t0 + milliseconds(50));
  d.write(zqsim::kRegTorqueEnable, &off, 1);
  d.advance(t0 + milliseconds(500));
  EXPECT_EQ(word_at(d, zqsim::kRegPresentPosition), 0x200 + 50);
  d.write(zqsim::kRegTorqueEnable, &on, 1);
  d.advance(t0 + milliseconds(520));
  EXPECT_EQ(word_at(d, zqsim::kRegPresentPosition), 0x200 + 70);
  // A new speed on the way counts from where the device is.
  write_word(d, zqsim::kRegMovingSpeed, 10);
  d.advance(t0 + milliseconds(620));
  EXPECT_EQ(word_at(d, zqsim::kRegPresentPosition), 0x200 + 80);
}

// Limits 0x100..0x300 written first; then one write at 0x06 (limits and goal
// in one, when `with_limits`) or at the goal alone.
struct LimitCase {
  const char *name;
  int goal;
  bool with_limits; // the write also sets the limits to lower..upper
  int lower, upper;
  uint8_t error;
};

void PrintTo(const LimitCase &c, std::ostream *os) {
  *os << c.name;
}

class GoalLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(GoalLimitTest, RangeErrorChangesNothing) {
  const auto &c = GetParam();
  Device d(1);
  ASSERT_EQ(write_word(d, zqsim::kRegLowerLimit, 0x100), 0);
  ASSERT_EQ(write_word(d, zqsim::kRegUpperLimit, 0x300), 0);
  const auto before = d.table();
  uint8_t error = 0;
  if (c.with_limits) {
    std::vector<uint8_t> block(0x20 - 0x06);
    block[0] = c.lower & 0xFF, block[1] = static_cast<uint8_t>(c.lower >> 8);
    block[2] = c.upper & 0xFF, block[3] = static_cast<uint8_t>(c.upper >> 8);
    for (int a = 0x0A; a < 0x1E; ++a)
      block[a - 0x06] = before[a];
    block[0x1E - 0x06] = c.goal & 0xFF, block[0x1F - 0x06] = static_cast<uint8_t>(c.goal >> 8);
    error = d.write(0x06, block.data(), block.size());
  } else {
    error = write_word(d, zqsim::kRegGoalPosition, c.goal);
  }
  EXPECT_EQ(error, c.error);
  if (error)
    EXPECT_EQ(d.table(), before);
  else
    EXPECT_EQ(word_at(d, zqsim::kRegGoalPosition), c.goal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoalLimitTest,
    ::testing::Values(LimitCase{"AtLower", 0x100, false, 0, 0, 0},
                      LimitCase{"AtUpper", 0x300, false, 0, 0, 0},
                      LimitCase{"BelowLower", 0xFF, false, 0, 0, 0x08},
                      LimitCase{"AboveUpper", 0x301, false, 0, 0, 0x08},
                      LimitCase{"WayAbove", 0x1234, false, 0, 0, 0x08},
                      LimitCase{"NewLimitsAllowIt", 0x350, true, 0x000, 0x3FF, 0},
                      LimitCase{"NewLimitsRefuseIt", 0x250, true, 0x000, 0x200, 0x08}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
