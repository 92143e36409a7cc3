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

namespace late {

// A bus of devices 1 to 6 whose every cycle has new values: device `id`
// answers cycle `c` with the word c * 8 + id. A read request is answered
// by each device asked, in request order, one reply after another; on the
// late cycles device 3 answers `late_ms` after the request, and the devices
// after it either still answer in their turns ("others on time") or wait
// for it ("others after it"). `shared` puts a second device on ID 2, which
// answers right after the first with a value of its own.
struct Bus {
  int cycle = 0;
  double late_ms = 0; // 0: device 3 in time this cycle
  bool others_wait = false;
  bool shared = false;

  static std::uint16_t value(int cycle, std::uint8_t id, bool second = false) {
    return static_cast<std::uint16_t>(cycle * 8 + id + (second ? 0x4000 : 0));
  }
  Bytes reply(std::uint8_t id, bool second = false) const {
    const std::uint16_t v = value(cycle, id, second);
    return packet(id, 0x00, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  }
  // The IDs a request asks, in order: a sync or bulk read to all, or one
  // read of one device.
  static std::vector<std::uint8_t> asked(const Bytes &request) {
    std::vector<std::uint8_t> ids;
    if (request.size() < 6) {
      return ids;
    }
    const std::uint8_t code = request[4];
    const std::size_t params = request[3] - 2u;
    if (code == 0x82) {
      for (std::size_t i = 2; i < params; ++i) {
        ids.push_back(request[5 + i]);
      }
    } else if (code == 0x92) {
      for (std::size_t i = 1; i + 2 < params; i += 3) {
        ids.push_back(request[5 + i + 1]);
      }
    } else if (code == 0x02) {
      ids.push_back(request[2]);
    }
    return ids;
  }
  void answer(const Bytes &request, Ticks at) const {
    Ticks t = at + ms(0.2);
    for (std::uint8_t id : asked(request)) {
      if (id < 1 || id > 6) {
        continue;
      }
      Ticks when = t;
      if (id == 3 && late_ms > 0) {
        when = at + ms(late_ms);
      } else if (id > 3 && late_ms > 0 && others_wait) {
        when = at + ms(late_ms) + ms(0.1) * (id - 3);
      }
      fake::arrive(when, reply(id));
      if (id == 2 && shared) {
        fake::arrive(when + ms(0.1), reply(id, true));
      }
      t += ms(0.2);
    }
  }
};

} // namespace late

// A loop of 2,000 cycles per mode in which device 3 answers 25 to 80 ms
// late one cycle in three (the devices after it on time, or waiting for
// it), or a second device shares ID 2: every value reported ok is the
// cycle's own, every device without one is reported not ok, and the late
// device costs the cycles after it no answers. The loop works 0 to 30 ms
// between cycles, so that late replies land before, during and after the
// next cycle's listening.
TEST(GroupTimingTest, LateRepliesAndSharedIdsNeverPassForANewCycle) {
  fake::load_library();
  const struct {
    const char *what;
    bool late, others_wait, shared;
    int work_ms; // the loop's own work between cycles: up to this, varying
  } cases[] = {
      {"device 3 late, the others on time", true, false, false, 0},
      {"device 3 late, the others after it", true, true, false, 0},
      {"device 3 late, the loop busy between cycles", true, false, false, 30},
      {"a second device on ID 2", false, false, true, 0},
  };
  for (zq::GroupMode mode : {zq::GroupMode::sync, zq::GroupMode::bulk, zq::GroupMode::each}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << ", " << c.what);
      fake::reset();
      late::Bus bus;
      bus.others_wait = c.others_wait;
      bus.shared = c.shared;
      fake::on_write([&](const Bytes &request, Ticks at) { bus.answer(request, at); });
      zq::Port port("fake0", 1000000);
      ASSERT_TRUE(port.is_open());
      zq::GroupRead group(mode);
      for (std::uint8_t id = 1; id <= 6; ++id) {
        ASSERT_TRUE(group.add(id, 0x1E, 2));
      }
      int old = 0, fresh = 0, first_old = -1, incomplete = 0, first_incomplete = -1;
      for (bus.cycle = 1; bus.cycle <= 2000; ++bus.cycle) {
        bus.late_ms = c.late && bus.cycle % 3 == 0 ? 25 + (bus.cycle * 7) % 56 : 0;
        if (c.work_ms > 0) {
          fake::advance(ms((bus.cycle * 13) % (c.work_ms + 1)));
        }
        group.run(port);
        for (std::size_t i = 0; i < group.size(); ++i) {
          if (group.outcome(i) == zq::Outcome::ok) {
            EXPECT_TRUE(group.ok(i));
          }
          if (!group.ok(i)) {
            EXPECT_NE(group.outcome(i), zq::Outcome::ok);
            continue;
          }
          const std::uint16_t v = group.word(i);
          const std::uint8_t id = group.id(i);
          if (v == late::Bus::value(bus.cycle, id) ||
              (c.shared && v == late::Bus::value(bus.cycle, id, true))) {
            ++fresh;
          } else {
            ++old;
            if (first_old < 0) {
              first_old = bus.cycle;
            }
          }
        }
        // In one request, a cycle with nothing late answers in full,
        // whatever came before. (One read at a time, a reply 80 ms late can
        // still land in a later cycle's read of another device, which it
        // fails.)
        if (bus.late_ms == 0 && !c.shared && mode != zq::GroupMode::each) {
          for (std::size_t i = 0; i < group.size(); ++i) {
            if (!group.ok(i)) {
              ++incomplete;
              if (first_incomplete < 0) {
                first_incomplete = bus.cycle;
              }
            }
          }
        }
      }
      EXPECT_EQ(old, 0) << "first at cycle " << first_old;
      EXPECT_EQ(incomplete, 0) << "first at cycle " << first_incomplete;
      EXPECT_GT(fresh, 2000 * 3); // most answers still come
    }
  }
}
