// SPDX-License-Identifier: MIT
// Register reads and writes: bytes on the wire, reply checks in their order,
// the device's error byte against the masks, and the size limits.
#include "fixture.h"

#include <functional>
#include <iterator>
#include <string>
#include <utility>

namespace zqtest {
namespace {

// Runs the byte, word and block register calls against a simulated device on an open port and
// compares the return value and status word with what the case expects. The request bytes are
// taken from the simulator's log, and written values from its registers or by reading them back.
// Replies can be left to the device, scripted, or spoiled by a named fault, which separates failed
// receptions from sound replies that do not fit the request. The simulator keeps its registers,
// faults and log between calls, so a test that changes them resets or clears them before the next
// check that depends on them.
class RegisterTest : public OpenBusTest {
protected:
  // Device 1 is the only one a test starts with; a test that needs ID 2 to receive something adds
  // it itself.
  RegisterTest() : OpenBusTest({1}) {}
};

TEST_F(RegisterTest, WordReadOnTheWire) {
  sim().set_registers(kBus, 1, 0x1E, {0x34, 0x12}); // goal = present: the position stays
  // Words are stored low byte first: 0x34 at 0x24 and 0x12 at 0x25 read back as 0x1234.
  sim().set_registers(kBus, 1, 0x24, {0x34, 0x12});
  std::uint16_t value = 0;
  EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x24, &value, &status_), 1);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(value, 0x1234);
  // The length byte 04 is the two parameters plus 2. The checksum inverts the low byte of the sum
  // from the ID on: 01+04+02+24+02 = 2D, inverted D2.
  EXPECT_EQ(wire(8), hex("FF FF 01 04 02 24 02 D2"));
}

TEST_F(RegisterTest, WordWriteOnTheWire) {
  EXPECT_EQ(ZQ_WriteWordData(port_, 1, 0x1E, 0x0234, &status_), 1);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(wire(9), hex("FF FF 01 05 03 1E 34 02 A2"));
  EXPECT_EQ(registers(1, 0x1E, 2), hex("34 02"));
}

TEST_F(RegisterTest, BlockAndByteForms) {
  const Bytes data{1, 2, 3, 4, 5, 6, 7};
  // Only the low 8 bits of the address go on the wire.
  EXPECT_EQ(ZQ_WriteBlockData(port_, 1, 0x140, data.data(), 7, &status_), 1);
  // 14 bytes: two preamble bytes, ID, length, instruction, address, seven data bytes and checksum.
  // Address 0x140 has become 0x40.
  EXPECT_EQ(wire(14), packet(1, INST_WRITE, {0x40, 1, 2, 3, 4, 5, 6, 7}));
  Bytes back(7);
  EXPECT_EQ(ZQ_ReadBlockData(port_, 1, 0x40, back.data(), 7, &status_), 1);
  EXPECT_EQ(back, data);
  // 0x47 is the first register after the block, which filled 0x40 to 0x46.
  EXPECT_EQ(ZQ_WriteByteData(port_, 1, 0x47, 0x99, &status_), 1);
  std::uint8_t byte = 0;
  EXPECT_EQ(ZQ_ReadByteData(port_, 1, 0x47, &byte, &status_), 1);
  EXPECT_EQ(byte, 0x99);
}

TEST_F(RegisterTest, DeviceErrorByteAgainstMasks) {
  struct Case {
    std::uint8_t error;
    ZQ_BOOL result;
    std::uint16_t status;
  };
  // The low byte of the status repeats the device's error byte. Only 0x08 gains a further bit,
  // 0x0800; 0x10 and 0x40 come back bare although the call fails. 0x21 combines two bits that are
  // reported only, so the call succeeds.
  const Case cases[] = {
      {0x01, 1, 0x0001}, // outside both masks: reported only
      {0x08, 0, 0x0808}, // fails the exchange
      {0x10, 0, 0x0010}, // fails the reception already
      {0x40, 0, 0x0040}, {0x21, 1, 0x0021},
  };
  sim().set_registers(kBus, 1, 0x50, {0x11, 0x22});
  for (const Case &c : cases) {
    sim().set_error(kBus, 1, c.error);
    // Set afresh for each case, so a failed read that still copied data would show.
    std::uint16_t value = 0xBEEF;
    EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x50, &value, &status_), c.result) << int(c.error);
    EXPECT_EQ(status_, c.status) << int(c.error);
    EXPECT_EQ(value, c.result ? 0x2211 : 0xBEEF) << "copied only on success";
    // Writes the value the registers already hold, so the next case reads 0x2211 whether or not
    // the device carried out this write.
    EXPECT_EQ(ZQ_WriteWordData(port_, 1, 0x50, 0x2211, &status_), c.result) << int(c.error);
    EXPECT_EQ(status_, c.status) << int(c.error);
  }
}

