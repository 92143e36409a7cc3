// SPDX-License-Identifier: MIT
// The C++ API (zqlib.hpp) against simulated devices: a port that closes
// itself, typed results with their decoded status, group writes, and group
// reads that report every device's own value or its own failure.
#include "fixture.h"
#include "zqlib.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zqtest {
namespace {

class CppApiTest : public BusTest {
protected:
  // Devices 1 to 4, registers 0x40.. holding 0x10 * id + offset.
  zq::Port bus() {
    for (int id = 1; id <= 4; ++id) {
      sim().add_device(kBus, id);
      std::vector<std::uint8_t> regs;
      for (int k = 0; k < 6; ++k) {
        regs.push_back(static_cast<std::uint8_t>(0x10 * id + k));
      }
      sim().set_registers(kBus, id, 0x40, regs);
    }
    zq::Port port(sim().port_name(kBus).c_str(), kBaud);
    EXPECT_TRUE(port.is_open());
    port.set_timeout_offset(kTestOffset);
    return port;
  }
};

// Ports named by their USB adapter's serial number, in a stand-in for
// /dev/serial/by-id: the same table as the Python package's resolver test.
TEST(PortNames, SerialNumberFindsTheOneStableNameWithIt) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() /
      ("zq-by-id-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char *name :
       {"usb-Maker_Two-port_QP01-if00-port0", "usb-Maker_Two-port_QP01-if01-port0",
        "usb-Maker_Modem_AC0001-if00", "usb-Maker_Other_1AC0001-if00", "usb-SN77-if0a"}) {
    std::ofstream(dir / name).put('\n'); // a link to a tty, on a real system
  }
  const struct {
    const char *name;
    const char *found; // "" : none
  } cases[] = {
      {"/dev/ttyUSB3", "/dev/ttyUSB3"},
      {"serial:AC0001", "usb-Maker_Modem_AC0001-if00"}, // not the one ending in it
      {"serial:1AC0001", "usb-Maker_Other_1AC0001-if00"},
      {"serial:QP01:1", "usb-Maker_Two-port_QP01-if01-port0"},
      {"serial:QP01:01", "usb-Maker_Two-port_QP01-if01-port0"},
      {"serial:SN77", "usb-SN77-if0a"},   // no vendor or product in the name
      {"serial:SN77:a", "usb-SN77-if0a"}, // interfaces in hex, as in the name
      {"serial:QP01", ""},                // two interfaces: ambiguous
      {"serial:QP01:2", ""},
      {"serial:QP01:x", ""},
      {"serial:QP01:", ""},
      {"serial:", ""},
      {"serial:Maker", ""},
      {"serial:0001", ""}, // a part of a serial number is no serial number
  };
  for (const auto &c : cases) {
    const std::string expected =
        c.found[0] == '\0' || c.found[0] == '/' ? std::string(c.found) : (dir / c.found).string();
    EXPECT_EQ(zq::resolve_port_name(c.name, dir.string().c_str()), expected) << c.name;
  }
  EXPECT_EQ(zq::resolve_port_name("serial:AC0001", (dir / "none").string().c_str()), "");
  fs::remove_all(dir);
  // A serial number that names no port: not opened, errno ENOENT.
  errno = 0;
  const zq::Port port("serial:NO-SUCH-NUMBER-0", 1000000);
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CppApiTest, PortClosesItselfAndMovesItsOwnership) {
  ComPort *native = nullptr;
  {
    zq::Port port = bus();
    native = port.native();
    zq::Port moved = std::move(port);
    EXPECT_FALSE(port.is_open());
    EXPECT_TRUE(moved.active());
    EXPECT_EQ(moved.native(), native);
  }
  EXPECT_EQ(ZQ_Active(native), 0) << "closed when it went out of scope";
  zq::Port none("/dev/zq-no-such-port", kBaud);
  EXPECT_FALSE(none.is_open());
  EXPECT_FALSE(none.ping(1).ok());
  EXPECT_TRUE(none.ping(1).status().not_ready());
}

