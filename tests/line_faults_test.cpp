// SPDX-License-Identifier: MIT
// Faults of a real line that used to cost packets or return stale data:
// bytes written just before a close or a speed change, a reply that comes
// after the reception already gave up on noise, and opens that fail.
#include "fixture.h"

#include <cerrno>
#include <cstdio>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zqtest {
namespace {

class LineFaultTest : public BusTest {};

TEST_F(LineFaultTest, BytesWrittenBeforeCloseOrSpeedChangeAllLeave) {
  // The broadcast that tells every device its new speed, then the host's own
  // change (or a close): the packet must reach the line whole every time.
  const Bytes word_write = packet(BROADCAST_ID, INST_WRITE, {0x30, 0x34, 0x12});
  const Bytes sync_block = {0x1E, 2, 1, 0x00, 0x02, 2, 0x00, 0x01};
  const Bytes sync_write = packet(BROADCAST_ID, INST_SYNC_WRITE, sync_block);
  struct Case {
    const char *what;
    bool sync;
    bool then_close;
  };
  const Case cases[] = {
      {"broadcast word write, close", false, true},
      {"sync write, close", true, true},
      {"broadcast word write, speed change", false, false},
      {"sync write, speed change", true, false},
  };
  constexpr int kTries = 100;
  const std::string name = sim().port_name(kBus);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim().clear_log(kBus);
    for (int i = 0; i < kTries; ++i) {
      ComPort *port = ZQ_OpenPort(name.c_str(), kBaud);
      ASSERT_NE(port, nullptr);
      std::uint16_t status = 0;
      const ZQ_BOOL sent =
          c.sync ? ZQ_WriteSyncData(port, sync_block.data(),
                                    static_cast<std::uint32_t>(sync_block.size()), &status)
                 : ZQ_WriteWordData(port, BROADCAST_ID, 0x30, 0x1234, &status);
      ASSERT_EQ(sent, 1);
      if (!c.then_close) {
        ASSERT_EQ(ZQ_SetBaudrate(port, 57600), 1);
      }
      ASSERT_EQ(ZQ_ClosePort(port), 1);
    }
    const Bytes &one = c.sync ? sync_write : word_write;
    const Bytes all = sim().host_bytes(kBus, one.size() * kTries, 2000);
    Bytes expected;
    for (int i = 0; i < kTries; ++i) {
      expected.insert(expected.end(), one.begin(), one.end());
    }
    // Whole packets, in order: a lost or cut one shows as a shorter record.
    EXPECT_EQ(all.size() / one.size(), static_cast<std::size_t>(kTries))
        << all.size() << " bytes for " << kTries << " packets of " << one.size();
    EXPECT_TRUE(all == expected) << "the packets arrived, but not each whole";
  }
}

TEST_F(LineFaultTest, LateReplyIsNeverTakenForTheNextOne) {
  // Bytes that are not the device's reply (noise, or another ID's packet),
  // then its real reply 1 ms later, or later than the line takes to fall
  // quiet. The first read fails at once on those bytes; the second must
  // return its own register or fail, never the first one's value.
  struct Case {
    const char *what;
    Bytes first;
    int reply_after_ms;
  };
  const Case cases[] = {
      {"noise, the reply 1 ms after", hex("00 11 22 33 44"), 1},
      {"noise, the reply 30 ms after", hex("00 11 22 33 44"), 30},
      {"noise, the reply 60 ms after", hex("00 11 22 33 44"), 60},
      {"another ID's reply, this one's 1 ms after", packet(2, 0x00, {0x55, 0x66}), 1},
      {"another ID's reply, this one's 40 ms after", packet(2, 0x00, {0x55, 0x66}), 40},
  };
  sim().add_device(kBus, 1);
  sim().set_registers(kBus, 1, 0x40, {0x11, 0x22});
  sim().set_registers(kBus, 1, 0x50, {0x33, 0x44});
  ComPort *port = open();
  ASSERT_NE(port, nullptr);
  // The first bytes end the first read whenever they come: a budget a
  // loaded machine cannot outlast before the simulator gets to send them.
  ZQ_SetTimeOutOffset(port, 300);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes reply = c.first;
    const Bytes real = packet(1, 0x00, {0x11, 0x22});
    reply.insert(reply.end(), real.begin(), real.end());
    sim().script_reply(kBus, reply, 0, static_cast<int>(c.first.size()), c.reply_after_ms);
    std::uint16_t value = 0;
    std::uint16_t status = 0;
    EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x40, &value, &status), 0);
    EXPECT_NE(status & (STATUS_INVALID | STATUS_ID_MISMATCH), 0) << std::hex << status;
    value = 0;
    status = 0xABCD;
    // Whether the late reply is still on the line when the second request
    // goes out depends on the machine; either way the outcome is whole.
    if (ZQ_ReadWordData(port, 1, 0x50, &value, &status) == 1) {
      EXPECT_EQ(value, 0x4433) << "a success returns its own register";
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_NE(value, 0x2211) << "the answer to the previous request";
      EXPECT_NE(status & 0xFF00, 0) << "a failure says why, status 0x" << std::hex << status;
    }
  }
}

