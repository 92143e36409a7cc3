// SPDX-License-Identifier: MIT
// Bad input to every exported function, as one table: null and unknown
// pointers, IDs 0xFE and 0xFF, counts and capacities at and past their
// limits, tiny buffers, speeds of 0 and below, offsets and timeouts at 0 and
// all ones. Each row gives the result, the status word, whether the
// caller's buffers must keep their contents, and a bound on its duration;
// every buffer has guard bytes on both sides that must survive. Every row
// runs twice: with a status word and with a null one.
#include "fixture.h"

#include <climits>
#include <cmath>
#include <functional>

namespace zqtest {
namespace {

constexpr std::size_t kGuard = 32;
constexpr std::uint8_t kGuardByte = 0xE7;
constexpr std::uint8_t kFill = 0x5A;
constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

// A caller's buffer of exactly `size` bytes between two guard zones.
class Guarded {
public:
  explicit Guarded(std::size_t size) : size_(size), bytes_(size + 2 * kGuard, kGuardByte) {
    std::fill(data(), data() + size_, kFill);
  }
  std::uint8_t *data() { return bytes_.data() + kGuard; }
  std::size_t size() const { return size_; }
  bool guards_intact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kGuardByte || bytes_[kGuard + size_ + i] != kGuardByte) {
        return false;
      }
    }
    return true;
  }
  bool untouched() const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (bytes_[kGuard + i] != kFill) {
        return false;
      }
    }
    return true;
  }

private:
  std::size_t size_;
  std::vector<std::uint8_t> bytes_;
};

// What a row's call works with.
struct Ctx {
  ComPort *port;
  ComPort *unknown; // an address that was never a port
  std::string name; // the open port's path
  Sim *sim;
  Guarded a, b;
  std::uint16_t *st;
  std::uint32_t received = 0xDEADBEEF;
  std::uint32_t count = 0xDEADBEEF;
};

unsigned word(const std::uint8_t *p) {
  return p[0] | (p[1] << 8u);
}

constexpr int kUnchanged = -1; // the status word is not written (0xABCD stays)

struct Row {
  const char *what;
  std::size_t a_size, b_size;
  std::function<int(Ctx &)> call; // the call's result (a pointer: 1 when not null)
  int result;
  int status;     // expected word, or kUnchanged
  bool untouched; // the caller's buffers keep their contents
  double bound_ms;
  std::function<void(Ctx &)> also = nullptr; // further expectations
};

class BadInputTest : public OpenBusTest {
protected:
  BadInputTest() : OpenBusTest({1}) {}
};