TEST_F(CppApiTest, ResultsCarryTheValueOrTheDecodedStatus) {
  zq::Port port = bus();
  const auto word = port.read_word(2, 0x40);
  ASSERT_TRUE(word);
  EXPECT_EQ(word.value(), 0x2120);
  EXPECT_TRUE(port.write_byte(3, 0x44, 0x99));
  EXPECT_EQ(port.read_byte(3, 0x44).value_or(0), 0x99);
  const auto absent = port.read_word(9, 0x40);
  EXPECT_FALSE(absent);
  EXPECT_TRUE(absent.status().timeout());
  EXPECT_EQ(absent.value_or(7), 7);
  EXPECT_TRUE(port.read_word(0xFE, 0x40).status().bad_id());
  sim().set_error(kBus, 1, 0x20);
  const auto warned = port.read_word(1, 0x40);
  EXPECT_TRUE(warned) << "a warning bit does not fail a read";
  EXPECT_EQ(warned.status().device_error(), 0x20);
}

TEST_F(CppApiTest, ScanEntriesListEveryAnswerAndRawPacketsGoBothWays) {
  zq::Port port = bus();
  sim().add_device(kBus, 2); // a second device at ID 2: it answers too
  std::vector<int> ids;
  for (const auto &e : port.scan_entries()) {
    ids.push_back(e.id);
    EXPECT_EQ(e.status.bits, 0);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 2, 3, 4}));
  const std::uint8_t read[] = {0x40, 2};
  ASSERT_TRUE(port.send_packet(3, INST_READ, read));
  std::uint8_t reply[16];
  const auto got = port.receive_packet(reply, 100);
  ASSERT_TRUE(got);
  ASSERT_EQ(got.value(), 8u);
  EXPECT_EQ(reply[2], 3);
  EXPECT_EQ(reply[5], 0x30);
  EXPECT_EQ(reply[6], 0x31);
  const auto none = port.receive_packet(reply, 5);
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.status().timeout());
  EXPECT_EQ(none.value(), 0u);
}

TEST_F(CppApiTest, GroupWriteReachesEveryDevice) {
  zq::Port port = bus();
  zq::GroupWrite group(0x48, 2);
  ASSERT_TRUE(group.add(1, std::vector<std::uint8_t>{0x01, 0x02}));
  ASSERT_TRUE(group.add(4, std::vector<std::uint8_t>{0x41, 0x42}));
  EXPECT_FALSE(group.add(2, std::vector<std::uint8_t>{0x01})) << "the wrong length";
  group.set(1, std::vector<std::uint8_t>{0x43, 0x44});
  ASSERT_TRUE(group.send(port));
  EXPECT_EQ(port.read_word(1, 0x48).value(), 0x0201);
  EXPECT_EQ(port.read_word(4, 0x48).value(), 0x4443);
}

// Each group mode, over a table of bus conditions: every device reports its
// own bytes or its own failure, never another device's bytes.
TEST_F(CppApiTest, GroupReadReportsEachDeviceOnItsOwn) {
  struct Case {
    const char *what;
    std::vector<int> ids;  // asked, in order
    int absent = 0;        // not on the bus
    int bad_checksum = 0;  // answers with a broken checksum
    int range_error = 0;   // answers with error bit 0x08
    int no_group_read = 0; // answers one read, not a one-request group read
    int wrong_id = 0;      // answers in its turn with ID 9
  };
  const Case cases[] = {
      {"all present", {1, 2, 3, 4}},
      {"absent first", {9, 1, 2, 3}, 9},
      {"absent in the middle", {1, 2, 9, 3}, 9},
      {"absent last", {1, 2, 3, 9}, 9},
      {"a broken checksum", {1, 2, 3, 4}, 0, 2},
      {"an error bit", {1, 2, 3, 4}, 0, 0, 3},
      {"one device without group reads", {1, 2, 3, 4}, 0, 0, 0, 3},
      {"a reply from an ID not asked", {1, 2, 3, 4}, 0, 0, 0, 0, 2},
  };
  for (zq::GroupMode mode : {zq::GroupMode::each, zq::GroupMode::sync, zq::GroupMode::bulk}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      sim().reset();
      zq::Port port = bus();
      if (c.bad_checksum != 0) {
        sim().set_fault(kBus, c.bad_checksum, "badsum");
      }
      if (c.range_error != 0) {
        sim().set_error(kBus, c.range_error, 0x08);
      }
      if (c.no_group_read != 0) {
        sim().set_group_read(kBus, c.no_group_read, false);
      }
      if (c.wrong_id != 0) {
        sim().set_fault(kBus, c.wrong_id, "wrongid", 9);
      }
      // Without group reads a device is silent in its turn, as an absent one.
      const int silent = c.absent != 0 || mode == zq::GroupMode::each ? c.absent : c.no_group_read;
      zq::GroupRead group(mode);
      for (int id : c.ids) {
        ASSERT_TRUE(group.add(static_cast<std::uint8_t>(id), 0x40, 6));
      }
      EXPECT_EQ(group.run(port),
                silent == 0 && c.bad_checksum == 0 && c.range_error == 0 && c.wrong_id == 0);
      for (std::size_t i = 0; i < group.size(); ++i) {
        const int id = c.ids[i];
        SCOPED_TRACE(id);
        const zq::Status st = group.status(i);
        if (id == silent) {
          EXPECT_FALSE(group.ok(i));
          EXPECT_TRUE(st.timeout());
          EXPECT_EQ(group.health(i).timeouts, 1u);
        } else if (id == c.bad_checksum) {
          EXPECT_FALSE(group.ok(i));
          EXPECT_TRUE(st.checksum());
          EXPECT_EQ(group.health(i).checksum_errors, 1u);
        } else if (id == c.wrong_id) {
          // Its turn taken by a reply from another ID: its own failure, the
          // devices behind it still answered.
          EXPECT_FALSE(group.ok(i));
          EXPECT_TRUE(st.id_mismatch()) << "status 0x" << std::hex << st.bits;
          EXPECT_EQ(group.health(i).other_errors, 1u);
        } else if (id == c.range_error) {
          EXPECT_FALSE(group.ok(i));
          EXPECT_EQ(st.device_error(), 0x08);
          EXPECT_EQ(group.health(i).device_errors, 1u);
        } else {
          ASSERT_TRUE(group.ok(i)) << "status 0x" << std::hex << st.bits;
          EXPECT_EQ(group.word(i, 0), 0x10 * id | (0x10 * id + 1) << 8);
          EXPECT_EQ(group.word(i, 4), (0x10 * id + 4) | (0x10 * id + 5) << 8);
          EXPECT_EQ(group.health(i).successes, 1u);
        }
      }
    }
  }
}

