// SPDX-License-Identifier: MIT
// zqgroup's C interface against simulated devices: the values and outcomes
// it copies out are the group read's, a device that leaves the bus shows as
// absent and comes back, the caller's port stays the caller's, and misuse
// is refused without a crash.
#include "fixture.h"
#include "zqgroup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace zqtest {
namespace {

using GroupPtr = std::unique_ptr<ZQG_Group, void(ZQG_CALL *)(ZQG_Group *)>;

GroupPtr make_group(std::uint8_t mode, std::int32_t retries = 0) {
  return {ZQG_Create(mode, retries), ZQG_Destroy};
}

struct Seen {
  std::uint8_t id = 0;
  std::uint8_t ok = 0;
  std::uint16_t status = 0;
  std::uint8_t outcome = 0xFF;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(8, 0xEE);
};

Seen result(const ZQG_Group *group, std::uint32_t index) {
  Seen s;
  EXPECT_EQ(ZQG_Result(group, index, &s.id, &s.ok, &s.status, &s.outcome, s.data.data(),
                       static_cast<std::uint32_t>(s.data.size()), &s.length),
            1);
  return s;
}

ZQG_Health health(const ZQG_Group *group, std::uint32_t index) {
  ZQG_Health h{};
  EXPECT_EQ(ZQG_GetHealth(group, index, &h), 1);
  return h;
}

class ZqgroupTest : public BusTest {
protected:
  // Devices 1 to 4, registers 0x40.. holding 0x10 * id + offset; the port
  // open at kBaud with offset kTestOffset.
  ComPort *bus() {
    for (int id = 1; id <= 4; ++id) {
      sim().add_device(kBus, id);
      std::vector<std::uint8_t> regs;
      for (int k = 0; k < 6; ++k) {
        regs.push_back(static_cast<std::uint8_t>(0x10 * id + k));
      }
      sim().set_registers(kBus, id, 0x40, regs);
    }
    return open();
  }
  static std::int32_t run(ZQG_Group *group, ComPort *port) {
    return ZQG_Run(group, port, kBaud, kTestOffset);
  }
};

// Every mode: each device's own bytes, copied up to the caller's capacity;
// a device not on the bus fails alone, as a timeout; the port stays open.
TEST_F(ZqgroupTest, CopiesEachDevicesValueAndOutcome) {
  for (std::uint8_t mode : {ZQG_MODE_EACH, ZQG_MODE_SYNC, ZQG_MODE_BULK}) {
    SCOPED_TRACE(static_cast<int>(mode));
    sim().reset();
    ComPort *port = bus();
    ASSERT_NE(port, nullptr);
    GroupPtr group = make_group(mode);
    ASSERT_NE(group, nullptr);
    const std::uint8_t ids[] = {1, 9, 3};
    for (std::uint8_t id : ids) {
      ASSERT_GE(ZQG_Add(group.get(), id, 0x40, 4), 0);
    }
    EXPECT_EQ(run(group.get(), port), 0) << "device 9 is not on the bus";
    for (std::uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(static_cast<int>(ids[i]));
      const Seen s = result(group.get(), i);
      EXPECT_EQ(s.id, ids[i]);
      EXPECT_EQ(s.length, 4u);
      const ZQG_Health h = health(group.get(), i);
      if (ids[i] == 9) {
        EXPECT_EQ(s.ok, 0);
        EXPECT_EQ(s.outcome, ZQG_OUTCOME_TIMEOUT);
        EXPECT_NE(s.status & STATUS_TIMEOUT, 0);
        EXPECT_EQ(h.timeouts, 1u);
        EXPECT_EQ(h.successes, 0u);
        continue;
      }
      EXPECT_EQ(s.ok, 1);
      EXPECT_EQ(s.outcome, ZQG_OUTCOME_OK);
      EXPECT_EQ(s.status, 0);
      const std::uint8_t base = static_cast<std::uint8_t>(0x10 * ids[i]);
      EXPECT_EQ(s.data, (std::vector<std::uint8_t>{base, static_cast<std::uint8_t>(base + 1),
                                                   static_cast<std::uint8_t>(base + 2),
                                                   static_cast<std::uint8_t>(base + 3), 0xEE, 0xEE,
                                                   0xEE, 0xEE}))
          << "four bytes copied, nothing past them";
      EXPECT_EQ(h.successes, 1u);
      EXPECT_EQ(h.present, 1u);
      EXPECT_GT(h.last_ms, 0.0);
      EXPECT_EQ(h.worst_ms, h.last_ms);
    }
    // A smaller buffer gets the first bytes only; the length says how many
    // there are.
    std::uint8_t two[3] = {0xEE, 0xEE, 0xEE};
    std::uint32_t length = 0;
    ASSERT_EQ(ZQG_Result(group.get(), 2, nullptr, nullptr, nullptr, nullptr, two, 2, &length), 1);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(two[0], 0x30);
    EXPECT_EQ(two[1], 0x31);
    EXPECT_EQ(two[2], 0xEE);
    EXPECT_EQ(ZQ_Active(port), 1) << "the caller's port is lent, not closed";
    EXPECT_EQ(ZQG_ResetHealth(group.get()), 1);
    EXPECT_EQ(health(group.get(), 1).timeouts, 0u);
  }
}

// A device unplugged leaves the group request after the silent cycles,
// reported absent, and is back with its value soon after it returns.
TEST_F(ZqgroupTest, AnUnpluggedDeviceLeavesAndReturns) {
  for (std::uint8_t mode : {ZQG_MODE_SYNC, ZQG_MODE_BULK, ZQG_MODE_EACH}) {
    SCOPED_TRACE(static_cast<int>(mode));
    sim().reset();
    ComPort *port = bus();
    ASSERT_NE(port, nullptr);
    GroupPtr group = make_group(mode);
    for (std::uint8_t id = 1; id <= 4; ++id) {
      ASSERT_GE(ZQG_Add(group.get(), id, 0x40, 2), 0);
    }
    ASSERT_EQ(ZQG_SetAbsence(group.get(), 3, 50), 1);
    ASSERT_EQ(run(group.get(), port), 1);
    ASSERT_TRUE(sim().remove_device(kBus, 3));
    for (int cycle = 0; cycle < 3; ++cycle) {
      EXPECT_EQ(run(group.get(), port), 0);
    }
    EXPECT_EQ(result(group.get(), 2).outcome, ZQG_OUTCOME_ABSENT);
    ZQG_Health h = health(group.get(), 2);
    EXPECT_EQ(h.departures, 1u);
    EXPECT_EQ(h.present, 0u);
    EXPECT_EQ(result(group.get(), 0).ok, 1) << "the others still answer";

    ASSERT_TRUE(sim().add_device(kBus, 3));
    ASSERT_TRUE(sim().set_registers(kBus, 3, 0x40, {0x5A, 0xA5}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool back = false;
    while (!back && std::chrono::steady_clock::now() < deadline) {
      back = run(group.get(), port) == 1;
    }
    ASSERT_TRUE(back);
    const Seen s = result(group.get(), 2);
    EXPECT_EQ(s.outcome, ZQG_OUTCOME_OK);
    EXPECT_EQ(s.data[0], 0x5A);
    EXPECT_EQ(s.data[1], 0xA5);
    h = health(group.get(), 2);
    EXPECT_EQ(h.returns, 1u);
    EXPECT_EQ(h.present, 1u);
  }
}

// Every mode, every error bit: a run whose answer first carries the bit
// gives one started event, the runs that keep it none, the first without
// it one cleared event; the faults present and the starts per bit are
// the device's, and a reset of the counters keeps the faults present.
TEST_F(ZqgroupTest, EachErrorBitStartsAndClearsOneEvent) {
  for (std::uint8_t mode : {ZQG_MODE_EACH, ZQG_MODE_SYNC, ZQG_MODE_BULK}) {
    SCOPED_TRACE(static_cast<int>(mode));
    sim().reset();
    ComPort *port = bus();
    ASSERT_NE(port, nullptr);
    GroupPtr group = make_group(mode);
    ASSERT_GE(ZQG_Add(group.get(), 1, 0x40, 2), 0);
    ASSERT_GE(ZQG_Add(group.get(), 3, 0x40, 2), 0);
    ZQG_FaultEvent events[4];
    for (unsigned k = 0; k < 8; ++k) {
      const auto bit = static_cast<std::uint8_t>(1u << k);
      SCOPED_TRACE(ZQG_ErrorBitName(bit));
      sim().set_error(kBus, 3, bit);
      run(group.get(), port);
      run(group.get(), port);
      ASSERT_EQ(ZQG_TakeEvents(group.get(), events, 4), 1);
      EXPECT_EQ(events[0].device, 1u);
      EXPECT_EQ(events[0].id, 3);
      EXPECT_EQ(events[0].bit, bit);
      EXPECT_EQ(events[0].started, 1);
      EXPECT_GT(events[0].at_ms, 0.0);
      std::uint8_t faults = 0;
      std::uint32_t starts[8] = {};
      ASSERT_EQ(ZQG_GetFaults(group.get(), 1, &faults, starts), 1);
      EXPECT_EQ(faults, bit);
      EXPECT_EQ(starts[k], 1u);
      EXPECT_EQ(ZQG_ResetHealth(group.get()), 1);
      ASSERT_EQ(ZQG_GetFaults(group.get(), 1, &faults, starts), 1);
      EXPECT_EQ(faults, bit) << "present faults outlive a reset";
      EXPECT_EQ(starts[k], 0u);
      sim().set_error(kBus, 3, 0);
      run(group.get(), port);
      run(group.get(), port);
      ASSERT_EQ(ZQG_TakeEvents(group.get(), events, 4), 1);
      EXPECT_EQ(events[0].bit, bit);
      EXPECT_EQ(events[0].started, 0);
      EXPECT_EQ(ZQG_TakeEvents(group.get(), events, 4), 0);
    }
    EXPECT_EQ(ZQG_DroppedEvents(group.get()), 0u);
    ASSERT_TRUE(close(port));
  }
}

// A ring smaller than a run's events keeps the newest and counts the rest;
// the events are taken in as many calls as the caller likes.
TEST_F(ZqgroupTest, EventsOverflowTheRingOldestFirst) {
  ComPort *port = bus();
  ASSERT_NE(port, nullptr);
  GroupPtr group = make_group(ZQG_MODE_BULK);
  ASSERT_GE(ZQG_Add(group.get(), 2, 0x40, 2), 0);
  ASSERT_EQ(ZQG_SetEventCapacity(group.get(), 2), 1);
  sim().set_error(kBus, 2, 0x25); // three starts: 0x01 dropped
  run(group.get(), port);
  EXPECT_EQ(ZQG_DroppedEvents(group.get()), 1u);
  ZQG_FaultEvent events[2];
  ASSERT_EQ(ZQG_TakeEvents(group.get(), events, 1), 1);
  EXPECT_EQ(events[0].bit, 0x04);
  ASSERT_EQ(ZQG_TakeEvents(group.get(), events, 2), 1);
  EXPECT_EQ(events[0].bit, 0x20);
  EXPECT_EQ(ZQG_TakeEvents(group.get(), nullptr, 0), 0);
  ASSERT_TRUE(close(port));
}

// Misuse on a real port: refused, nothing asked on the line, nothing
// written through the outputs.
TEST_F(ZqgroupTest, MisuseIsRefusedWithoutACrash) {
  ComPort *port = bus();
  ASSERT_NE(port, nullptr);
  GroupPtr empty = make_group(ZQG_MODE_BULK);
  wire(0);
  EXPECT_EQ(run(empty.get(), port), -1) << "no device";
  EXPECT_EQ(run(nullptr, port), -1);
  GroupPtr group = make_group(ZQG_MODE_BULK);
  ASSERT_EQ(ZQG_Add(group.get(), 1, 0x40, 2), 0);
  EXPECT_EQ(ZQG_Run(group.get(), port, 0, 20), -1) << "no line speed";
  EXPECT_EQ(ZQG_Run(group.get(), port, kBaud, -1), -1) << "a negative offset";
  EXPECT_TRUE(wire(0).empty()) << "a refused run asks nothing";
  EXPECT_EQ(ZQG_Add(group.get(), 2, 0x40, 144), ZQG_REFUSED);
  for (std::uint8_t id = 2; id <= 47; ++id) {
    ASSERT_EQ(ZQG_Add(group.get(), id, 0x40, 2), id - 1);
  }
  EXPECT_EQ(ZQG_Add(group.get(), 48, 0x40, 2), ZQG_REFUSED) << "past 143 parameter bytes";
  EXPECT_EQ(ZQG_Size(group.get()), 47u);
  std::uint8_t id = 0xEE;
  ZQG_Health h{};
  h.successes = 77;
  EXPECT_EQ(ZQG_Result(group.get(), 47, &id, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ZQG_GetHealth(group.get(), 47, &h), 0);
  EXPECT_EQ(id, 0xEE);
  EXPECT_EQ(h.successes, 77u);
  // A port closed since: the library refuses every exchange, the devices
  // fail, the group stays usable.
  ASSERT_TRUE(close(port));
  EXPECT_EQ(run(group.get(), port), 0);
  const Seen s = result(group.get(), 0);
  EXPECT_EQ(s.ok, 0);
  EXPECT_NE(s.status & STATUS_NOT_READY, 0);
}

// A bus set over the C interface: the sync write it sends before the read
// reaches the devices, new write data of the same shape is taken and of
// another shape refused, and misuse is refused before anything is asked.
TEST_F(ZqgroupTest, BusSetWritesThenReadsAndRefusesMisuse) {
  ComPort *port = bus();
  ASSERT_NE(port, nullptr);
  GroupPtr group = make_group(ZQG_MODE_SYNC);
  for (std::uint8_t id = 1; id <= 4; ++id) {
    ASSERT_EQ(ZQG_Add(group.get(), id, 0x40, 2), id - 1);
  }
  using SetPtr = std::unique_ptr<ZQG_BusSet, void(ZQG_CALL *)(ZQG_BusSet *)>;
  SetPtr set(ZQG_BusSetCreate(), ZQG_BusSetDestroy);
  ASSERT_NE(set, nullptr);
  // goals: 2 bytes at 0x1E of devices 1 and 2
  std::uint8_t goals[] = {0x1E, 2, 1, 0x11, 0x01, 2, 0x22, 0x02};
  const std::uint8_t torn[] = {0x1E, 2, 1, 0x11}; // a device's bytes cut short
  wire(0);
  EXPECT_EQ(ZQG_BusSetRun(set.get()), -1) << "not started";
  EXPECT_EQ(ZQG_BusSetStart(set.get(), nullptr, 0, 0), 0) << "no bus";
  EXPECT_EQ(ZQG_BusSetAdd(set.get(), group.get(), port, kBaud, kTestOffset, torn, sizeof torn), -1);
  EXPECT_EQ(ZQG_BusSetAdd(set.get(), group.get(), port, 0, kTestOffset, nullptr, 0), -1);
  GroupPtr empty = make_group(ZQG_MODE_SYNC);
  EXPECT_EQ(ZQG_BusSetAdd(set.get(), empty.get(), port, kBaud, kTestOffset, nullptr, 0), -1);
  EXPECT_EQ(ZQG_BusSetAdd(nullptr, group.get(), port, kBaud, kTestOffset, nullptr, 0), -1);
  EXPECT_TRUE(wire(0).empty()) << "a refused call asks nothing";
  ASSERT_EQ(ZQG_BusSetAdd(set.get(), group.get(), port, kBaud, kTestOffset, goals, sizeof goals),
            0);
  ASSERT_EQ(ZQG_BusSetStart(set.get(), nullptr, 0, 0), 1);
  EXPECT_EQ(ZQG_BusSetAdd(set.get(), group.get(), port, kBaud, kTestOffset, nullptr, 0), -1)
      << "no bus joins a running set";
  EXPECT_EQ(ZQG_BusSetRun(set.get()), 1);
  EXPECT_EQ(registers(1, 0x1E, 2), (Bytes{0x11, 0x01}));
  EXPECT_EQ(registers(2, 0x1E, 2), (Bytes{0x22, 0x02}));
  EXPECT_EQ(result(group.get(), 3).data[0], 0x40) << "device 4's own bytes";
  goals[3] = 0x33;
  EXPECT_EQ(ZQG_BusSetWrite(set.get(), 0, goals, sizeof goals), 1);
  std::uint8_t other[] = {0x1E, 2, 1, 0x11, 0x01, 3, 0x22, 0x02}; // device 3 for 2
  EXPECT_EQ(ZQG_BusSetWrite(set.get(), 0, other, sizeof other), 0);
  EXPECT_EQ(ZQG_BusSetWrite(set.get(), 1, goals, sizeof goals), 0) << "no bus 1";
  EXPECT_EQ(ZQG_BusSetRun(set.get()), 1);
  EXPECT_EQ(registers(1, 0x1E, 2), (Bytes{0x33, 0x01}));
  ZQG_BusTiming t{};
  ASSERT_EQ(ZQG_BusSetTiming(set.get(), 0, &t), 1);
  EXPECT_EQ(t.cycles, 2u);
  EXPECT_EQ(t.failed_cycles, 0u);
  EXPECT_EQ(t.write_failures, 0u);
  EXPECT_GT(t.worst_ms, 0.0);
  EXPECT_EQ(ZQG_BusSetTiming(set.get(), 1, &t), 0);
  EXPECT_EQ(ZQG_BusSetStop(set.get()), 1);
  EXPECT_EQ(ZQG_BusSetRun(set.get()), -1) << "stopped";
  set.reset();
  EXPECT_EQ(run(group.get(), port), 1) << "the port is still the caller's, open";
}

} // namespace
} // namespace zqtest
