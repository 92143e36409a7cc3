// SPDX-License-Identifier: MIT
// A line that echoes every byte the host sends, on the in-memory platform:
// every exchange must give what it gives on a clean line, the port must
// learn the echo from its first exchanges, and a clean line whose device
// answers with the very bytes of the request must never be taken for one.
#include "fake/fake_platform.h"
#include "packet_bytes.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fake = zq::fake;
using fake::Bytes;
using fake::ms;
using fake::Ticks;

using zqtest::hex;
using zqtest::packet;

// A few devices behind the fake line: registers, error bytes, and whether
// the line echoes. Replies come 0.5 ms after the request (and its echo).
struct Bus {
  bool echo = false;
  bool corrupt_echo = false;
  std::map<std::uint8_t, std::array<std::uint8_t, 256>> devices;
  std::map<std::uint8_t, std::uint8_t> error;

  void attach() {
    fake::on_write([this](const Bytes &req, Ticks at) { answer(req, at); });
  }

  void answer(const Bytes &req, Ticks at) {
    if (echo) {
      Bytes back = req;
      if (corrupt_echo) {
        back[back.size() / 2] ^= 0x40;
      }
      fake::arrive(at, back);
    }
    const std::uint8_t id = req[2];
    const std::uint8_t code = req[4];
    const Ticks when = at + ms(0.5);
    if (code == INST_SYNC_WRITE) {
      const std::uint8_t addr = req[5];
      const std::uint8_t len = req[6];
      for (std::size_t i = 7; i + len < req.size(); i += len + 1u) {
        auto dev = devices.find(req[i]);
        for (std::uint8_t k = 0; dev != devices.end() && k < len; ++k) {
          dev->second[static_cast<std::uint8_t>(addr + k)] = req[i + 1 + k];
        }
      }
      return;
    }
    if (id == BROADCAST_ID) {
      if (code == INST_PING) {
        Ticks t = when;
        for (const auto &[dev_id, regs] : devices) {
          fake::arrive(t, packet(dev_id, err(dev_id)));
          t += ms(0.2);
        }
      }
      return;
    }
    auto dev = devices.find(id);
    if (dev == devices.end()) {
      return;
    }
    Bytes params;
    if (code == INST_READ) {
      for (std::uint8_t k = 0; k < req[6]; ++k) {
        params.push_back(dev->second[static_cast<std::uint8_t>(req[5] + k)]);
      }
    } else if (code == INST_WRITE) {
      for (std::size_t k = 6; k + 1 < req.size(); ++k) {
        dev->second[static_cast<std::uint8_t>(req[5] + k - 6)] = req[k];
      }
    }
    fake::arrive(when, packet(id, err(id), params));
  }
  std::uint8_t err(std::uint8_t id) const {
    auto e = error.find(id);
    return e == error.end() ? 0 : e->second;
  }
};

class EchoTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fake::load_library(); }
  // A fresh port on a fresh line with devices 1, 2 and 3.
  ComPort *fresh(bool echo) {
    fake::reset();
    bus_ = Bus{};
    bus_.echo = echo;
    for (std::uint8_t id : {1, 2, 3}) {
      bus_.devices[id].fill(0);
      bus_.devices[id][0x24] = 0x34;
      bus_.devices[id][0x25] = 0x12 + id;
    }
    bus_.attach();
    ComPort *port = ZQ_OpenPort("fake0", 1000000);
    EXPECT_NE(port, nullptr);
    return port;
  }
  Bus bus_;
};

