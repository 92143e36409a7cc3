// SPDX-License-Identifier: MIT
// The C++ API's registers by name (zqlib_registers.hpp, generated from the
// register map data file): each read and written with its own width, and
// writes the map refuses never reach the wire.
#include "fixture.h"
#include "zqlib_registers.hpp"

#include <string_view>

namespace zqtest {
namespace {

namespace reg = zq::registers;

class CppRegistersTest : public BusTest {
protected:
  zq::Port bus() {
    sim().add_device(kBus, 1);
    zq::Port port(sim().port_name(kBus).c_str(), kBaud);
    EXPECT_TRUE(port.is_open());
    port.set_timeout_offset(kTestOffset);
    return port;
  }
};

struct Write {
  const reg::Register &reg;
  std::uint16_t value;
  Bytes stored; // the register's bytes and the one after it
};

const Write kWrites[] = {
    {reg::goal_position, 700, {0xBC, 0x02, 0x00}},
    {reg::led, 1, {0x01, 0x00}},
    {reg::moving_speed, 0x0123, {0x23, 0x01, 0xFF}},
    {reg::return_delay, 250, {0xFA, 0x00}},
};

TEST_F(CppRegistersTest, WritesAndReadsTakeTheRegisterWidth) {
  zq::Port port = bus();
  sim().set_registers(kBus, 1, 0x22, {0xFF}); // the byte after moving_speed
  for (const Write &w : kWrites) {
    SCOPED_TRACE(std::string(w.reg.name));
    ASSERT_TRUE(reg::write(port, 1, w.reg, w.value));
    EXPECT_EQ(registers(1, w.reg.address, static_cast<int>(w.stored.size())), w.stored);
    const auto read = reg::read(port, 1, w.reg);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value(), w.value);
  }
  EXPECT_EQ(reg::read(port, 1, reg::model_number).value_or(0), 0x0A51);
}

struct Refused {
  std::string_view register_name;
  std::uint16_t value;
};

const Refused kRefused[] = {
    {"present_position", 1}, // read-only
    {"goal_position", 1024}, // above the map's range
    {"id", 254},
    {"torque_enable", 2},
};

TEST_F(CppRegistersTest, WritesTheMapRefusesSendNothing) {
  zq::Port port = bus();
  for (const Refused &r : kRefused) {
    SCOPED_TRACE(std::string(r.register_name));
    const reg::Register *found = reg::find(r.register_name);
    ASSERT_NE(found, nullptr);
    const auto result = reg::write(port, 1, *found, r.value);
    EXPECT_FALSE(result);
    EXPECT_TRUE(result.status().invalid());
  }
  ASSERT_TRUE(port.ping(1));
  EXPECT_EQ(wire(6), hex("FF FF 01 02 01 FB")); // only the ping went out
}

TEST_F(CppRegistersTest, NamesFindTheirRegisters) {
  static_assert(reg::find("present_position")->address == 0x24);
  static_assert(reg::find("no_such_register") == nullptr);
  for (const reg::Register &r : reg::all)
    EXPECT_EQ(reg::find(r.name), &r);
}

// Each model's layout, chosen by the model number a device reports: the
// ZQ-2 has its status return level at 0x11 and a present current; a number
// no map names gets the common layout, not known.
struct LayoutCase {
  int id;
  std::string_view name;
  bool known;
  int status_return_at;
  bool has_current;
};

const LayoutCase kLayouts[] = {
    {1, "common layout", true, 0x10, false},
    {2, "ZQ-2 sensor", true, 0x11, true},
    {3, "common layout", false, 0x10, false},
};

TEST_F(CppRegistersTest, EachModelGetsItsOwnLayout) {
  static_assert(reg::zq_2::present_current.address == 0x44 && !reg::zq_2::present_current.writable);
  static_assert(reg::layout_for(0x0B20).registers.data() == reg::zq_2::all.data());
  static_assert(reg::layout_for(0x0A51).known && !reg::layout_for(0x1234).known);
  zq::Port port = bus();
  ASSERT_EQ(sim().command("ADD 1 2:0x0B20 3:0x1234"), "OK");
  for (const LayoutCase &c : kLayouts) {
    SCOPED_TRACE(c.id);
    const auto id = static_cast<std::uint8_t>(c.id);
    const auto layout = reg::layout_of(port, id);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout.value().name, c.name);
    EXPECT_EQ(layout.value().known, c.known);
    const reg::Register *level = reg::find(layout.value().registers, "status_return_level");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->address, c.status_return_at);
    ASSERT_TRUE(reg::write(port, id, *level, 1));
    EXPECT_EQ(registers(c.id, c.status_return_at, 1), Bytes{0x01});
    const reg::Register *current = reg::find(layout.value().registers, "present_current");
    EXPECT_EQ(current != nullptr, c.has_current);
    if (current) {
      EXPECT_EQ(reg::read(port, id, *current).value_or(0), 0x0123);
    }
  }
  const auto absent = reg::layout_of(port, 9);
  EXPECT_TRUE(!absent && absent.status().timeout() && !absent.value().known);
}

} // namespace
} // namespace zqtest
