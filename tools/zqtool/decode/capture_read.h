// SPDX-License-Identifier: MIT
// Reading a pcapng capture of the line (recorded by the library, by
// `zqtool trace --write` or downloaded from the console): its chunks of
// bytes in file order, with their port, time and direction. Pure code over
// the file's bytes; a file that is not such a capture is a runtime_error
// saying why. Shared with the simulator's replay (sim/replay.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zqtool::capture {

// One chunk of bytes as it moved on a port's line.
struct Chunk {
  std::size_t port = 0;  // index into Capture::ports
  double time = 0;       // seconds, on the recording's clock
  std::string direction; // "in", "out", or empty when unknown
  std::vector<std::uint8_t> bytes;
};

struct Capture {
  std::vector<std::string> ports; // each interface's name
  std::vector<Chunk> chunks;
};

// Parses a whole capture; only interfaces of the line's link type are
// read (others' packets are passed over).
Capture parse(const std::vector<std::uint8_t> &file);
// Reads and parses the file at `path`.
Capture read(const std::string &path);

} // namespace zqtool::capture
