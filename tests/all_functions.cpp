// SPDX-License-Identifier: MIT
// Every exported function once or more against simulated devices, each
// result checked: the program valgrind runs over the library, and a plain
// test of its own. Exits 0 when every check held.
#include "sim_client.h"
#include "zqlib.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> failures{0};
std::atomic<int> checks{0};

void check(bool ok, const char *what) {
  ++checks;
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "FAILED: %s\n", what);
  }
}

std::vector<std::uint8_t> packet(std::uint8_t id, std::uint8_t error) {
  std::vector<std::uint8_t> p = {0xFF, 0xFF, id, 2, error};
  p.push_back(static_cast<std::uint8_t>(~(id + 2 + error)));
  return p;
}

} // namespace

int main() {
  zqsim::SimClient sim([](const std::string &request, const std::string &reply) {
    std::fprintf(stderr, "zqsim: '%s' -> '%s'\n", request.c_str(), reply.c_str());
    ++failures;
  });
  if (!sim.failure().empty()) {
    std::fprintf(stderr, "no simulator: %s\n", sim.failure().c_str());
    return 2;
  }
  sim.reset();
  sim.add_device(1, 1);
  sim.add_device(1, 2);
  const std::string name = sim.port_name(1);

  const double t0 = GetQueryPerformanceCounter();
  ComPort *port = ZQ_OpenPort(name.c_str(), 1000000);
  check(port != nullptr, "OpenPort");
  if (port == nullptr) {
    return 1;
  }
  ZQ_SetTimeOutOffset(port, 500); // slow under valgrind
  check(ZQ_Active(port) == 1, "Active");
  check(ZQ_SetBaudrate(port, 57600) == 1 && ZQ_SetBaudrate(port, 1000000) == 1, "SetBaudrate");

  std::uint16_t status = 0xFFFF;
  check(ZQ_Ping(port, 1, &status) == 1 && status == 0, "Ping");
  check(ZQ_WriteWordData(port, 1, 0x40, 0x1234, &status) == 1 && status == 0, "WriteWordData");
  std::uint16_t word = 0;
  check(ZQ_ReadWordData(port, 1, 0x40, &word, &status) == 1 && word == 0x1234, "ReadWordData");
  check(ZQ_WriteByteData(port, 2, 0x42, 0x77, &status) == 1 && status == 0, "WriteByteData");
  std::uint8_t byte = 0;
  check(ZQ_ReadByteData(port, 2, 0x42, &byte, &status) == 1 && byte == 0x77, "ReadByteData");
  const std::uint8_t block[] = {1, 2, 3, 4, 5};
  check(ZQ_WriteBlockData(port, 1, 0x50, block, sizeof block, &status) == 1, "WriteBlockData");
  std::uint8_t back[5] = {};
  check(ZQ_ReadBlockData(port, 1, 0x50, back, sizeof back, &status) == 1 && back[0] == 1 &&
            back[4] == 5,
        "ReadBlockData");

  const std::uint8_t sync[] = {0x44, 2, 1, 0x11, 0x22, 2, 0x33, 0x44};
  check(ZQ_WriteSyncData(port, sync, sizeof sync, &status) == 1, "WriteSyncData");
  const std::uint8_t request[] = {0x44, 2, 1, 2};
  std::uint8_t result[2 * 5] = {};
  check(ZQ_ReadSyncData(port, request, sizeof request, result, &status) == 1 && result[0] == 1 &&
            result[3] == 0x11 && result[5] == 2 && result[9] == 0x44,
        "ReadSyncData");

  std::uint32_t count = 2;
  std::uint8_t found[2 * ZQ_SCAN_ENTRY_SIZE] = {};
  check(ZQ_Ping2(port, &count, found, &status) == 1 && count == 2, "Ping2");

  check(ZQ_TxPacket(port, 1, INST_PING, nullptr, 0, &status) == 1, "TxPacket");
  std::uint8_t reply[16] = {};
  std::uint32_t received = 0;
  check(ZQ_RxPacket(port, reply, sizeof reply, &received, 500, &status) == 1 && received == 6 &&
            reply[2] == 1,
        "RxPacket");
  // A reply of the test's own, with a checksum that does not match.
  std::vector<std::uint8_t> bad = packet(1, 0);
  bad.back() ^= 0x01;
  sim.send_raw(1, bad);
  check(ZQ_RxPacket(port, reply, sizeof reply, &received, 500, &status) == 0 &&
            status == STATUS_CHECKSUM,
        "RxPacket, bad checksum");

  check(ZQ_Reset(port, 2, &status) == 1, "Reset");
  // Refusals too: they take other paths through the checks.
  check(ZQ_ReadBlockData(port, 0xFE, 0, back, 1, &status) == 0 && status == STATUS_BAD_ID,
        "ReadBlockData refused");
  check(ZQ_ReadBlockData(port, 9, 0, back, 1, &status) == 0 && status == STATUS_TIMEOUT,
        "ReadBlockData of an absent device");

  // A close while another thread waits in a reception: the close waits for
  // it to end by its deadline, and nothing touches the freed record.
  std::thread waiting([port] {
    std::uint8_t buf[16];
    std::uint16_t st = 0;
    check(ZQ_RxPacket(port, buf, sizeof buf, nullptr, 300, &st) == 0 && st == STATUS_TIMEOUT,
          "RxPacket while the port is closed");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  check(ZQ_ClosePort(port) == 1, "ClosePort");
  waiting.join();
  check(ZQ_Active(port) == 0 && ZQ_ClosePort(port) == 0, "closed pointer refused");
  // A port left open for the unload hook to close.
  check(ZQ_OpenPort(name.c_str(), 1000000) != nullptr, "OpenPort, left open");
  check(GetQueryPerformanceCounter() > t0, "GetQueryPerformanceCounter");

  std::printf("all functions: %d checks, %d failed\n", checks.load(), failures.load());
  return failures == 0 ? 0 : 1;
}
