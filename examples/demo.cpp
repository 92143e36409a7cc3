// SPDX-License-Identifier: MIT
// zqdemo: a short tour of the library on one port. Run it against real
// devices or the simulator:  zqdemo PORT [BAUD]
//
// It exchanges a raw ping and a raw register read with ZQ_TxPacket and
// ZQ_RxPacket, scans the bus, then reads and writes a word of the first
// device found.
#include "zqlib.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void print_bytes(const char *what, const std::uint8_t *bytes, std::uint32_t n) {
  std::printf("%-22s", what);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::printf(" %02X", bytes[i]);
  }
  std::printf("\n");
}

void print_status(const char *what, int ok, std::uint16_t status) {
  std::printf("%-22s %s, status 0x%04X\n", what, ok ? "ok" : "FAILED", status);
}

} // namespace

int main(int argc, char **argv) {
  const char usage[] = "usage: zqdemo PORT [BAUD]\n"
                       "A short tour of the library on one port (BAUD: bit/s, default 1000000).\n"
                       "For everyday work use zqtool.\n";
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc < 2 || argc > 3 || argv[1][0] == '-') {
    std::fputs(usage, stderr);
    return 2;
  }
  std::int32_t baud = 1000000;
  if (argc > 2) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || v <= 0 || v > INT32_MAX) {
      std::fprintf(stderr, "zqdemo: bad line speed \"%s\" (a positive number of bit/s)\n", argv[2]);
      return 2;
    }
    baud = static_cast<std::int32_t>(v);
  }
  ComPort *port = ZQ_OpenPort(argv[1], baud);
  if (port == nullptr) {
    std::fprintf(stderr, "cannot open %s at %d bit/s\n", argv[1], baud);
    return 1;
  }
  std::printf("opened %s at %d bit/s\n\n", argv[1], baud);

  // Raw packets: a ping of ID 1 and a read of two bytes at 0x00 (the model number).
  std::uint16_t status = 0;
  std::uint8_t reply[32];
  std::uint32_t received = 0;
  int ok = ZQ_TxPacket(port, 1, INST_PING, nullptr, 0, &status) &&
           ZQ_RxPacket(port, reply, sizeof reply, &received, 20, &status);
  print_status("raw ping of ID 1", ok, status);
  print_bytes("  reply", reply, received);

  const std::uint8_t read_params[] = {0x00, 0x02};
  ok = ZQ_TxPacket(port, 1, INST_READ, read_params, 2, &status) &&
       ZQ_RxPacket(port, reply, sizeof reply, &received, 20, &status);
  print_status("raw read of 0x00..01", ok, status);
  print_bytes("  reply", reply, received);

  // Which devices answer a broadcast ping?
  std::uint8_t found[3 * 254];
  std::uint32_t count = 254;
  ok = ZQ_Ping2(port, &count, found, &status);
  std::printf("\nscan: %" PRIu32 " device(s) answered\n", count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::printf("  ID %3u  status 0x%02X%02X\n", found[3 * i], found[3 * i + 2], found[3 * i + 1]);
  }

  if (count > 0) {
    const std::uint8_t id = found[0];
    std::uint16_t position = 0;
    std::printf("\n");
    ok = ZQ_ReadWordData(port, id, 0x24, &position, &status);
    print_status("read word 0x24", ok, status);
    std::printf("  present position of ID %u: %u\n", id, position);
    // A moving speed of 30 (300 position units a second) and the torque on:
    // the device then moves to its goal by the clock.
    ok = ZQ_WriteWordData(port, id, 0x20, 30, &status);
    print_status("write word 0x20 (moving speed)", ok, status);
    ok = ZQ_WriteByteData(port, id, 0x18, 1, &status);
    print_status("write byte 0x18 (torque on)", ok, status);
    const auto goal = static_cast<std::uint16_t>(position + 100);
    ok = ZQ_WriteWordData(port, id, 0x1E, goal, &status);
    print_status("write word 0x1E", ok, status);
    std::printf("  goal position of ID %u set to %u\n", id, goal);
    ok = ZQ_ReadWordData(port, id, 0x1E, &position, &status);
    print_status("read word 0x1E", ok, status);
    std::printf("  goal position reads back as %u\n", position);
    const double start = GetQueryPerformanceCounter();
    for (int sample = 0; sample < 6; ++sample) {
      const double at = start + 80.0 * sample;
      while (GetQueryPerformanceCounter() < at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ok = ZQ_ReadWordData(port, id, 0x24, &position, &status);
      std::printf("  %4.0f ms: present position of ID %u: %u%s\n",
                  GetQueryPerformanceCounter() - start, id, position, ok ? "" : " (read failed)");
    }
  }

  ZQ_ClosePort(port);
  return 0;
}
