// SPDX-License-Identifier: MIT
#include "echo_cases.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zqtest::echo_cases {
namespace {

// What one exchange reported.
struct Outcome {
  int result;
  std::uint16_t status;
  std::string data;
  // Lets a test compare two runs whole: result, status and data must all match.
  bool operator==(const Outcome &) const = default;
};
// GoogleTest prints a failed comparison through this operator. The switch back to std::dec matters
// because std::hex stays set on the stream and would change numbers printed after it.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  return out << "result " << o.result << ", status 0x" << std::hex << o.status << std::dec
             << ", data [" << o.data << "]";
}

// Long enough for the simulator's loaded machine; free on the in-memory one.
constexpr std::uint32_t kRawBudgetMs = 250;

// Takes a finished packet apart for ZQ_TxPacket: the ID is byte 2, the instruction byte 4, and
// parameters start at byte 5. Six bytes are framing, so a ping of 6 bytes has no parameters and
// passes null, while a word read of 8 bytes has 2. A request shorter than 6 bytes would wrap the
// count. The result is the reception's alone; that of the send is dropped.
Outcome raw(ComPort *p, const Bytes &request) {
  std::uint16_t st = 0;
  std::uint8_t buf[32] = {};
  std::uint32_t n = 0;
  const std::uint8_t n_params = static_cast<std::uint8_t>(request.size() - 6);
  ZQ_TxPacket(p, request[2], request[4], n_params > 0 ? &request[5] : nullptr, n_params, &st);
  const int r = ZQ_RxPacket(p, buf, sizeof buf, &n, kRawBudgetMs, &st);
  return Outcome{r, st, hex(buf, n)};
}
// Later tests rely on what the bus holds at 0x34: 0x1334 for ID 1 and 0x1434 for ID 2.
Outcome word_read(ComPort *p, std::uint8_t id) {
  std::uint16_t st = 0, v = 0;
  const int r = ZQ_ReadWordData(p, id, 0x34, &v, &st);
  return Outcome{r, st, std::to_string(v)};
}
Outcome byte_read(ComPort *p, std::uint8_t id) {
  std::uint16_t st = 0;
  std::uint8_t v = 0;
  const int r = ZQ_ReadByteData(p, id, 0x35, &v, &st);
  return Outcome{r, st, std::to_string(v)};
}
Outcome ping(ComPort *p, std::uint8_t id) {
  std::uint16_t st = 0;
  return Outcome{ZQ_Ping(p, id, &st), st, ""};
}
Outcome reset(ComPort *p, std::uint8_t id) {
  std::uint16_t st = 0;
  return Outcome{ZQ_Reset(p, id, &st), st, ""};
}

// The exact bytes word_read(p, 1) puts on the wire, used both as an expected request and as a
// scripted copy of it.
const Bytes kWordRead1 = packet(1, INST_READ, {0x34, 2});

struct Case {
  const char *name;
  bool absent; // no device answers: the call must fail with a timeout
  std::function<Outcome(ComPort *, EchoBus &)> call;
};

