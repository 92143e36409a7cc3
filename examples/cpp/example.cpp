// SPDX-License-Identifier: MIT
// zqlib from C++ (zqlib.hpp): a port that closes itself, results that carry
// the value or the reason, and a control loop that reads every device's
// position, speed and load in one group read per cycle; registers by name
// (zqlib_registers.hpp). With --move it also writes a goal position (on real
// hardware that moves the device).
// Usage: example PORT [BAUD [OFFSET_MS]] [--move]
#include <zqlib.hpp>
#include <zqlib_registers.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace reg = zq::registers;

int main(int argc, char **argv) {
  std::vector<const char *> args; // PORT, BAUD, OFFSET_MS
  bool move = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--move") {
      move = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.empty() || args.size() > 3) {
    std::fprintf(stderr, "usage: %s PORT [BAUD [OFFSET_MS]] [--move]\n", argv[0]);
    return 2;
  }
  zq::Port port(args[0], args.size() > 1 ? std::atoi(args[1]) : 1000000);
  if (!port.is_open()) {
    std::fprintf(stderr, "cannot open %s\n", args[0]);
    return 1;
  }
  if (args.size() > 2) { // extra milliseconds for every reply (20 by default)
    port.set_timeout_offset(std::atoi(args[2]));
  }

  const std::vector<std::uint8_t> ids = port.scan(); // who answers a broadcast ping
  std::printf("%zu device(s) found\n", ids.size());
  if (ids.empty()) {
    return 1;
  }
  for (std::uint8_t id : ids) {
    const auto model = reg::read(port, id, reg::model_number);
    std::printf("device %u: model 0x%04X\n", id, model.value_or(0));
  }

  if (move) {
    const auto goal = reg::write(port, ids.front(), reg::goal_position, 0x0180);
    std::printf("goal of device %u set: %s\n", ids.front(), goal ? "yes" : "no");
  } else {
    std::printf("not moving device %u (give --move to write a goal position)\n", ids.front());
  }

  // The control loop: one group read a cycle, the fastest mode the devices
  // answer (one request for all, else one read each).
  zq::GroupRead group(zq::GroupMode::sync);
  for (std::uint8_t id : ids) {
    group.add(id, reg::present_position.address, 6);
  }
  if (!group.run(port)) {
    group = zq::GroupRead(zq::GroupMode::each);
    for (std::uint8_t id : ids) {
      group.add(id, reg::present_position.address, 6);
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