TEST_F(CppApiTest, RetriesTakeOnlyTheDevicesThatFailed) {
  const struct {
    zq::GroupMode mode;
    Bytes retry; // the request of each retry: device 9 alone
  } cases[] = {
      {zq::GroupMode::each, packet(9, INST_READ, {0x40, 2})},
      {zq::GroupMode::sync, packet(0xFE, zq::kInstSyncRead, {0x40, 2, 9})},
      {zq::GroupMode::bulk, packet(0xFE, zq::kInstBulkRead, {0x00, 2, 9, 0x40})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    sim().reset();
    zq::Port port = bus();
    zq::GroupRead group(c.mode, 2);
    ASSERT_TRUE(group.add(1, 0x40, 2));
    ASSERT_TRUE(group.add(9, 0x40, 2));
    wire(0);
    EXPECT_FALSE(group.run(port));
    EXPECT_TRUE(group.ok(0));
    EXPECT_EQ(group.word(0), 0x1110);
    EXPECT_EQ(group.health(0).successes, 1u);
    EXPECT_EQ(group.health(1).timeouts, 3u) << "the first attempt and two retries";
    EXPECT_GT(group.health(1).worst_ms, 0.0);
    const Bytes sent = wire(3 * c.retry.size());
    ASSERT_GE(sent.size(), 2 * c.retry.size());
    EXPECT_EQ(Bytes(sent.end() - static_cast<std::ptrdiff_t>(2 * c.retry.size()), sent.end()),
              c.retry + c.retry);
  }
}

TEST_F(CppApiTest, LateAndExtraRepliesNeverPassForANewCycle) {
  // Devices 1 to 6 read as one group cycle after cycle; before each cycle
  // device 3's registers get a new value, so an old reply shows. A cycle may
  // fail a device, but a device reported OK has this cycle's value.
  //
  // That holds while a late reply comes within the lateness bound (its
  // budget plus 100 ms) and a group's replies follow each other as on a
  // line. The simulator keeps that timing only while the machine lets it
  // run: a run in which it was held up for longer than the bound leaves is
  // beyond what any host can tell, and is run again.
  struct Case {
    const char *what;
    int late_ms;         // device 3 replies this late on one cycle in three
    bool shared = false; // a second device on ID 2
  };
  const Case cases[] = {
      {"device 3 one cycle in three 35 ms late", 35},
      {"device 3 one cycle in three 80 ms late", 80},
      {"a second device on ID 2", 0, true},
  };
  int judged = 0;
  for (zq::GroupMode mode : {zq::GroupMode::sync, zq::GroupMode::bulk, zq::GroupMode::each}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // What the bound leaves over the latest reply, less a margin.
      const long long most_held_up_us = (20 + 100 - std::max(c.late_ms, 50) - 10) * 1000LL;
      for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<std::string> wrong;
        int fresh = 0;
        sim().reset();
        for (int id = 1; id <= 6; ++id) {
          sim().add_device(kBus, id);
        }
        if (c.shared) {
          sim().add_device(kBus, 2);
        }
        ASSERT_TRUE(sim().watch_stalls(true));
        {
          zq::Port port(sim().port_name(kBus).c_str(), kBaud);
          ASSERT_TRUE(port.is_open());
          port.set_timeout_offset(20);
          zq::GroupRead group(mode);
          for (int id = 1; id <= 6; ++id) {
            ASSERT_TRUE(group.add(static_cast<std::uint8_t>(id), 0x40, 2));
          }
          for (int cycle = 0; cycle < 30; ++cycle) {
            const std::uint16_t value = static_cast<std::uint16_t>(0x1000 + cycle);
            for (int id = 1; id <= 6; ++id) {
              const std::uint16_t v = static_cast<std::uint16_t>(value + 0x100 * id);
              sim().set_registers(
                  kBus, id, 0x40,
                  {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
            }
            const bool late = c.late_ms != 0 && cycle % 3 == 1;
            if (c.late_ms != 0) {
              sim().set_fault(kBus, 3, late ? "delay" : "none", late ? c.late_ms : 0);
            }
            group.run(port);
            for (std::size_t i = 0; i < group.size(); ++i) {
              const int id = static_cast<int>(i) + 1;
              if (!group.ok(i) || (c.shared && id == 2)) {
                continue; // ID 2's value may be either device's
              }
              ++fresh;
              const std::uint16_t expected = static_cast<std::uint16_t>(value + 0x100 * id);
              if (group.word(i) != expected) {
                std::ostringstream what;
                what << "cycle " << cycle << ", ID " << id << ": 0x" << std::hex << group.word(i)
                     << " instead of 0x" << expected;
                wrong.push_back(what.str());
              }
            }
          }
        }
        const long long held_up_us = sim().longest_stall_us();
        ASSERT_TRUE(sim().watch_stalls(false));
        if (held_up_us > most_held_up_us) {
          std::printf("%s, mode %d: the simulator was held up for %lld us; run again\n", c.what,
                      static_cast<int>(mode), held_up_us);
          continue;
        }
        ++judged;
        for (const std::string &w : wrong) {
          ADD_FAILURE() << w;
        }
        EXPECT_TRUE(wrong.empty()) << "of " << fresh << " values reported OK";
        EXPECT_GT(fresh, 30) << "most devices answer in most cycles";
        break;
      }
    }
  }
  if (judged == 0) {
    GTEST_SKIP() << "the simulator was held up past the lateness bound in every run";
  }
}

// The IDs the host's packets in `wire` ask for a reply: a read of one
// device, or the devices listed in a sync or bulk read.
std::vector<int> asked(const Bytes &wire) {
  std::vector<int> ids;
  for (std::size_t at = 0; at + 5 < wire.size() && wire[at] == 0xFF && wire[at + 1] == 0xFF;
       at += wire[at + 3] + 4u) {
    const std::uint8_t id = wire[at + 2], len = wire[at + 3], code = wire[at + 4];
    const std::uint8_t *params = wire.data() + at + 5;
    const std::size_t n = len >= 2 ? len - 2u : 0;
    if (at + 4 + len > wire.size()) {
      break;
    }
    if (id == 0xFE && code == zq::kInstSyncRead) {
      ids.insert(ids.end(), params + std::min<std::size_t>(2, n), params + n);
    } else if (id == 0xFE && code == zq::kInstBulkRead) {
      for (std::size_t k = 1; k + 2 < n; k += 3) {
        ids.push_back(params[k + 1]);
      }
    } else if (id != 0xFE) {
      ids.push_back(id);
    }
  }
  return ids;
}

// A device unplugged from a group: after three cycles without a reply from
// it while the others answered, it leaves the group request and is reported
// absent; it is asked alone now and then; the cycle in which it answers
// again reports its value, it counts as returned, and it is back in the
// group request from the next cycle. A line on which nobody answers sends
// nobody away.
TEST_F(CppApiTest, AnUnpluggedDeviceLeavesTheGroupRequestAndRejoinsWhenItAnswers) {
  for (zq::GroupMode mode : {zq::GroupMode::sync, zq::GroupMode::bulk, zq::GroupMode::each}) {
    SCOPED_TRACE(static_cast<int>(mode));
    sim().reset();
    zq::Port port = bus();
    zq::GroupRead group(mode);
    for (std::uint8_t id = 1; id <= 4; ++id) {
      ASSERT_TRUE(group.add(id, 0x40, 2));
    }
    ASSERT_TRUE(group.run(port));
    sim().remove_device(kBus, 3);
    for (int cycle = 1; cycle <= 3; ++cycle) {
      EXPECT_FALSE(group.run(port));
      EXPECT_FALSE(group.ok(2));
    }
    EXPECT_EQ(group.outcome(2), zq::Outcome::absent);
    EXPECT_EQ(group.health(2).departures, 1u);
    EXPECT_FALSE(group.health(2).present);
    EXPECT_TRUE(group.health(0).present);

    // Gone: the next cycle asks the others only.
    sim().clear_log(kBus);
    group.run(port);
    EXPECT_EQ(group.outcome(2), zq::Outcome::absent);
    EXPECT_TRUE(group.ok(0) && group.ok(1) && group.ok(3));
    const std::vector<int> ids = asked(sim().host_bytes(kBus, 6));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 3), 0)
        << "asked: " << ::testing::PrintToString(ids);

    // Back: it answers alone within a second, with its value, and is in the
    // group request again from the next cycle.
    sim().add_device(kBus, 3);
    sim().set_registers(kBus, 3, 0x40, {0x31, 0x32});
    const auto back = std::chrono::steady_clock::now();
    while (!group.ok(2) && std::chrono::steady_clock::now() - back < std::chrono::seconds(3)) {
      group.run(port);
    }
    ASSERT_TRUE(group.ok(2));
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(2));
    EXPECT_EQ(group.word(2), 0x3231);
    EXPECT_EQ(group.outcome(2), zq::Outcome::ok);
    EXPECT_EQ(group.health(2).returns, 1u);
    EXPECT_TRUE(group.health(2).present);
    sim().clear_log(kBus);
    EXPECT_TRUE(group.run(port));
    const std::vector<int> again = asked(sim().host_bytes(kBus, 6));
    EXPECT_EQ(std::count(again.begin(), again.end(), 3), 1) << ::testing::PrintToString(again);

    // Nobody answers: nobody leaves.
    for (int id = 1; id <= 4; ++id) {
      sim().remove_device(kBus, id);
    }
    for (int cycle = 0; cycle < 4; ++cycle) {
      group.run(port);
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      EXPECT_EQ(group.outcome(i), zq::Outcome::timeout) << i;
      EXPECT_TRUE(group.health(i).present) << i;
    }
  }
}

