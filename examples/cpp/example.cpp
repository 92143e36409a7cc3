// SPDX-License-Identifier: MIT
// zqlib from C++: the port in a small RAII owner, failures as exceptions.
// Usage: example PORT [BAUD [OFFSET_MS]]
#include <zqlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct BusError : std::runtime_error {
  BusError(const std::string &what, std::uint16_t status)
      : std::runtime_error(what + " failed, status " + hex(status)), status(status) {}
  static std::string hex(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
  }
  std::uint16_t status;
};

struct PortCloser {
  void operator()(ComPort *port) const { ZQ_ClosePort(port); }
};
using Port = std::unique_ptr<ComPort, PortCloser>;

Port open_port(const char *name, std::int32_t baud) {
  Port port(ZQ_OpenPort(name, baud));
  if (!port)
    throw std::runtime_error(std::string("cannot open ") + name);
  return port;
}

std::vector<std::uint8_t> scan(ComPort *port) {
  std::uint8_t entries[254 * ZQ_SCAN_ENTRY_SIZE];
  std::uint32_t count = 254;
  std::uint16_t status = 0;
  if (!ZQ_Ping2(port, &count, entries, &status) && status != 0)
    throw BusError("scan", status);
  std::vector<std::uint8_t> ids;
  for (std::uint32_t i = 0; i < count; ++i)
    ids.push_back(entries[i * ZQ_SCAN_ENTRY_SIZE]);
  return ids;
}

std::uint16_t read_word(ComPort *port, std::uint8_t id, std::uint16_t address) {
  std::uint16_t value = 0, status = 0;
  if (!ZQ_ReadWordData(port, id, address, &value, &status))
    throw BusError("word read of device " + std::to_string(id), status);
  return value;
}

void write_block(ComPort *port, std::uint8_t id, std::uint16_t address,
                 const std::vector<std::uint8_t> &data) {
  std::uint16_t status = 0;
  if (!ZQ_WriteBlockData(port, id, address, data.data(), static_cast<std::uint32_t>(data.size()),
                         &status))
    throw BusError("block write of device " + std::to_string(id), status);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [BAUD [OFFSET_MS]]\n", argv[0]);
    return 2;
  }
  try {
    Port port = open_port(argv[1], argc > 2 ? std::atoi(argv[2]) : 1000000);
    if (argc > 3) // extra milliseconds for every reply (20 by default)
      ZQ_SetTimeOutOffset(port.get(), std::atoi(argv[3]));
    const auto ids = scan(port.get());
    std::printf("%zu device(s) found\n", ids.size());
    if (ids.empty())
      return 1;
    for (std::uint8_t id : ids)
      std::printf("device %u: model 0x%04X\n", id, read_word(port.get(), id, 0x00));

    write_block(port.get(), ids.front(), 0x1E, {0x80, 0x01}); // goal 0x0180, low byte first
    std::printf("goal of device %u: 0x%04X\n", ids.front(),
                read_word(port.get(), ids.front(), 0x1E));

    try {
      read_word(port.get(), 200, 0x00);
    } catch (const BusError &error) {
      std::printf("expected: %s%s\n", error.what(),
                  error.status & STATUS_TIMEOUT ? " (no reply)" : "");
    }
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