// Each call folds all it observed into one Outcome, so that a difference between the two lines
// shows in a single comparison. Where two API calls share a case, the first result counts double.
const std::vector<Case> &exchanges() {
  static const std::vector<Case> table = {
      {"raw ping", false, [](ComPort *p, EchoBus &) { return raw(p, packet(2, INST_PING)); }},
      {"raw ping of an absent ID", true,
       [](ComPort *p, EchoBus &) { return raw(p, packet(9, INST_PING)); }},
      {"raw word read", false,
       [](ComPort *p, EchoBus &) {
         return raw(p, packet(3, INST_READ, {0x34, 2}));
       }},
      {"raw word read of an absent ID", true,
       [](ComPort *p, EchoBus &) {
         return raw(p, packet(9, INST_READ, {0x34, 2}));
       }},
      {"word read", false, [](ComPort *p, EchoBus &) { return word_read(p, 1); }},
      {"word read of an absent ID", true, [](ComPort *p, EchoBus &) { return word_read(p, 9); }},
      {"byte read", false, [](ComPort *p, EchoBus &) { return byte_read(p, 3); }},
      {"byte read of an absent ID", true, [](ComPort *p, EchoBus &) { return byte_read(p, 9); }},
      {"ping", false, [](ComPort *p, EchoBus &) { return ping(p, 2); }},
      {"ping of an absent ID", true, [](ComPort *p, EchoBus &) { return ping(p, 9); }},
      {"reset", false, [](ComPort *p, EchoBus &) { return reset(p, 3); }},
      {"reset of an absent ID", true, [](ComPort *p, EchoBus &) { return reset(p, 9); }},
      {"block read of 6", false,
       [](ComPort *p, EchoBus &) {
         std::uint16_t st = 0;
         std::uint8_t d[6] = {};
         const int r = ZQ_ReadBlockData(p, 2, 0x32, d, 6, &st);
         return Outcome{r, st, hex(d, 6)};
       }},
      {"word write, read back", false,
       [](ComPort *p, EchoBus &b) {
         std::uint16_t st = 0;
         const int r = ZQ_WriteWordData(p, 1, 0x1E, 0x0321, &st);
         const Bytes back = b.registers(1, 0x1E, 2);
         return Outcome{r, st, hex(back.data(), back.size())};
       }},
      {"byte and block writes", false,
       [](ComPort *p, EchoBus &b) {
         std::uint16_t st1 = 0, st2 = 0;
         const std::uint8_t block[4] = {9, 8, 7, 6};
         // 3 means both writes succeeded, 2 only the byte write, 1 only the block write.
         const int r = ZQ_WriteByteData(p, 2, 0x19, 1, &st1) * 2 +
                       ZQ_WriteBlockData(p, 3, 0x40, block, 4, &st2);
         const Bytes back = b.registers(2, 0x19, 1) + b.registers(3, 0x40, 4);
         return Outcome{r, static_cast<std::uint16_t>(st1 | st2), hex(back.data(), back.size())};
       }},
      {"device error bits", false,
       [](ComPort *p, EchoBus &b) {
         b.set_error(1, 0x08);
         std::uint16_t st1 = 0, st2 = 0, v = 0;
         const int r = ZQ_ReadWordData(p, 1, 0x34, &v, &st1) * 2 + ZQ_Ping(p, 1, &st2);
         // The shift keeps the two status words apart: with 0x08 from both calls the outcome shows
         // 0x08 ^ 0x80 = 0x88, whereas a plain OR could not tell whether one of them had lost the
         // bit.
         return Outcome{r, static_cast<std::uint16_t>(st1 ^ (st2 << 4)), std::to_string(v)};
       }},
      {"bad checksum", false,
       [](ComPort *p, EchoBus &b) {
         b.set_bad_checksum(3);
         return word_read(p, 3);
       }},
      {"sync write, then a read at once", false,
       [](ComPort *p, EchoBus &b) {
         std::uint16_t st = 0, v = 0;
         // Two bytes from 0x1E for each device: 11 01 for ID 1 and 22 02 for ID 2. On an echoing
         // line these bytes come back too, and the read that follows at once must not take them
         // for its reply.
         const std::uint8_t block[] = {0x1E, 2, 1, 0x11, 0x01, 2, 0x22, 0x02};
         const int r = ZQ_WriteSyncData(p, block, sizeof block, &st) * 2 +
                       ZQ_ReadWordData(p, 1, 0x34, &v, &st);
         const Bytes back = b.registers(1, 0x1E, 2) + b.registers(2, 0x1E, 2);
         return Outcome{r, st, hex(back.data(), back.size()) + ' ' + std::to_string(v)};
       }},
      {"sync read with an absent device", false,
       [](ComPort *p, EchoBus &) {
         std::uint16_t st = 0;
         // Asks IDs 1, 9 and 3 for two bytes each, which gives three entries of 5 bytes. The case
         // is not marked absent, because the failure of ID 9 belongs in its own entry and not in
         // the status of the call.
         const std::uint8_t req[] = {0x34, 2, 1, 9, 3};
         std::uint8_t res[15] = {};
         const int r = ZQ_ReadSyncData(p, req, sizeof req, res, &st);
         return Outcome{r, st, hex(res, sizeof res)};
       }},
      {"scan", false,
       [](ComPort *p, EchoBus &) {
         std::uint16_t st = 0;
         std::uint8_t res[30] = {};
         std::uint32_t count = 3;
         const int r = ZQ_Ping2(p, &count, res, &st);
         // The count is read after the call, so only the 3-byte entries it reports are compared.
         return Outcome{r, st, hex(res, 3 * count)};
       }},
  };
  return table;
}

} // namespace