TEST(CycleModel, PredictsTheWireTimeAndOneLatencyPerRequest) {
  // 12 devices, 6 bytes each, 1 Mbit/s, return delay 0, 1 ms latency.
  EXPECT_NEAR(zq::predict_cycle_ms(zq::GroupMode::each, 1000000, 12, 6, 0, 1), 12 * (20 * 0.01 + 1),
              1e-9);
  EXPECT_NEAR(zq::predict_cycle_ms(zq::GroupMode::sync, 1000000, 12, 6, 0, 1),
              (20 + 144) * 0.01 + 1, 1e-9);
  EXPECT_NEAR(zq::predict_cycle_ms(zq::GroupMode::bulk, 1000000, 12, 6, 0, 1),
              (43 + 144) * 0.01 + 1, 1e-9);
  EXPECT_NEAR(zq::predict_cycle_ms(zq::GroupMode::sync, 1000000, 12, 6, 100, 0),
              (20 + 144) * 0.01 + 1.2, 1e-9)
      << "return delays add up";
}

} // namespace
} // namespace zqtest

namespace zqtest {
namespace {

// A USB adapter holds what it receives until its latency timer runs out:
// every request that waits for replies pays it once, a group read once for
// all its devices.
TEST_F(CppApiTest, AnAdapterLatencyIsPaidOncePerRequest) {
  zq::Port port = bus();
  auto median_ms = [&](auto &&call) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      ms.push_back(elapsed_ms(call));
    }
    std::sort(ms.begin(), ms.end());
    return ms[2];
  };
  zq::GroupRead group(zq::GroupMode::sync);
  for (std::uint8_t id = 1; id <= 4; ++id) {
    group.add(id, 0x40, 2);
  }
  const double read_plain = median_ms([&] { EXPECT_TRUE(port.read_word(1, 0x40)); });
  const double group_plain = median_ms([&] { EXPECT_TRUE(group.run(port)); });
  sim().set_adapter_latency(kBus, 30);
  const double read_held = median_ms([&] { EXPECT_TRUE(port.read_word(1, 0x40)); });
  const double group_held = median_ms([&] { EXPECT_TRUE(group.run(port)); });
  // The adapter holds every reply for its whole latency, so a held
  // exchange takes at least that long, however slow or quick a plain one
  // was (under a sanitizer on a busy machine a plain read's median can be
  // several ms, which a bound on the difference would take off the
  // latency).
  EXPECT_GE(read_held, 29.0) << "at least one latency";
  EXPECT_LT(read_held - read_plain, 2 * 30.0);
  EXPECT_GE(group_held, 29.0);
  EXPECT_LT(group_held - group_plain, 2 * 30.0) << "once for the four devices, not four times";
}