TEST_F(BadInputTest, EveryExportedFunction) {
  int not_a_port = 0;
  ComPort *unknown = reinterpret_cast<ComPort *>(&not_a_port);
  const std::string name = sim().port_name(kBus);
  const std::uint8_t sound[] = {0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFC};
  const Bytes sound_reply(sound, sound + sizeof sound);

  constexpr int kQuick = 250;    // refused before anything is sent, or a 1 ms wait
  constexpr int kExchange = 800; // one exchange with device 1 (budget 200 ms)

  const std::vector<Row> rows = {
      // ---- Ports and clock
      {"OpenPort null name", 0, 0, [](Ctx &) { return ZQ_OpenPort(nullptr, 1000000) != nullptr; },
       0, kUnchanged, true, kQuick},
      {"OpenPort speed 0", 0, 0,
       [](Ctx &c) { return ZQ_OpenPort(c.name.c_str(), 0) != nullptr; }, 0, kUnchanged, true,
       kQuick},
      {"OpenPort speed -1", 0, 0,
       [](Ctx &c) { return ZQ_OpenPort(c.name.c_str(), -1) != nullptr; }, 0, kUnchanged, true,
       kQuick},
      {"OpenPort speed INT32_MIN", 0, 0,
       [](Ctx &c) { return ZQ_OpenPort(c.name.c_str(), INT32_MIN) != nullptr; }, 0, kUnchanged,
       true, kQuick},
      {"ClosePort null", 0, 0, [](Ctx &) { return ZQ_ClosePort(nullptr); }, 0, kUnchanged, true,
       kQuick},
      {"ClosePort unknown", 0, 0, [](Ctx &c) { return ZQ_ClosePort(c.unknown); }, 0, kUnchanged,
       true, kQuick},
      {"Active null", 0, 0, [](Ctx &) { return ZQ_Active(nullptr); }, 0, kUnchanged, true, kQuick},
      {"Active unknown", 0, 0, [](Ctx &c) { return ZQ_Active(c.unknown); }, 0, kUnchanged, true,
       kQuick},
      {"SetBaudrate 0", 0, 0, [](Ctx &c) { return ZQ_SetBaudrate(c.port, 0); }, 0, kUnchanged, true,
       kQuick},
      {"SetBaudrate -1", 0, 0, [](Ctx &c) { return ZQ_SetBaudrate(c.port, -1); }, 0, kUnchanged,
       true, kQuick},
      {"SetBaudrate null", 0, 0, [](Ctx &) { return ZQ_SetBaudrate(nullptr, 57600); }, 0,
       kUnchanged, true, kQuick},
      {"SetBaudrate unknown", 0, 0, [](Ctx &c) { return ZQ_SetBaudrate(c.unknown, 57600); }, 0,
       kUnchanged, true, kQuick},
      {"SetTimeOutOffset null and unknown", 0, 0,
       [](Ctx &c) {
         ZQ_SetTimeOutOffset(nullptr, 5);
         ZQ_SetTimeOutOffset(c.unknown, 5);
         return 0;
       },
       0, kUnchanged, true, kQuick},
      {"offset 0: a ping of an absent ID times out at once", 0, 0,
       [](Ctx &c) {
         ZQ_SetTimeOutOffset(c.port, 0);
         return ZQ_Ping(c.port, 9, c.st);
       },
       0, STATUS_TIMEOUT, true, kQuick},
      {"offset -1 (0xFFFFFFFF): the budget is capped, the reply ends it", 0, 0,
       [](Ctx &c) {
         ZQ_SetTimeOutOffset(c.port, -1);
         return ZQ_Ping(c.port, 1, c.st);
       },
       1, 0, true, kExchange},
      {"offset -1: the scan window wraps to 319 ms", 3 * 254, 0,
       [](Ctx &c) {
         ZQ_SetTimeOutOffset(c.port, -1);
         c.count = 254;
         return ZQ_Ping2(c.port, &c.count, c.a.data(), c.st);
       },
       1, 0, false, 2000, [](Ctx &c) { EXPECT_EQ(c.count, 1u); }},
      {"clock", 0, 0,
       [](Ctx &) {
         const double t = GetQueryPerformanceCounter();
         return std::isfinite(t) && GetQueryPerformanceCounter() >= t ? 1 : 0;
       },
       1, kUnchanged, true, kQuick},

      // ---- Raw packets
      {"TxPacket null port", 4, 0,
       [](Ctx &c) { return ZQ_TxPacket(nullptr, 1, INST_PING, c.a.data(), 4, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"TxPacket unknown port", 4, 0,
       [](Ctx &c) { return ZQ_TxPacket(c.unknown, 1, INST_PING, c.a.data(), 4, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"TxPacket ID 0xFF", 0, 0,
       [](Ctx &c) { return ZQ_TxPacket(c.port, 0xFF, INST_PING, nullptr, 0, c.st); }, 0,
       STATUS_BAD_ID, true, kQuick},
      {"TxPacket ID 0xFE (broadcast write)", 2, 0,
       [](Ctx &c) { return ZQ_TxPacket(c.port, 0xFE, INST_WRITE, c.a.data(), 2, c.st); }, 1, 0,
       true, kQuick},
      {"TxPacket 143 parameters", MAX_PARAMS, 0,
       [](Ctx &c) { return ZQ_TxPacket(c.port, 9, INST_PING, c.a.data(), MAX_PARAMS, c.st); }, 1,
       0, true, kQuick},
      {"TxPacket 144 parameters", MAX_PARAMS + 1, 0,
       [](Ctx &c) { return ZQ_TxPacket(c.port, 9, INST_PING, c.a.data(), MAX_PARAMS + 1, c.st); },
       0, STATUS_LENGTH, true, kQuick},
      {"TxPacket count 0xFFFFFFFF", 4, 0,
       [](Ctx &c) { return ZQ_TxPacket(c.port, 9, INST_PING, c.a.data(), 0xFFFFFFFFu, c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"TxPacket null parameters with n 1", 0, 0,
       [](Ctx &c) { return ZQ_TxPacket(c.port, 9, INST_PING, nullptr, 1, c.st); }, 0,
       STATUS_INVALID, true, kQuick},
      {"RxPacket null port", 16, 0,
       [](Ctx &c) { return ZQ_RxPacket(nullptr, c.a.data(), 16, &c.received, 0, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.received, 0xDEADBEEF); }},
      {"RxPacket unknown port", 16, 0,
       [](Ctx &c) { return ZQ_RxPacket(c.unknown, c.a.data(), 16, &c.received, 0, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.received, 0xDEADBEEF); }},
      {"RxPacket null buffer", 0, 0,
       [](Ctx &c) { return ZQ_RxPacket(c.port, nullptr, 16, &c.received, 0, c.st); }, 0,
       STATUS_PORT, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.received, 0xDEADBEEF); }},
      // Sizes 0..4 cannot hold a header.
      {"RxPacket size 0", 0, 0,
       [](Ctx &c) { return ZQ_RxPacket(c.port, c.a.data(), 0, &c.received, 20, c.st); }, 0,
       STATUS_INVALID, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.received, 0xDEADBEEF); }},
      {"RxPacket size 1", 1, 0,
       [](Ctx &c) { return ZQ_RxPacket(c.port, c.a.data(), 1, &c.received, 20, c.st); }, 0,
       STATUS_INVALID, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.received, 0xDEADBEEF); }},
      {"RxPacket size 2", 2, 0,
       [](Ctx &c) { return ZQ_RxPacket(c.port, c.a.data(), 2, &c.received, 20, c.st); }, 0,
       STATUS_INVALID, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.received, 0xDEADBEEF); }},
      {"RxPacket size 3", 3, 0,
       [](Ctx &c) { return ZQ_RxPacket(c.port, c.a.data(), 3, &c.received, 20, c.st); }, 0,
       STATUS_INVALID, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.received, 0xDEADBEEF); }},
      {"RxPacket size 4", 4, 0,
       [](Ctx &c) { return ZQ_RxPacket(c.port, c.a.data(), 4, &c.received, 20, c.st); }, 0,
       STATUS_INVALID, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.received, 0xDEADBEEF); }},
      {"RxPacket size 5, a 6-byte packet: refused header", 5, 0,
       [&](Ctx &c) {
         c.sim->send_raw(kBus, sound_reply);
         return ZQ_RxPacket(c.port, c.a.data(), 5, &c.received, 500, c.st);
       },
       0, STATUS_INVALID, false, 800, [](Ctx &c) { EXPECT_EQ(c.received, 5u); }},
      {"RxPacket timeout 0, nothing comes", 16, 0,
       [](Ctx &c) { return ZQ_RxPacket(c.port, c.a.data(), 16, &c.received, 0, c.st); }, 0,
       STATUS_TIMEOUT, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.received, 0u); }},
      {"RxPacket timeout -1 (0xFFFFFFFF), the packet ends it", 6, 0,
       [&](Ctx &c) {
         c.sim->send_raw(kBus, sound_reply);
         return ZQ_RxPacket(c.port, c.a.data(), 6, &c.received, kAllOnes, c.st);
       },
       1, 0, false, 800, [](Ctx &c) { EXPECT_EQ(c.received, 6u); }},

      // ---- Registers
      {"ReadBlockData null port", 4, 0,
       [](Ctx &c) { return ZQ_ReadBlockData(nullptr, 1, 0, c.a.data(), 4, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"ReadBlockData unknown port", 4, 0,
       [](Ctx &c) { return ZQ_ReadBlockData(c.unknown, 1, 0, c.a.data(), 4, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"ReadBlockData ID 0xFE", 4, 0,
       [](Ctx &c) { return ZQ_ReadBlockData(c.port, 0xFE, 0, c.a.data(), 4, c.st); }, 0,
       STATUS_BAD_ID, true, kQuick},
      {"ReadBlockData ID 0xFF", 4, 0,
       [](Ctx &c) { return ZQ_ReadBlockData(c.port, 0xFF, 0, c.a.data(), 4, c.st); }, 0,
       STATUS_BAD_ID, true, kQuick},
      {"ReadBlockData count 0", 4, 0,
       [](Ctx &c) { return ZQ_ReadBlockData(c.port, 1, 0, c.a.data(), 0, c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"ReadBlockData count 143", MAX_PARAMS, 0,
       [](Ctx &c) { return ZQ_ReadBlockData(c.port, 1, 0, c.a.data(), MAX_PARAMS, c.st); }, 1, 0,
       false, kExchange},
      {"ReadBlockData count 144", MAX_PARAMS + 1, 0,
       [](Ctx &c) { return ZQ_ReadBlockData(c.port, 1, 0, c.a.data(), MAX_PARAMS + 1, c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"ReadBlockData count 0xFFFFFFFF", 4, 0,
       [](Ctx &c) { return ZQ_ReadBlockData(c.port, 1, 0, c.a.data(), kAllOnes, c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"ReadBlockData null data", 0, 0,
       [](Ctx &c) { return ZQ_ReadBlockData(c.port, 1, 0, nullptr, 4, c.st); }, 0, STATUS_INVALID,
       true, kQuick},
      {"ReadWordData null value", 0, 0,
       [](Ctx &c) { return ZQ_ReadWordData(c.port, 1, 0, nullptr, c.st); }, 0, STATUS_INVALID,
       true, kQuick},
      {"ReadWordData ID 0xFF", 2, 0,
       [](Ctx &c) {
         return ZQ_ReadWordData(c.port, 0xFF, 0, reinterpret_cast<std::uint16_t *>(c.a.data()),
                                c.st);
       },
       0, STATUS_BAD_ID, true, kQuick},
      {"ReadWordData address 0xFFFF: 0xFF sent, a range error without data", 2, 0,
       [](Ctx &c) {
         return ZQ_ReadWordData(c.port, 1, 0xFFFF, reinterpret_cast<std::uint16_t *>(c.a.data()),
                                c.st);
       },
       0, STATUS_LENGTH | 0x08, true, kExchange},
      {"ReadByteData ID 0xFE", 1, 0,
       [](Ctx &c) { return ZQ_ReadByteData(c.port, 0xFE, 0, c.a.data(), c.st); }, 0,
       STATUS_BAD_ID, true, kQuick},
      {"ReadByteData null value", 0, 0,
       [](Ctx &c) { return ZQ_ReadByteData(c.port, 1, 0, nullptr, c.st); }, 0, STATUS_INVALID,
       true, kQuick},
      {"ReadByteData unknown port", 1, 0,
       [](Ctx &c) { return ZQ_ReadByteData(c.unknown, 1, 0, c.a.data(), c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"WriteBlockData null port", 4, 0,
       [](Ctx &c) { return ZQ_WriteBlockData(nullptr, 1, 0x40, c.a.data(), 4, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"WriteBlockData count 0", 4, 0,
       [](Ctx &c) { return ZQ_WriteBlockData(c.port, 1, 0x40, c.a.data(), 0, c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"WriteBlockData count 142", MAX_PARAMS - 1, 0,
       [](Ctx &c) { return ZQ_WriteBlockData(c.port, 1, 0x40, c.a.data(), MAX_PARAMS - 1, c.st); },
       1, 0, true, kExchange},
      {"WriteBlockData count 143 (no room for the address)", MAX_PARAMS, 0,
       [](Ctx &c) { return ZQ_WriteBlockData(c.port, 1, 0x40, c.a.data(), MAX_PARAMS, c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"WriteBlockData count 144", MAX_PARAMS + 1, 0,
       [](Ctx &c) { return ZQ_WriteBlockData(c.port, 1, 0x40, c.a.data(), MAX_PARAMS + 1, c.st); },
       0, STATUS_LENGTH, true, kQuick},
      {"WriteBlockData count 0xFFFFFFFF", 4, 0,
       [](Ctx &c) { return ZQ_WriteBlockData(c.port, 1, 0x40, c.a.data(), kAllOnes, c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"WriteBlockData null data", 0, 0,
       [](Ctx &c) { return ZQ_WriteBlockData(c.port, 1, 0x40, nullptr, 4, c.st); }, 0,
       STATUS_INVALID, true, kQuick},
      {"WriteBlockData ID 0xFF", 4, 0,
       [](Ctx &c) { return ZQ_WriteBlockData(c.port, 0xFF, 0x40, c.a.data(), 4, c.st); }, 0,
       STATUS_BAD_ID, true, kQuick},
      {"WriteBlockData ID 0xFE: sent, no reply awaited", 4, 0,
       [](Ctx &c) { return ZQ_WriteBlockData(c.port, 0xFE, 0x40, c.a.data(), 4, c.st); }, 1, 0,
       true, kQuick},
      {"WriteWordData ID 0xFF", 0, 0,
       [](Ctx &c) { return ZQ_WriteWordData(c.port, 0xFF, 0x40, 0x1234, c.st); }, 0,
       STATUS_BAD_ID, true, kQuick},
      {"WriteWordData unknown port", 0, 0,
       [](Ctx &c) { return ZQ_WriteWordData(c.unknown, 1, 0x40, 0x1234, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"WriteByteData null port", 0, 0,
       [](Ctx &c) { return ZQ_WriteByteData(nullptr, 1, 0x40, 1, c.st); }, 0, STATUS_NOT_READY,
       true, kQuick},
      {"WriteByteData ID 0xFE", 0, 0,
       [](Ctx &c) { return ZQ_WriteByteData(c.port, 0xFE, 0x40, 1, c.st); }, 1, 0, true, kQuick},

      // ---- Ping and reset
      {"Ping null port", 0, 0, [](Ctx &c) { return ZQ_Ping(nullptr, 1, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"Ping unknown port", 0, 0, [](Ctx &c) { return ZQ_Ping(c.unknown, 1, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"Ping ID 0xFF", 0, 0, [](Ctx &c) { return ZQ_Ping(c.port, 0xFF, c.st); }, 0, STATUS_BAD_ID,
       true, kQuick},
      {"Ping ID 0xFE: device 1's reply is not from 0xFE", 0, 0,
       [](Ctx &c) { return ZQ_Ping(c.port, 0xFE, c.st); }, 0, 0, true, kExchange},
      {"Reset null port", 0, 0, [](Ctx &c) { return ZQ_Reset(nullptr, 1, c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"Reset ID 0xFF: refused, still pauses", 0, 0,
       [](Ctx &c) { return ZQ_Reset(c.port, 0xFF, c.st); }, 0, STATUS_BAD_ID, true, 1300},

      // ---- Group access
      {"WriteSyncData null port", 4, 0,
       [](Ctx &c) { return ZQ_WriteSyncData(nullptr, c.a.data(), 4, c.st); }, 0, STATUS_NOT_READY,
       true, kQuick},
      {"WriteSyncData length 0", 4, 0,
       [](Ctx &c) { return ZQ_WriteSyncData(c.port, c.a.data(), 0, c.st); }, 0, STATUS_LENGTH, true,
       kQuick},
      {"WriteSyncData length 143", MAX_PARAMS, 0,
       [](Ctx &c) { return ZQ_WriteSyncData(c.port, c.a.data(), MAX_PARAMS, c.st); }, 1, 0, true,
       kQuick},
      {"WriteSyncData length 144", MAX_PARAMS + 1, 0,
       [](Ctx &c) { return ZQ_WriteSyncData(c.port, c.a.data(), MAX_PARAMS + 1, c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"WriteSyncData length 0xFFFFFFFF", 4, 0,
       [](Ctx &c) { return ZQ_WriteSyncData(c.port, c.a.data(), kAllOnes, c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"WriteSyncData null block", 0, 0,
       [](Ctx &c) { return ZQ_WriteSyncData(c.port, nullptr, 4, c.st); }, 0, STATUS_INVALID, true,
       kQuick},
      {"ReadSyncData null port", 3, 5,
       [](Ctx &c) { return ZQ_ReadSyncData(nullptr, c.a.data(), 3, c.b.data(), c.st); }, 0,
       STATUS_NOT_READY, true, kQuick},
      {"ReadSyncData length 2", 3, 5,
       [](Ctx &c) { return ZQ_ReadSyncData(c.port, c.a.data(), 2, c.b.data(), c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"ReadSyncData length 0", 3, 5,
       [](Ctx &c) { return ZQ_ReadSyncData(c.port, c.a.data(), 0, c.b.data(), c.st); }, 0,
       STATUS_LENGTH, true, kQuick},
      {"ReadSyncData null request", 0, 5,
       [](Ctx &c) { return ZQ_ReadSyncData(c.port, nullptr, 3, c.b.data(), c.st); }, 0,
       STATUS_INVALID, true, kQuick},
      {"ReadSyncData null result", 3, 0,
       [](Ctx &c) { return ZQ_ReadSyncData(c.port, c.a.data(), 3, nullptr, c.st); }, 0,
       STATUS_INVALID, true, kQuick},
      {"ReadSyncData count 0: the entry says LENGTH", 3, 3,
       [](Ctx &c) {
         const std::uint8_t request[] = {0x00, 0, 1};
         std::copy(request, request + 3, c.a.data());
         return ZQ_ReadSyncData(c.port, c.a.data(), 3, c.b.data(), c.st);
       },
       0, 0, false, kQuick,
       [](Ctx &c) {
         EXPECT_EQ(c.b.data()[0], 1);
         EXPECT_EQ(word(c.b.data() + 1), STATUS_LENGTH);
       }},
      {"ReadSyncData IDs 0xFE, 0xFF and 1, count 143", 5, 3 * (MAX_PARAMS + 3),
       [](Ctx &c) {
         const std::uint8_t request[] = {0x00, MAX_PARAMS, 0xFE, 0xFF, 1};
         std::copy(request, request + 5, c.a.data());
         return ZQ_ReadSyncData(c.port, c.a.data(), 5, c.b.data(), c.st);
       },
       0, 0, false, kExchange,
       [](Ctx &c) {
         const std::uint8_t *e = c.b.data();
         const std::size_t size = MAX_PARAMS + 3;
         EXPECT_EQ(e[0], 0xFE);
         EXPECT_EQ(word(e + 1), STATUS_BAD_ID);
         EXPECT_EQ(e[size], 0xFF);
         EXPECT_EQ(word(e + size + 1), STATUS_BAD_ID);
         EXPECT_EQ(e[2 * size], 1);
         EXPECT_EQ(word(e + 2 * size + 1), 0u);
         EXPECT_EQ(e[2 * size + 3], 0x51) << "model number, low byte";
       }},

      // ---- Bus scan
      {"Ping2 null port", 3, 0,
       [](Ctx &c) {
         c.count = 1;
         return ZQ_Ping2(nullptr, &c.count, c.a.data(), c.st);
       },
       0, STATUS_NOT_READY, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.count, 1u); }},
      {"Ping2 null count", 3, 0,
       [](Ctx &c) { return ZQ_Ping2(c.port, nullptr, c.a.data(), c.st); }, 0, STATUS_INVALID, true,
       kQuick},
      {"Ping2 capacity 0", 3, 0,
       [](Ctx &c) {
         c.count = 0;
         return ZQ_Ping2(c.port, &c.count, c.a.data(), c.st);
       },
       0, STATUS_INVALID, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.count, 0u); }},
      {"Ping2 capacity 255", 3 * 255, 0,
       [](Ctx &c) {
         c.count = 255;
         return ZQ_Ping2(c.port, &c.count, c.a.data(), c.st);
       },
       0, STATUS_INVALID, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.count, 255u); }},
      {"Ping2 capacity 0xFFFFFFFF", 3, 0,
       [](Ctx &c) {
         c.count = kAllOnes;
         return ZQ_Ping2(c.port, &c.count, c.a.data(), c.st);
       },
       0, STATUS_INVALID, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.count, kAllOnes); }},
      {"Ping2 null results: nothing sent", 0, 0,
       [](Ctx &c) {
         c.count = 10;
         return ZQ_Ping2(c.port, &c.count, nullptr, c.st);
       },
       0, 0, true, kQuick, [](Ctx &c) { EXPECT_EQ(c.count, 0u); }},
      {"Ping2 capacity 1: ends when full", 3, 0,
       [](Ctx &c) {
         c.count = 1;
         return ZQ_Ping2(c.port, &c.count, c.a.data(), c.st);
       },
       1, 0, false, kExchange,
       [](Ctx &c) {
         EXPECT_EQ(c.count, 1u);
         EXPECT_EQ(c.a.data()[0], 1);
       }},
  };

  for (const bool with_status : {true, false}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.what) + (with_status ? "" : " (null status word)"));
      // A fresh record for every row: no state of one row reaches the next.
      port_ = ZQ_OpenPort(name.c_str(), kBaud);
      ASSERT_NE(port_, nullptr);
      opened_ = {port_};
      ZQ_SetTimeOutOffset(port_, kTestOffset);
      std::uint16_t status = 0xABCD;
      Ctx c{port_,
            unknown,
            name,
            &sim(),
            Guarded(row.a_size),
            Guarded(row.b_size),
            with_status ? &status : nullptr};
      int result = -1;
      const double ms = elapsed_ms([&] { result = row.call(c); });
      EXPECT_EQ(result, row.result);
      EXPECT_EQ(status, row.status == kUnchanged || !with_status ? 0xABCD : row.status);
      EXPECT_TRUE(c.a.guards_intact() && c.b.guards_intact()) << "written outside the buffers";
      if (row.untouched) {
        EXPECT_TRUE(c.a.untouched() && c.b.untouched()) << "buffers written";
      }
      EXPECT_LT(ms, row.bound_ms);
      if (row.also) {
        row.also(c);
      }
      // Whatever the row did, the port still works.
      EXPECT_EQ(ZQ_Active(port_), 1);
    }
  }
  ZQ_SetTimeOutOffset(port_, kTestOffset);
  EXPECT_EQ(ZQ_Ping(port_, 1, &status_), 1) << "the device is still reachable";
}

} // namespace
} // namespace zqtest
