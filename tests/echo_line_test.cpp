// SPDX-License-Identifier: MIT
// A simulated line that echoes every byte the host sends: each exchange must
// give the results and status words it gives on a clean line, failures
// included, and never return the echo as a device's answer.
#include "fixture.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zqtest {
namespace {

// What one exchange reported.
struct Outcome {
  int result;
  std::uint16_t status;
  std::string data;
  bool operator==(const Outcome &) const = default;
};
void PrintTo(const Outcome &o, std::ostream *out) {
  char status[8];
  std::snprintf(status, sizeof status, "%04X", o.status);
  *out << "result " << o.result << ", status " << status << ", data [" << o.data << "]";
}

class EchoLineTest : public BusTest {
protected:
  // A fresh bus with devices 1, 2 and 3 (2 with error bit 0x08, 3 with bad
  // checksums), echoing or not, and a port on it that has already had one
  // exchange (a write of device 1), so an echoing port has learnt.
  ComPort *bus(bool echo) {
    sim().reset();
    for (int id : {1, 2, 3}) {
      sim().add_device(kBus, id);
      sim().set_registers(kBus, id, 0x34, {0x34, static_cast<std::uint8_t>(0x12 + id)});
    }
    sim().set_error(kBus, 2, 0x08);
    sim().set_fault(kBus, 3, "badsum");
    sim().set_echo(kBus, echo);
    ComPort *port = open();
    std::uint16_t status = 0;
    EXPECT_EQ(ZQ_WriteByteData(port, 1, 0x50, 0, &status), 1);
    return port;
  }
};

using Exchange = std::function<Outcome(ComPort *)>;

TEST_F(EchoLineTest, EveryExchangeAsOnACleanLine) {
  const std::vector<std::pair<const char *, Exchange>> table = {
      {"raw send and receive",
       [](ComPort *p) {
         std::uint16_t st = 0;
         std::uint8_t buf[16] = {};
         std::uint32_t n = 0;
         ZQ_TxPacket(p, 1, INST_PING, nullptr, 0, &st);
         const int r = ZQ_RxPacket(p, buf, sizeof buf, &n, 220, &st);
         return Outcome{r, st, hex(buf, n)};
       }},
      {"word read",
       [](ComPort *p) {
         std::uint16_t st = 0, v = 0;
         const int r = ZQ_ReadWordData(p, 1, 0x34, &v, &st);
         return Outcome{r, st, std::to_string(v)};
       }},
      {"byte read",
       [](ComPort *p) {
         std::uint16_t st = 0;
         std::uint8_t v = 0;
         const int r = ZQ_ReadByteData(p, 1, 0x35, &v, &st);
         return Outcome{r, st, std::to_string(v)};
       }},
      {"block read",
       [](ComPort *p) {
         std::uint16_t st = 0;
         std::uint8_t d[5] = {};
         const int r = ZQ_ReadBlockData(p, 1, 0x32, d, 5, &st);
         return Outcome{r, st, hex(d, 5)};
       }},
      {"writes of each width",
       [](ComPort *p) {
         std::uint16_t a = 0, b = 0, c = 0;
         const std::uint8_t block[3] = {7, 8, 9};
         const int r = ZQ_WriteByteData(p, 1, 0x19, 1, &a) * 4 +
                       ZQ_WriteWordData(p, 1, 0x1E, 0x0200, &b) * 2 +
                       ZQ_WriteBlockData(p, 1, 0x40, block, 3, &c);
         return Outcome{r, static_cast<std::uint16_t>(a | b | c),
                        hex(suite_sim().registers(kBus, 1, 0x40, 3).data(), 3)};
       }},
      {"ping",
       [](ComPort *p) {
         std::uint16_t st = 0;
         return Outcome{ZQ_Ping(p, 1, &st), st, ""};
       }},
      {"absent device: timeout",
       [](ComPort *p) {
         std::uint16_t st = 0, v = 0;
         const int r = ZQ_ReadWordData(p, 9, 0x34, &v, &st);
         return Outcome{r, st, std::to_string(v)};
       }},
      {"device error bits",
       [](ComPort *p) {
         std::uint16_t a = 0, b = 0, v = 0;
         const int r = ZQ_ReadWordData(p, 2, 0x34, &v, &a) * 2 + ZQ_Ping(p, 2, &b);
         return Outcome{r, static_cast<std::uint16_t>(a ^ (b << 4)), std::to_string(v)};
       }},
      {"bad checksum",
       [](ComPort *p) {
         std::uint16_t st = 0, v = 0;
         const int r = ZQ_ReadWordData(p, 3, 0x34, &v, &st);
         return Outcome{r, st, std::to_string(v)};
       }},
      {"reset",
       [](ComPort *p) {
         std::uint16_t st = 0;
         return Outcome{ZQ_Reset(p, 1, &st), st, ""};
       }},
      {"sync write, then a read at once",
       [](ComPort *p) {
         std::uint16_t a = 0, b = 0, v = 0;
         const std::uint8_t block[] = {0x1E, 2, 1, 0x11, 0x01};
         const int r =
             ZQ_WriteSyncData(p, block, sizeof block, &a) * 2 + ZQ_ReadWordData(p, 1, 0x1E, &v, &b);
         return Outcome{r, static_cast<std::uint16_t>(a | b), std::to_string(v)};
       }},
      {"sync read with an absent device",
       [](ComPort *p) {
         std::uint16_t st = 0;
         const std::uint8_t req[] = {0x34, 2, 1, 9};
         std::uint8_t res[10] = {};
         const int r = ZQ_ReadSyncData(p, req, sizeof req, res, &st);
         return Outcome{r, st, hex(res, sizeof res)};
       }},
      {"scan",
       [](ComPort *p) {
         std::uint16_t st = 0;
         std::uint8_t res[9] = {};
         std::uint32_t count = 2; // devices 1 and 2 answer soundly
         const int r = ZQ_Ping2(p, &count, res, &st);
         return Outcome{r, st, hex(res, 3 * count)};
       }},
  };
  for (const auto &[name, call] : table) {
    SCOPED_TRACE(name);
    ComPort *clean = bus(false);
    const Outcome expected = call(clean);
    ComPort *echoing = bus(true);
    EXPECT_EQ(call(echoing), expected);
    close(clean);
    close(echoing);
  }
}

TEST_F(EchoLineTest, AFreshPortLearnsFromItsFirstAnsweredExchange) {
  for (const char *first : {"word read", "ping", "scan"}) {
    SCOPED_TRACE(first);
    sim().reset();
    sim().add_device(kBus, 1);
    sim().set_registers(kBus, 1, 0x34, {0x34, 0x12});
    sim().set_echo(kBus, true);
    ComPort *port = open();
    std::uint16_t st = 0, v = 0;
    if (std::string(first) == "ping") {
      EXPECT_EQ(ZQ_Ping(port, 1, &st), 1);
    } else if (std::string(first) == "scan") {
      std::uint8_t res[3] = {};
      std::uint32_t count = 1;
      EXPECT_EQ(ZQ_Ping2(port, &count, res, &st), 1);
      EXPECT_EQ(res[0], 1);
    }
    EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x34, &v, &st), 1);
    EXPECT_EQ(v, 0x1234) << "never the request's own address and count (0x0234)";
    // Learnt: an absent device now times out instead of answering with
    // the echo.
    EXPECT_EQ(ZQ_Ping(port, 7, &st), 0);
    EXPECT_EQ(st, STATUS_TIMEOUT);
    close(port);
  }
}

TEST_F(EchoLineTest, ACleanLineWithRepliesLikeTheRequestsNeverLearns) {
  // Error byte 0x01 makes a ping's reply byte for byte the ping itself.
  sim().add_device(kBus, 1);
  sim().set_registers(kBus, 1, 0x34, {0x34, 0x12});
  sim().set_error(kBus, 1, 0x01);
  ComPort *port = open();
  std::uint16_t st = 0, v = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ZQ_Ping(port, 1, &st), 1);
    EXPECT_EQ(st, 0x0001);
  }
  // A port that took its line for an echoing one would wait for an echo
  // here and fail.
  EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x34, &v, &st), 1);
  EXPECT_EQ(v, 0x1234);
}

} // namespace
} // namespace zqtest