// Every error bit, in each group mode: the first answer with it starts one
// fault event, the answers that keep it report nothing more, and the first
// answer without it clears it, once. Bits of 0x58 fail the read, the others
// come with the value: both are faults.
TEST_F(CppApiTest, EachErrorBitStartsAndClearsOneFaultEvent) {
  for (zq::GroupMode mode : {zq::GroupMode::each, zq::GroupMode::sync, zq::GroupMode::bulk}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (unsigned k = 0; k < 8; ++k) {
      const auto bit = static_cast<std::uint8_t>(1u << k);
      SCOPED_TRACE(zq::error_bit_name(bit));
      sim().reset();
      zq::Port port = bus();
      zq::GroupRead group(mode);
      for (std::uint8_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(group.add(id, 0x40, 2));
      }
      std::vector<zq::FaultEvent> events(8);
      const auto cycle = [&] {
        group.run(port);
        events.resize(8);
        events.resize(group.take_events(events));
      };
      cycle();
      EXPECT_TRUE(events.empty()) << "no fault yet";
      sim().set_error(kBus, 2, bit);
      cycle();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].device, 1u);
      EXPECT_EQ(events[0].id, 2);
      EXPECT_EQ(events[0].bit, bit);
      EXPECT_TRUE(events[0].started);
      EXPECT_GT(events[0].at_ms, 0.0);
      EXPECT_EQ(group.outcome(1), (bit & 0x58) != 0 ? zq::Outcome::device_error : zq::Outcome::ok);
      EXPECT_EQ(group.health(1).faults, bit);
      EXPECT_EQ(group.health(1).fault_starts[k], 1u);
      EXPECT_EQ(group.health(0).faults | group.health(2).faults, 0);
      cycle();
      EXPECT_TRUE(events.empty()) << "a fault that stays is not reported again";
      sim().set_error(kBus, 2, 0);
      cycle();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].bit, bit);
      EXPECT_FALSE(events[0].started);
      EXPECT_EQ(group.health(1).faults, 0);
      EXPECT_EQ(group.health(1).fault_starts[k], 1u) << "a count of starts";
      cycle();
      EXPECT_TRUE(events.empty());
    }
  }
}

