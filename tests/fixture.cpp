// SPDX-License-Identifier: MIT
#include "fixture.h"

#include <algorithm>

namespace zqtest {

void BusTest::SetUp() {
  sim().reset();
}

void BusTest::TearDown() {
  // Ports closed early through close() have already left the list, so none is closed twice here.
  for (ComPort *port : opened_) {
    ZQ_ClosePort(port);
  }
  opened_.clear();
}

ComPort *BusTest::open(int bus, std::int32_t baud) {
  const std::string name = sim().port_name(bus);
  ComPort *port = ZQ_OpenPort(name.c_str(), baud);
  EXPECT_NE(port, nullptr) << "cannot open " << name;
  // A failed open is recorded but still returns null, so a caller that needs the port must check
  // it. Only opened ports get the offset and are closed by TearDown.
  if (port != nullptr) {
    ZQ_SetTimeOutOffset(port, kTestOffset);
    opened_.push_back(port);
  }
  return port;
}

bool BusTest::close(ComPort *port) {
  opened_.erase(std::remove(opened_.begin(), opened_.end(), port), opened_.end());
  return ZQ_ClosePort(port) != 0;
}

Bytes BusTest::wire(std::size_t expected, int bus) {
  // Copied before the log is cleared, so the next call sees only bytes sent after this one.
  Bytes bytes = sim().host_bytes(bus, expected);
  sim().clear_log(bus);
  return bytes;
}

Bytes BusTest::registers(int id, int address, int count, int bus) {
  return sim().registers(bus, id, address, count);
}

void OpenBusTest::SetUp() {
  BusTest::SetUp();
  for (int id : devices_) {
    sim().add_device(kBus, id);
  }
  port_ = open();
  ASSERT_NE(port_, nullptr);
  sim().clear_log(kBus);
}

void TwoBusTest::SetUp() {
  BusTest::SetUp();
  // A second bus that already exists is reused; one is added only when there are fewer than two.
  const int second_bus = sim().bus_count() >= 2 ? 2 : sim().add_bus();
  for (int bus : {kBus, second_bus}) {
    for (int id = 1; id <= kDevices; ++id) {
      sim().add_device(bus, id);
    }
  }
  ports_[0] = open(kBus);
  ports_[1] = open(second_bus);
  ASSERT_NE(ports_[0], nullptr);
  ASSERT_NE(ports_[1], nullptr);
}

} // namespace zqtest
