// SPDX-License-Identifier: MIT
// A device on a bad line, on the in-memory platform: its replies come whole,
// late, broken, buried in noise or not at all, at random. Every read that
// succeeds returns its own register, and every call ends within its bound.
#include "fake/fake_platform.h"
#include "packet_bytes.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

namespace {

namespace fake = zq::fake;
using fake::Bytes;
using fake::ms;
using fake::Ticks;
using zqtest::packet;

// A word read at 1 Mbit/s with offset 20: budget 20 ms, widened by at most
// 10 ms (the latest this device is: a torn reply's rest at 30 ms), read
// slack 1 ms; before a send to a device that let its last reception time
// out, at most the lateness bound (100 ms) and two quiet margins
// (2 x 6.69 ms) of hearing out its late reply.
constexpr double kCallBoundMs = 20 + 10 + 1 + 100 + 2 * 6.69;

TEST(FloodTest, NoSuccessReturnsAnotherRegister) {
  fake::load_library();
  for (unsigned seed = 1; seed <= 9; ++seed) {
    SCOPED_TRACE(seed);
    fake::reset();
    std::mt19937 rng(seed);
    auto uniform = [&](double lo, double hi) {
      return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    auto noise = [&] {
      Bytes bytes(std::uniform_int_distribution<int>(1, 24)(rng));
      for (std::uint8_t &b : bytes) {
        b = static_cast<std::uint8_t>(rng());
      }
      return bytes;
    };
    fake::on_write([&](const Bytes &req, Ticks at) {
      const std::uint8_t reg = req[5];
      Bytes reply = packet(1, 0x00, {reg, static_cast<std::uint8_t>(reg ^ 0xA5)});
      switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
      case 0: // noise only
        fake::arrive(at + ms(uniform(0.1, 5)), noise());
        break;
      case 1: // noise, then the reply within the quiet margin
        fake::arrive(at + ms(0.3), noise());
        fake::arrive(at + ms(uniform(0.5, 6)), reply);
        break;
      case 2: // the reply past its budget
        fake::arrive(at + ms(uniform(20.5, 26)), reply);
        break;
      case 3: // nothing
        break;
      case 4: // a broken checksum
        reply.back() ^= 0x5A;
        fake::arrive(at + ms(0.5), reply);
        break;
      case 5: // the reply torn, its rest late
        fake::arrive(at + ms(0.5), Bytes(reply.begin(), reply.begin() + 6));
        fake::arrive(at + ms(uniform(20, 30)), Bytes(reply.begin() + 6, reply.end()));
        break;
      default: // sound and in time
        fake::arrive(at + ms(uniform(0.2, 19)), reply);
        break;
      }
    });
    ComPort *port = ZQ_OpenPort("fake0", 1000000);
    ASSERT_NE(port, nullptr);
    int wrong = 0, succeeded = 0;
    double longest = 0;
    for (int i = 0; i < 1000; ++i) {
      const std::uint8_t reg = static_cast<std::uint8_t>(0x40 + 2 * (i % 16));
      std::uint16_t value = 0, status = 0;
      const Ticks t0 = fake::clock();
      const int ok = ZQ_ReadWordData(port, 1, reg, &value, &status);
      const double took = static_cast<double>(fake::clock() - t0) / 1e6;
      longest = std::max(longest, took);
      if (ok == 1) {
        ++succeeded;
        // A reply complete within the read's slack succeeds late, saying so.
        wrong += value != (reg | (reg ^ 0xA5) << 8) || (status & ~STATUS_TIMEOUT) != 0;
      } else {
        EXPECT_NE(status & 0xFF00, 0) << "a failure says why";
      }
      EXPECT_LE(took, kCallBoundMs) << "call " << i;
    }
    EXPECT_EQ(wrong, 0) << "of " << succeeded << " successes";
    EXPECT_GT(succeeded, 200);
    std::printf("seed %u: %d of 1000 succeeded, %d wrong, longest call %.2f ms\n", seed, succeeded,
                wrong, longest);
    ZQ_ClosePort(port);
  }
}

} // namespace