// The packet by which a port asks whether its line echoes. A broadcast sync write of no bytes
// changes no register and gets no answer from a device, so whatever comes back is the echo.
Bytes probe() {
  return packet(0xFE, INST_SYNC_WRITE, {0x00, 0x00});
}

// Runs each exchange on a clean and on an echoing line and demands equal outcomes, so a port must
// hide the echo completely. Every run takes a fresh port, since what one run taught it would
// otherwise spoil the next.
void every_exchange_as_on_a_clean_line(EchoBus &bus) {
  for (const Case &c : exchanges()) {
    SCOPED_TRACE(c.name);
    // As the first exchange of a fresh port, and after a write has taught
    // the port its line.
    for (bool taught : {false, true}) {
      SCOPED_TRACE(taught ? "port has learnt" : "first exchange");
      Outcome on_line[2];
      for (bool echo : {false, true}) {
        ComPort *port = bus.fresh(echo);
        if (taught) {
          std::uint16_t st = 0;
          // Register 0x50 is not touched by any exchange in the table, so this write cannot alter
          // an outcome.
          EXPECT_EQ(ZQ_WriteByteData(port, 1, 0x50, 0, &st), 1);
        }
        on_line[echo] = c.call(port, bus);
        bus.close(port);
      }
      EXPECT_EQ(on_line[1], on_line[0]);
      // Equality alone would also pass if both lines reported the same false success.
      if (c.absent) {
        EXPECT_EQ(on_line[0].result, 0);
        EXPECT_EQ(on_line[0].status, STATUS_TIMEOUT);
      }
    }
  }
}

// Each lesson leaves the port with a belief about its line that is, or may be, wrong. The very
// next reads must succeed all the same, from the first one on, and a ping of an absent ID must
// still time out rather than accept its own echo as a reply.
void wrong_learning_recovers_within_one_exchange(EchoBus &bus) {
  struct Lesson {
    const char *name;
    bool echo;
    std::function<void(ComPort *, EchoBus &)> teach;
  };
  const std::vector<Lesson> lessons = {
      {"two devices of ID 1 answer a ping, the first with error bit 0x01", false,
       [](ComPort *p, EchoBus &b) {
         // The first reply equals the ping byte for byte, so the pair looks like an echo followed
         // by the real reply, on a line that does not echo.
         b.script_reply(packet(1, 0x01) + packet(1, 0x00));
         ping(p, 1);
       }},
      {"the line repeats a broadcast ping once", false,
       [](ComPort *p, EchoBus &b) {
         b.script_reply(packet(0xFE, INST_PING) + packet(1, 0x00));
         std::uint8_t res[3] = {};
         std::uint32_t count = 1;
         std::uint16_t st = 0;
         EXPECT_EQ(ZQ_Ping2(p, &count, res, &st), 1);
         // The device found must be ID 1, not the broadcast ID from the repeated request.
         EXPECT_EQ(res[0], 1);
       }},
      {"a write answered with its own bytes", false,
       [](ComPort *p, EchoBus &b) {
         b.script_reply(packet(1, INST_WRITE, {0x50, 0x07}));
         std::uint16_t st = 0;
         ZQ_WriteByteData(p, 1, 0x50, 0x07, &st);
       }},
      {"the line stops echoing", true,
       [](ComPort *p, EchoBus &b) {
         std::uint16_t st = 0;
         EXPECT_EQ(ZQ_WriteByteData(p, 1, 0x50, 0, &st), 1);
         b.set_echo(false);
       }},
      {"the line starts echoing before the port has learnt", false,
       [](ComPort *, EchoBus &b) { b.set_echo(true); }},
  };
  for (const Lesson &lesson : lessons) {
    SCOPED_TRACE(lesson.name);
    ComPort *port = bus.fresh(lesson.echo);
    lesson.teach(port, bus);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(word_read(port, 2), (Outcome{1, 0, std::to_string(0x1434)})) << "exchange " << i;
    }
    EXPECT_EQ(ping(port, 9), (Outcome{0, STATUS_TIMEOUT, ""}));
    bus.close(port);
  }
}