// Each scripted reply has both a wrong ID and a wrong length, so the single flag returned tells
// which check ran first. The read expects two parameters and gets three; the write expects none
// and gets one. The error bit 0x08 is reported beside the flag in both.
TEST_F(RegisterTest, WrongInBothWaysReadChecksIdFirstWriteLengthFirst) {
  // From ID 2 with one parameter byte too many (and error bit 3 too).
  sim().script_reply(kBus, packet(2, 0x08, {0xAA, 0xBB, 0xCC}));
  std::uint16_t value = 0;
  EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x24, &value, &status_), 0);
  EXPECT_EQ(status_, STATUS_ID_MISMATCH | 0x08);
  sim().script_reply(kBus, packet(2, 0x08, {0xAA}));
  EXPECT_EQ(ZQ_WriteWordData(port_, 1, 0x1E, 5, &status_), 0);
  EXPECT_EQ(status_, STATUS_LENGTH | 0x08);
}

TEST_F(RegisterTest, DeviceFaultsOnReadsWritesAndPings) {
  // A late reply comes well after the budget of kTestOffset.
  constexpr int kLate = 3 * kTestOffset;
  struct Case {
    const char *fault;
    int arg;
    Bytes bytes;
    // Expected status for each call; the return value is 0 in every case, even where a ping's
    // status is 0.
    std::uint16_t read, write, ping;
  };
  const Case cases[] = {
      // Failed receptions: their status passes through every call.
      {"silent", 0, {}, STATUS_TIMEOUT, STATUS_TIMEOUT, STATUS_TIMEOUT},
      {"delay", kLate, {}, STATUS_TIMEOUT, STATUS_TIMEOUT, STATUS_TIMEOUT},
      {"slowbody", kLate, {}, STATUS_TIMEOUT, STATUS_TIMEOUT, STATUS_TIMEOUT},
      {"badsum", 0, {}, STATUS_CHECKSUM, STATUS_CHECKSUM, STATUS_CHECKSUM},
      {"len0", 0, {}, STATUS_INVALID, STATUS_INVALID, STATUS_INVALID},
      {"garbage", 0, hex("00 11 22 33 44 55"), STATUS_INVALID, STATUS_INVALID, STATUS_INVALID},
      // Sound replies that do not answer the request: the register calls
      // flag them, a ping fails without a bit of its own.
      {"wrongid", 7, {}, STATUS_ID_MISMATCH, STATUS_ID_MISMATCH, 0},
      {"length", 1, {}, STATUS_LENGTH, STATUS_LENGTH, 0},
  };
  std::uint16_t value = 0xBEEF;
  // Gives the three calls one signature so the loop can run them alike. The order must match that
  // of the expected array below.
  const std::pair<const char *, std::function<ZQ_BOOL(std::uint16_t *)>> calls[] = {
      {"read",
       [&](std::uint16_t *status) { return ZQ_ReadWordData(port_, 1, 0x24, &value, status); }},
      {"write", [&](std::uint16_t *status) { return ZQ_WriteWordData(port_, 1, 0x1E, 5, status); }},
      {"ping", [&](std::uint16_t *status) { return ZQ_Ping(port_, 1, status); }},
  };
  for (const Case &c : cases) {
    const std::uint16_t expected[] = {c.read, c.write, c.ping};
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(std::string(c.fault) + ", " + calls[i].first);
      // A fresh device each time: no late reply is left for the next call.
      sim().reset();
      // The reset removes the device, so it has to be added before its fault can be set; the port
      // stays open throughout.
      sim().add_device(kBus, 1);
      sim().set_fault(kBus, 1, c.fault, c.arg, c.bytes);
      // A preset no case expects, so a call that never wrote its status would be caught, also
      // where a ping should report 0.
      std::uint16_t status = 0xABCD;
      EXPECT_EQ(calls[i].second(&status), 0);
      EXPECT_EQ(status, expected[i]);
    }
    EXPECT_EQ(value, 0xBEEF) << c.fault << ": a failed read leaves the value alone";
  }
}

TEST_F(RegisterTest, BroadcastReadRefusedBroadcastWriteUnanswered) {
  std::uint8_t byte = 0;
  EXPECT_EQ(ZQ_ReadByteData(port_, BROADCAST_ID, 0x19, &byte, &status_), 0);
  EXPECT_EQ(status_, STATUS_BAD_ID);
  // The refusal comes before anything is sent.
  EXPECT_TRUE(sim().host_bytes(kBus, 0, 20).empty());

  // With a second device on the bus, the register checks below show that one broadcast reached
  // both.
  sim().add_device(kBus, 2);
  const double ms = elapsed_ms(
      [&] { EXPECT_EQ(ZQ_WriteByteData(port_, BROADCAST_ID, 0x40, 0x5A, &status_), 1); });
  EXPECT_EQ(status_, 0);
  EXPECT_LT(ms, 150.0) << "no reply is awaited (the budget is over 200 ms)";
  EXPECT_EQ(wire(8), packet(0xFE, INST_WRITE, {0x40, 0x5A}));
  EXPECT_EQ(registers(1, 0x40, 1), hex("5A"));
  EXPECT_EQ(registers(2, 0x40, 1), hex("5A"));
}