// A device that gives no sound answer says nothing of its faults: they
// neither start nor clear while it is silent, or its reply is broken or
// another's; the first sound answer after it tells.
TEST_F(CppApiTest, AFaultNeitherStartsNorClearsWithoutAnAnswer) {
  const struct {
    const char *kind;
    int arg;
  } faults[] = {{"silent", 0}, {"badsum", 0}, {"wrongid", 9}, {"length", -1}};
  for (zq::GroupMode mode : {zq::GroupMode::each, zq::GroupMode::sync, zq::GroupMode::bulk}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const auto &f : faults) {
      SCOPED_TRACE(f.kind);
      sim().reset();
      zq::Port port = bus();
      zq::GroupRead group(mode);
      group.set_absence(0, 0);
      ASSERT_TRUE(group.add(1, 0x40, 2));
      ASSERT_TRUE(group.add(2, 0x40, 2));
      zq::FaultEvent events[4];
      sim().set_error(kBus, 2, 0x20);
      group.run(port);
      ASSERT_EQ(group.take_events(events), 1u);
      sim().set_fault(kBus, 2, f.kind, f.arg);
      sim().set_error(kBus, 2, 0x04); // 0x20 gone, 0x04 new: unseen
      EXPECT_FALSE(group.run(port));
      EXPECT_FALSE(group.ok(1));
      EXPECT_EQ(group.take_events(events), 0u);
      EXPECT_EQ(group.health(1).faults, 0x20) << "as its last answer left them";
      sim().set_fault(kBus, 2, "none");
      EXPECT_TRUE(group.run(port));
      ASSERT_EQ(group.take_events(events), 2u);
      EXPECT_EQ(events[0].bit, 0x04);
      EXPECT_TRUE(events[0].started);
      EXPECT_EQ(events[1].bit, 0x20);
      EXPECT_FALSE(events[1].started);
    }
  }
}