// One exchange and everything it reports.
struct Outcome {
  int result;
  std::uint16_t status;
  std::string data;
  bool operator==(const Outcome &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  return out << "result " << o.result << ", status 0x" << std::hex << o.status << std::dec
             << ", data [" << o.data << "]";
}

using Exchange = std::function<Outcome(ComPort *, Bus &)>;

TEST_F(EchoTest, EveryExchangeGivesWhatItGivesOnACleanLine) {
  const std::vector<std::pair<const char *, Exchange>> exchanges = {
      {"raw ping send and receive",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0;
         std::uint8_t buf[16] = {};
         std::uint32_t n = 0;
         ZQ_TxPacket(p, 2, INST_PING, nullptr, 0, &st);
         const int r = ZQ_RxPacket(p, buf, sizeof buf, &n, 20, &st);
         return Outcome{r, st, hex(buf, n)};
       }},
      {"word read",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0, v = 0;
         const int r = ZQ_ReadWordData(p, 1, 0x24, &v, &st);
         return Outcome{r, st, std::to_string(v)};
       }},
      {"byte read of ID 3",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0;
         std::uint8_t v = 0;
         const int r = ZQ_ReadByteData(p, 3, 0x25, &v, &st);
         return Outcome{r, st, std::to_string(v)};
       }},
      {"block read of 6",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0;
         std::uint8_t d[6] = {};
         const int r = ZQ_ReadBlockData(p, 2, 0x22, d, 6, &st);
         return Outcome{r, st, hex(d, 6)};
       }},
      {"word write, read back",
       [](ComPort *p, Bus &b) {
         std::uint16_t st = 0;
         const int r = ZQ_WriteWordData(p, 1, 0x1E, 0x0321, &st);
         return Outcome{r, st, hex(&b.devices[1][0x1E], 2)};
       }},
      {"byte and block writes",
       [](ComPort *p, Bus &b) {
         std::uint16_t st1 = 0, st2 = 0;
         const std::uint8_t block[4] = {9, 8, 7, 6};
         const int r = ZQ_WriteByteData(p, 2, 0x19, 1, &st1) * 2 +
                       ZQ_WriteBlockData(p, 3, 0x40, block, 4, &st2);
         return Outcome{r, static_cast<std::uint16_t>(st1 | st2),
                        hex(&b.devices[2][0x19], 1) + ' ' + hex(&b.devices[3][0x40], 4)};
       }},
      {"ping",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0;
         const int r = ZQ_Ping(p, 2, &st);
         return Outcome{r, st, ""};
       }},
      {"ping of an absent ID",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0;
         const int r = ZQ_Ping(p, 9, &st);
         return Outcome{r, st, ""};
       }},
      {"word read of an absent ID",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0, v = 0;
         const int r = ZQ_ReadWordData(p, 9, 0x24, &v, &st);
         return Outcome{r, st, std::to_string(v)};
       }},
      {"device error bits",
       [](ComPort *p, Bus &b) {
         b.error[1] = 0x08;
         std::uint16_t st1 = 0, st2 = 0, v = 0;
         const int r = ZQ_ReadWordData(p, 1, 0x24, &v, &st1) * 2 + ZQ_Ping(p, 1, &st2);
         return Outcome{r, static_cast<std::uint16_t>(st1 ^ (st2 << 4)), std::to_string(v)};
       }},
      {"reset",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0;
         const int r = ZQ_Reset(p, 3, &st);
         return Outcome{r, st, ""};
       }},
      {"sync write, then a read at once",
       [](ComPort *p, Bus &b) {
         std::uint16_t st = 0, v = 0;
         const std::uint8_t block[] = {0x1E, 2, 1, 0x11, 0x01, 2, 0x22, 0x02};
         const int r = ZQ_WriteSyncData(p, block, sizeof block, &st) * 2 +
                       ZQ_ReadWordData(p, 1, 0x24, &v, &st);
         return Outcome{r, st,
                        hex(&b.devices[1][0x1E], 2) + ' ' + hex(&b.devices[2][0x1E], 2) + ' ' +
                            std::to_string(v)};
       }},
      {"sync read with an absent device",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0;
         const std::uint8_t req[] = {0x24, 2, 1, 9, 3};
         std::uint8_t res[15] = {};
         const int r = ZQ_ReadSyncData(p, req, sizeof req, res, &st);
         return Outcome{r, st, hex(res, sizeof res)};
       }},
      {"scan",
       [](ComPort *p, Bus &) {
         std::uint16_t st = 0;
         std::uint8_t res[30] = {};
         std::uint32_t count = 3;
         const int r = ZQ_Ping2(p, &count, res, &st);
         return Outcome{r, st, hex(res, 3 * count)};
       }},
  };
  for (const auto &[name, call] : exchanges) {
    SCOPED_TRACE(name);
    // As the first exchange of a fresh port, and after the port has learnt.
    for (bool learnt_first : {false, true}) {
      SCOPED_TRACE(learnt_first ? "port has learnt" : "first exchange");
      ComPort *clean = fresh(false);
      if (learnt_first) {
        std::uint16_t st = 0;
        ZQ_WriteByteData(clean, 1, 0x50, 0, &st);
      }
      const Outcome expected = call(clean, bus_);
      ZQ_ClosePort(clean);
      ComPort *echoing = fresh(true);
      if (learnt_first) {
        std::uint16_t st = 0;
        ASSERT_EQ(ZQ_WriteByteData(echoing, 1, 0x50, 0, &st), 1) << "learns from a write";
      }
      const Outcome got = call(echoing, bus_);
      ZQ_ClosePort(echoing);
      if (!learnt_first && (std::string(name).find("absent") != std::string::npos)) {
        // Before the port has learnt, an echo with nothing behind it is
        // indistinguishable from a device that repeats the request.
        continue;
      }
      EXPECT_EQ(got, expected);
    }
  }
}

TEST_F(EchoTest, CleanLineWithRepliesIdenticalToRequestsNeverLearns) {
  // A ping answered with error byte 0x01 is byte for byte the ping itself.
  ComPort *port = fresh(false);
  bus_.error[2] = 0x01;
  for (int i = 0; i < 3; ++i) {
    std::uint16_t st = 0;
    EXPECT_EQ(ZQ_Ping(port, 2, &st), 1);
    EXPECT_EQ(st, 0x0001);
  }
  // Were the port to believe its line echoes, this read would wait for an
  // echo that never comes and fail.
  std::uint16_t st = 0, v = 0;
  EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x24, &v, &st), 1);
  EXPECT_EQ(v, 0x1334);
  ZQ_ClosePort(port);
}

TEST_F(EchoTest, AnEchoThatDiffersFailsAndNeverSucceeds) {
  ComPort *port = fresh(true);
  std::uint16_t st = 0, v = 0;
  ASSERT_EQ(ZQ_ReadWordData(port, 1, 0x24, &v, &st), 1); // learns
  bus_.corrupt_echo = true;
  v = 0;
  EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x24, &v, &st), 0);
  EXPECT_EQ(st, STATUS_INVALID);
  EXPECT_EQ(v, 0);
  bus_.corrupt_echo = false;
  EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x24, &v, &st), 1);
  EXPECT_EQ(v, 0x1334);
  ZQ_ClosePort(port);
}

} // namespace
