// SPDX-License-Identifier: MIT
// zqlib from C++ (zqlib.hpp): a port that closes itself, results that carry
// the value or the reason, and a control loop that reads every device's
// position, speed and load in one group read per cycle.
// Usage: example PORT [BAUD [OFFSET_MS]]
#include <zqlib.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [BAUD [OFFSET_MS]]\n", argv[0]);
    return 2;
  }
  zq::Port port(argv[1], argc > 2 ? std::atoi(argv[2]) : 1000000);
  if (!port.is_open()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  if (argc > 3) { // extra milliseconds for every reply (20 by default)
    port.set_timeout_offset(std::atoi(argv[3]));
  }

  const std::vector<std::uint8_t> ids = port.scan(); // who answers a broadcast ping
  std::printf("%zu device(s) found\n", ids.size());
  if (ids.empty()) {
    return 1;
  }
  for (std::uint8_t id : ids) {
    const auto model = port.read_word(id, 0x00);
    std::printf("device %u: model 0x%04X\n", id, model.value_or(0));
  }

  const auto goal = port.write_word(ids.front(), 0x1E, 0x0180);
  std::printf("goal of device %u set: %s\n", ids.front(), goal ? "yes" : "no");

  // The control loop: one group read a cycle, the fastest mode the devices
  // answer (one request for all, else one read each).
  zq::GroupRead group(zq::GroupMode::sync);
  for (std::uint8_t id : ids) {
    group.add(id, 0x24, 6);
  }
  if (!group.run(port)) {
    group = zq::GroupRead(zq::GroupMode::each);
    for (std::uint8_t id : ids) {
      group.add(id, 0x24, 6);
    }
  }
  for (int cycle = 0; cycle < 3; ++cycle) {
    group.run(port);
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (group.ok(i)) {
        std::printf("cycle %d, device %u: position %u, speed %u, load %u\n", cycle, group.id(i),
                    group.word(i, 0), group.word(i, 2), group.word(i, 4));
      } else {
        std::printf("cycle %d, device %u: status 0x%04X\n", cycle, group.id(i),
                    group.status(i).bits);
      }
    }
  }

  const auto absent = port.read_word(200, 0x00);
  std::printf("expected: device 200 %s\n",
              absent.status().timeout() ? "does not answer" : "answered?");
  return absent ? 1 : 0;
}