// The ring keeps the newest events: the oldest are dropped and counted;
// a reset of the counters keeps the faults present, so the next answer
// reports only what changed.
TEST_F(CppApiTest, FaultEventsWaitInAFixedRing) {
  zq::Port port = bus();
  zq::GroupRead group(zq::GroupMode::sync);
  group.set_event_capacity(3);
  ASSERT_TRUE(group.add(1, 0x40, 2));
  ASSERT_TRUE(group.add(2, 0x40, 2));
  sim().set_error(kBus, 1, 0x05);
  sim().set_error(kBus, 2, 0x22);
  group.run(port); // four starts: 1/0x01 dropped
  EXPECT_EQ(group.pending_events(), 3u);
  EXPECT_EQ(group.dropped_events(), 1u);
  zq::FaultEvent events[4];
  ASSERT_EQ(group.take_events(std::span(events, 2)), 2u);
  EXPECT_EQ(events[0].id, 1);
  EXPECT_EQ(events[0].bit, 0x04);
  EXPECT_EQ(events[1].id, 2);
  EXPECT_EQ(events[1].bit, 0x02);
  ASSERT_EQ(group.take_events(events), 1u);
  EXPECT_EQ(events[0].bit, 0x20);

  group.reset_health();
  EXPECT_EQ(group.health(0).faults, 0x05);
  EXPECT_EQ(group.health(0).fault_starts[0], 0u);
  sim().set_error(kBus, 1, 0x04);
  group.run(port);
  ASSERT_EQ(group.take_events(events), 1u);
  EXPECT_EQ(events[0].bit, 0x01);
  EXPECT_FALSE(events[0].started);
}

// Motion by the clock, seen through the port: with the torque on, the
// present position climbs towards the goal at the moving speed and stops
// there; a goal beyond the upper angle limit is refused with the range bit
// and leaves the device where it is.
TEST_F(CppApiTest, ADeviceMovesTowardsItsGoalByTheClock) {
  zq::Port port = bus();
  const auto start = port.read_word(1, 0x24);
  ASSERT_TRUE(start);
  const std::uint16_t goal = static_cast<std::uint16_t>(start.value() + 100);
  ASSERT_TRUE(port.write_word(1, 0x20, 100)); // 1,000 units a second: 0.1 s
  ASSERT_TRUE(port.write_byte(1, 0x18, 1));
  ASSERT_TRUE(port.write_word(1, 0x1E, goal));
  std::vector<std::uint16_t> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    const auto now = port.read_word(1, 0x24);
    ASSERT_TRUE(now);
    seen.push_back(now.value());
    if (now.value() == goal) {
      break;
    }
  }
  ASSERT_EQ(seen.back(), goal);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "never back, never beyond";
  EXPECT_GT(std::count_if(seen.begin(), seen.end(),
                          [&](std::uint16_t p) { return p > start.value() && p < goal; }),
            0)
      << "on its way, not there at once";
  EXPECT_EQ(port.read_word(1, 0x24).value_or(0), goal) << "stays at the goal";

  ASSERT_TRUE(port.write_word(1, 0x08, static_cast<std::uint16_t>(goal + 10)));
  const auto refused = port.write_word(1, 0x1E, static_cast<std::uint16_t>(goal + 50));
  EXPECT_EQ(refused.status().device_error() & 0x08, 0x08) << "the range error bit";
  EXPECT_EQ(port.read_word(1, 0x1E).value_or(0), goal) << "the goal is unchanged";
  EXPECT_EQ(port.read_word(1, 0x24).value_or(0), goal) << "and the device stays";
}

} // namespace
} // namespace zqtest