// One packet equal to the request is ambiguous: a device's reply on a clean line, or a bare echo
// with nobody answering. The port settles it with one probe and remembers the answer. Each wire
// check covers only the bytes sent since the check before it.
void a_reply_like_the_request_asks_the_line_once(EchoBus &bus) {
  // Error byte 0x01 makes a ping's reply byte for byte the ping itself.
  const Bytes ping1 = packet(1, INST_PING);
  ComPort *port = bus.fresh(false);
  bus.set_error(1, 0x01);
  bus.wire(0);
  EXPECT_EQ(ping(port, 1), (Outcome{1, 0x0001, ""}));
  EXPECT_EQ(bus.wire(ping1.size() + probe().size()), ping1 + probe());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ping(port, 1), (Outcome{1, 0x0001, ""})) << "ping " << i;
  }
  // A port that took its line to echo would wait for an echo here and fail.
  EXPECT_EQ(word_read(port, 1), (Outcome{1, 0x0001, std::to_string(0x1334)}));
  // Three pings of 6 bytes and a read of 8 make 26 bytes, with no probe among them.
  EXPECT_EQ(bus.wire(3 * ping1.size() + kWordRead1.size()), ping1 + ping1 + ping1 + kWordRead1)
      << "the line is asked only once";
  bus.close(port);

  // On an echoing line the same question gets its echo: the ping's bytes
  // were the echo, and no device is behind them.
  port = bus.fresh(true);
  bus.wire(0);
  EXPECT_EQ(ping(port, 9), (Outcome{0, STATUS_TIMEOUT, ""}));
  EXPECT_EQ(bus.wire(ping1.size() + probe().size()), packet(9, INST_PING) + probe());
  EXPECT_EQ(ping(port, 9), (Outcome{0, STATUS_TIMEOUT, ""}));
  EXPECT_EQ(bus.wire(ping1.size()), packet(9, INST_PING)) << "the line is asked only once";
  bus.close(port);
}

// A port that knows its line echoes drops one copy of the request; a second copy must not pass as
// a reply. It is well formed, so taken as one it would yield the parameters 34 02 as the value
// 0x0234.
void a_second_echo_is_invalid(EchoBus &bus) {
  ComPort *port = bus.fresh(true);
  std::uint16_t st = 0;
  ASSERT_EQ(ZQ_WriteByteData(port, 1, 0x50, 0, &st), 1); // the port learns
  // The request again after its echo.
  bus.script_reply(kWordRead1);
  // A value that neither the register nor the copied request could give, so it shows that a failed
  // read leaves the caller's variable alone.
  std::uint16_t v = 0xBEEF;
  EXPECT_EQ(ZQ_ReadWordData(port, 1, 0x34, &v, &st), 0);
  EXPECT_EQ(st, STATUS_INVALID);
  EXPECT_EQ(v, 0xBEEF);
  // And then the line is sound again.
  EXPECT_EQ(word_read(port, 1), (Outcome{1, 0, std::to_string(0x1334)}));
  bus.close(port);
}

} // namespace zqtest::echo_cases
