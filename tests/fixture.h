// SPDX-License-Identifier: MIT
// Shared fixture of the behaviour suite: a simulated bus reached through a
// real pseudo-terminal, fresh devices for every test, and small helpers.
#pragma once

#include "packet_bytes.h"
#include "suite_sim.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zqtest {

// Milliseconds spent in `f`.
template <typename F> double elapsed_ms(F &&f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

class BusTest : public ::testing::Test {
protected:
  static constexpr int kBus = 1;
  static constexpr std::int32_t kBaud = 1000000;
  // Reply budget offset of ports opened by open(): the simulator may answer
  // slowly on a loaded machine or under sanitizers. Tests of timing set
  // their own offset.
  static constexpr std::int32_t kTestOffset = 200;

  void SetUp() override;
  void TearDown() override;

  Sim &sim() { return suite_sim(); }

  // Opens a bus's port with the library, with offset kTestOffset; closed at
  // the end of the test.
  ComPort *open(int bus = kBus, std::int32_t baud = kBaud);
  // Closes a port opened with open() before the end of the test.
  bool close(ComPort *port);

  // Bytes the host put on the wire since the last call, waiting for at least
  // `expected` of them.
  Bytes wire(std::size_t expected, int bus = kBus);
  // A device's registers, as the simulator holds them.
  Bytes registers(int id, int address, int count, int bus = kBus);

  std::vector<ComPort *> opened_;
};

// Two buses with devices 1 to kDevices each and their ports open: for tests
// of many threads on one port and on two.
class TwoBusTest : public BusTest {
protected:
  static constexpr int kDevices = 4;
  void SetUp() override;

  ComPort *ports_[2] = {nullptr, nullptr};
};

// A bus with the given devices and its port already open; the record of
// what the host sent starts empty.
class OpenBusTest : public BusTest {
protected:
  explicit OpenBusTest(std::vector<int> devices) : devices_(std::move(devices)) {}
  void SetUp() override;

  ComPort *port_ = nullptr;
  std::uint16_t status_ = 0xABCD;

private:
  std::vector<int> devices_;
};

} // namespace zqtest