TEST_F(LineFaultTest, RepliesPastTheBudgetNeverShiftTheAnswers) {
  // Word reads of 16 registers in turn from a device whose replies come
  // after the budget (20 ms offset plus 2 ms of wire time at 57,600 bit/s,
  // 20 ms at 1 Mbit/s): a call may fail, but one that succeeds returns its
  // own register.
  struct Case {
    const char *what;
    int late_ms;    // how late a late reply comes after its request
    int late_every; // every n-th reply is late (1: all)
    std::int32_t baud = 57600;
  };
  const Case cases[] = {
      {"every reply 25 ms after its request", 25, 1},
      {"every reply 1 ms past the budget", 23, 1},
      {"one reply in four late, the others prompt", 25, 4},
      {"every reply 25 ms late at 1 Mbit/s", 25, 1, 1000000},
      {"every reply 35 ms late at 1 Mbit/s", 35, 1, 1000000},
      {"one reply in three 60 ms late at 1 Mbit/s", 60, 3, 1000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim().reset();
    sim().add_device(kBus, 1);
    std::vector<std::uint8_t> table;
    for (int a = 0x40; a < 0x60; ++a) {
      table.push_back(static_cast<std::uint8_t>(a));
    }
    sim().set_registers(kBus, 1, 0x40, table);
    ComPort *port = open(kBus, c.baud);
    ASSERT_NE(port, nullptr);
    ZQ_SetTimeOutOffset(port, 20);
    int wrong = 0;
    int succeeded = 0;
    for (int i = 0; i < 20; ++i) {
      const bool late = i % c.late_every == 0;
      sim().set_fault(kBus, 1, late ? "delay" : "none", late ? c.late_ms : 0);
      const int address = 0x40 + 2 * (i % 16);
      std::uint16_t value = 0, status = 0;
      if (ZQ_ReadWordData(port, 1, static_cast<std::uint16_t>(address), &value, &status) == 1) {
        ++succeeded;
        // A success may say that its reply's rest came late; nothing else.
        const bool right =
            value == (address | (address + 1) << 8) && (status & ~ZQ_STATUS_TIMEOUT) == 0;
        wrong += !right;
        EXPECT_TRUE(right) << "call " << i << ": register 0x" << std::hex << address << " read 0x"
                           << value << ", status 0x" << status;
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << succeeded << " successes";
    if (c.late_every > 1) {
      EXPECT_GT(succeeded, 0);
    }
    close(port);
  }
}

#ifndef _WIN32
TEST_F(LineFaultTest, FailedOpensSayWhy) {
  const std::string file = testing::TempDir() + "zq-not-a-tty-" + std::to_string(getpid());
  std::FILE *f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string alias = testing::TempDir() + "zq-alias-" + std::to_string(getpid());
  ::unlink(alias.c_str());
  ASSERT_EQ(::symlink(sim().port_name(kBus).c_str(), alias.c_str()), 0);
  ComPort *held = open();
  ASSERT_NE(held, nullptr);

  struct Case {
    const char *what;
    const char *path;
    std::int32_t baud;
    int error;
  };
  const Case cases[] = {
      {"no such device", "/dev/zq-no-such-port", kBaud, ENOENT},
      {"not a terminal", file.c_str(), kBaud, ENOTTY},
      {"held by another opener", alias.c_str(), kBaud, EBUSY},
      {"null name", nullptr, kBaud, EINVAL},
      {"speed 0", alias.c_str(), 0, EINVAL},
      {"negative speed", alias.c_str(), -9600, EINVAL},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(ZQ_OpenPort(c.path, c.baud), nullptr) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  EXPECT_EQ(ZQ_Active(held), 1) << "failed opens leave the held port alone";
  ::unlink(file.c_str());
  ::unlink(alias.c_str());
}
#endif

} // namespace
} // namespace zqtest