TEST_F(RegisterTest, SizeLimits) {
  Bytes data(MAX_PARAMS, 0x33);
  Bytes back(MAX_PARAMS);
  // 143 bytes read: a 149-byte reply.
  EXPECT_EQ(ZQ_ReadBlockData(port_, 1, 0x60, back.data(), MAX_PARAMS, &status_), 1);
  EXPECT_EQ(status_, 0);
  // 143 bytes written: address plus data exceed one packet; nothing is sent.
  sim().clear_log(kBus);
  EXPECT_EQ(ZQ_WriteBlockData(port_, 1, 0x60, data.data(), MAX_PARAMS, &status_), 0);
  EXPECT_EQ(status_, STATUS_LENGTH);
  // The log was cleared after the read, so any byte found here would come from the refused write.
  EXPECT_TRUE(sim().host_bytes(kBus, 0, 20).empty());
  EXPECT_EQ(ZQ_WriteBlockData(port_, 1, 0x60, data.data(), MAX_PARAMS - 1, &status_), 1);
  // The address and 142 data bytes make 143 parameters, the most one packet takes; six bytes of
  // framing bring it to 149.
  EXPECT_EQ(wire(149).size(), 149u);
  EXPECT_EQ(registers(1, 0x60, 142), Bytes(142, 0x33));
}

TEST_F(RegisterTest, ArgumentChecksInOrder) {
  std::uint8_t buffer[4] = {};
  const Bytes data(200, 1);
  struct Case {
    const char *what;
    ComPort *port;
    std::uint8_t id;
    std::uint8_t *dst;
    std::uint32_t count;
    std::uint16_t read_status;
    std::uint16_t write_status;
  };
  // Rows break several rules at once, and the status shows which is checked first: port, then
  // broadcast ID for reads only, then count, then pointer. A broadcast write is allowed, so that
  // row falls through to its count of 0 and reports the length.
  const Case cases[] = {
      {"null port", nullptr, 0xFE, nullptr, 0, STATUS_NOT_READY, STATUS_NOT_READY},
      {"broadcast", port_, 0xFE, nullptr, 0, STATUS_BAD_ID, STATUS_LENGTH},
      {"count 0", port_, 1, nullptr, 0, STATUS_LENGTH, STATUS_LENGTH},
      {"count 144", port_, 1, nullptr, 144, STATUS_LENGTH, STATUS_LENGTH},
      {"null pointer", port_, 1, nullptr, 2, STATUS_INVALID, STATUS_INVALID},
  };
  for (const Case &c : cases) {
    std::uint16_t status = 0xABCD;
    EXPECT_EQ(ZQ_ReadBlockData(c.port, c.id, 0, c.dst, c.count, &status), 0) << c.what;
    EXPECT_EQ(status, c.read_status) << c.what;
    status = 0xABCD;
    EXPECT_EQ(ZQ_WriteBlockData(c.port, c.id, 0, c.dst, c.count, &status), 0) << c.what;
    EXPECT_EQ(status, c.write_status) << c.what;
  }
  // Null status pointers are allowed everywhere.
  EXPECT_EQ(ZQ_ReadBlockData(nullptr, 1, 0, buffer, 1, nullptr), 0);
  EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0, nullptr, &status_), 0);
  EXPECT_EQ(status_, STATUS_INVALID);
  EXPECT_EQ(ZQ_WriteBlockData(port_, 0xFF, 0, data.data(), 1, &status_), 0);
  EXPECT_EQ(status_, STATUS_BAD_ID) << "0xFF is refused by the packet layer";
  // Covers the whole test: none of the refused calls put a byte on the line.
  EXPECT_TRUE(sim().host_bytes(kBus, 0, 20).empty());
}

TEST_F(RegisterTest, WritingTheIdRegisterMovesTheDevice) {
  // Success here means the reply still carried ID 1, since one from ID 9 would be flagged as a
  // mismatch. The new ID counts from the next request on.
  EXPECT_EQ(ZQ_WriteByteData(port_, 1, 0x03, 9, &status_), 1);
  EXPECT_EQ(ZQ_Ping(port_, 9, nullptr), 1);
  EXPECT_EQ(ZQ_Ping(port_, 1, nullptr), 0);
}

} // namespace
} // namespace zqtest
