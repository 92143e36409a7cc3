// SPDX-License-Identifier: MIT
// zq::GroupRead against replies timed to the tick: the core linked against
// the in-memory platform, whose clock moves only while the core waits.
#include "fake/fake_platform.h"
#include "packet_bytes.h"
#include "zqlib.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

namespace fake = zq::fake;
using fake::Bytes;
using fake::ms;
using fake::Ticks;
using zqtest::packet;

// The replies of devices 1 to 4 to a read of 2 bytes: 0x10 * id, + 1.
Bytes replies() {
  Bytes all;
  for (std::uint8_t id = 1; id <= 4; ++id) {
    const Bytes one = packet(
        id, 0x00, {static_cast<std::uint8_t>(0x10 * id), static_cast<std::uint8_t>(0x10 * id + 1)});
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

// At 1 Mbit/s with offset 20 the first reply's budget is 20 ms. The first
// request's replies come late, in two pieces: the first `split` bytes at
// `first_ms` after it, the rest at `rest_ms` (within a quiet margin of the
// budget's end); every later request is answered at once. A reply torn
// past its budget costs no other device its answer, in this cycle or the
// next.
TEST(GroupTimingTest, OneReplyPastItsBudgetCostsNoOtherDevice) {
  fake::load_library();
  const struct {
    const char *what;
    std::size_t split;
    double first_ms, rest_ms;
  } cases[] = {
      {"torn in the header", 3, 0.5, 23},
      {"torn in the body", 6, 0.5, 23},
      {"header complete within the read's slack", 5, 20.5, 20.5},
  };
  for (zq::GroupMode mode : {zq::GroupMode::sync, zq::GroupMode::bulk}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      fake::reset();
      int requests = 0;
      fake::on_write([&](const Bytes &, Ticks at) {
        const Bytes all = replies();
        if (requests++ > 0) {
          fake::arrive(at + ms(0.5), all);
          return;
        }
        fake::arrive(at + ms(c.first_ms), Bytes(all.begin(), all.begin() + c.split));
        fake::arrive(at + ms(c.rest_ms), Bytes(all.begin() + c.split, all.end()));
      });
      zq::Port port("fake0", 1000000);
      ASSERT_TRUE(port.is_open());
      zq::GroupRead group(mode);
      for (std::uint8_t id = 1; id <= 4; ++id) {
        ASSERT_TRUE(group.add(id, 0x40, 2));
      }
      for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_TRUE(group.run(port));
        for (std::size_t i = 0; i < group.size(); ++i) {
          SCOPED_TRACE(i);
          EXPECT_TRUE(group.ok(i)) << "status 0x" << std::hex << group.status(i).bits;
          EXPECT_EQ(group.word(i), 0x10 * (i + 1) | (0x10 * (i + 1) + 1) << 8);
        }
      }
    }
  }
}

} // namespace
