// SPDX-License-Identifier: MIT
#include "capture_read.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zqtool::capture {

namespace {

// Turns a pcapng file held in memory into named ports and timed chunks of bytes. parse() steps
// from block to block by their lengths: a section header sets the byte order in Reader and empties
// the interface list, an interface block adds to that list, and a packet block looks its interface
// up there by number. Packets from interfaces of another link type are left out, and other block
// types are stepped over. Broken structure throws std::runtime_error, but a last block cut short
// just ends the walk.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterface = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint16_t kLineLinkType = 147; // LINKTYPE_USER0 (src/pcapng.h)

struct Reader {
  const std::vector<std::uint8_t> &file;
  bool swapped = false; // the section was written big-endian

  std::uint32_t u32(std::size_t at) const {
    if (at + 4 > file.size())
      throw std::runtime_error("the capture is cut short");
    // The top byte is cast before its shift: promoted to int, a byte of 0x80 or more would be
    // shifted into the sign bit.
    const std::uint32_t v = file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                            static_cast<std::uint32_t>(file[at + 3]) << 24;
    return swapped ? __builtin_bswap32(v) : v;
  }
  std::uint16_t u16(std::size_t at) const {
    if (at + 2 > file.size())
      throw std::runtime_error("the capture is cut short");
    const auto v = static_cast<std::uint16_t>(file[at] | file[at + 1] << 8);
    return swapped ? static_cast<std::uint16_t>(v >> 8 | v << 8) : v;
  }
};

struct Interface {
  bool line = false;
  double unit = 1e-6; // seconds per timestamp unit
};

} // namespace

Capture parse(const std::vector<std::uint8_t> &file) {
  Reader r{file};
  Capture out;
  std::vector<Interface> interfaces;
  std::size_t at = 0;
  // This value reads the same in both byte orders, so it can be tested before the order is known.
  if (file.size() < 12 || r.u32(0) != kSectionHeader)
    throw std::runtime_error("not a pcapng capture (no section header at its start)");
  while (at + 12 <= file.size()) {
    const std::uint32_t type = r.u32(at);
    if (type == kSectionHeader) {
      r.swapped = false;
      const std::uint32_t magic = r.u32(at + 8);
      if (magic == 0x4D3C2B1A)
        r.swapped = true;
      else if (magic != 0x1A2B3C4D)
        throw std::runtime_error("not a pcapng capture (bad byte-order magic)");
      interfaces.clear(); // interfaces are numbered per section
    }
    // Read only after the magic has set the byte order. The least length, 12, covers the type,
    // this length and its copy at the block's end.
    const std::uint32_t length = r.u32(at + 4);
    if (length < 12 || length % 4 != 0)
      throw std::runtime_error("a broken block at byte " + std::to_string(at) + " of the capture");
    if (at + length > file.size())
      break; // the recording ended inside its last block: what came before stands
    // The last 4 bytes repeat the length, so options and data must stop before them.
    const std::size_t body = at + 8, end = at + length - 4;
    if (type == kInterface) {
      Interface i;
      i.line = r.u16(body) == kLineLinkType;
      std::string name = "interface " + std::to_string(interfaces.size());
      for (std::size_t o = body + 8; o + 4 <= end;) {
        const std::uint16_t code = r.u16(o), n = r.u16(o + 2);
        if (code == 0 || o + 4 + n > end)
          break;
        if (code == 2)
          name.assign(file.begin() + static_cast<long>(o + 4),
                      file.begin() + static_cast<long>(o + 4 + n));
        if (code == 9 && n >= 1) {
          const std::uint8_t res = file[o + 4];
          // The top bit picks the base: 6 gives 10^-6 s, 0x8A gives 2^-10 s.
          i.unit = (res & 0x80) != 0 ? std::pow(2.0, -(res & 0x7F)) : std::pow(10.0, -res);
        }
        // Values are padded to 4 bytes: n = 5 advances by 4 + 8 = 12.
        o += 4 + (n + 3u) / 4 * 4;
      }
      // Added even when it is not a line, since packets name interfaces by their position here.
      interfaces.push_back(i);
      out.ports.push_back(name);
    } else if (type == kEnhancedPacket) {
      const std::uint32_t iface = r.u32(body);
      if (iface >= interfaces.size())
        throw std::runtime_error("a packet at byte " + std::to_string(at) + " names no interface");
      const std::uint32_t captured = r.u32(body + 12);
      const std::size_t data = body + 20;
      if (data + captured > end)
        throw std::runtime_error("a broken packet at byte " + std::to_string(at) +
                                 " of the capture");
      if (interfaces[iface].line) {
        Chunk c;
        c.port = iface;
        // The timestamp comes as two words, the high one first; in either byte order only the
        // bytes within each word are swapped.
        const std::uint64_t ts =
            static_cast<std::uint64_t>(r.u32(body + 4)) << 32 | r.u32(body + 8);
        c.time = static_cast<double>(ts) * interfaces[iface].unit;
        c.bytes.assign(file.begin() + static_cast<long>(data),
                       file.begin() + static_cast<long>(data + captured));
        for (std::size_t o = data + (captured + 3u) / 4 * 4; o + 4 <= end;) {
          const std::uint16_t code = r.u16(o), n = r.u16(o + 2);
          if (code == 0 || o + 4 + n > end)
            break;
          if (code == 2 && n == 4) {
            const std::uint32_t dir = r.u32(o + 4) & 3;
            c.direction = dir == 1 ? "in" : dir == 2 ? "out" : "";
          }
          o += 4 + (n + 3u) / 4 * 4;
        }
        out.chunks.push_back(std::move(c));
      }
    }
    at += length;
  }
  return out;
}

Capture read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("it cannot be read");
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  return parse(file);
}

} // namespace zqtool::capture
