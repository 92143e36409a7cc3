// SPDX-License-Identifier: MIT
// Building the blocks of a pcapng capture of the line: pure functions that
// fill a caller's buffer, no I/O. Shared by the library's recording
// (capture.cpp) and zqtool, which writes what a listening port hears.
//
// Every block is little-endian. A capture is one section header, one
// interface description per port (its name in if_name, microsecond
// timestamps), then one enhanced packet block per chunk of bytes: the
// bytes as they were sent or received, the direction in the block's flags.
// The link type is LINKTYPE_USER0 (147): no registered link type carries a
// plain serial byte stream; the dissector shipped with zqtool
// (tools/zqtool/wireshark/zqbus.lua) claims it.
#pragma once

#include <cstdint>

namespace zq::pcapng {

inline constexpr std::uint16_t kLinkType = 147; // LINKTYPE_USER0

// The direction of a chunk, as the enhanced packet block's flags hold it.
enum class Direction : std::uint32_t { kUnknown = 0, kIn = 1, kOut = 2 };

// The section header block, with the writing program's name (at most
// kMaxNameBytes bytes of it) in shb_userappl.
inline constexpr std::uint32_t kMaxNameBytes = 128;
inline constexpr std::uint32_t kMaxSectionHeaderSize = 28 + 4 + kMaxNameBytes + 4;
std::uint32_t section_header(std::uint8_t *out, const char *application) noexcept;

// An interface description for one port, `name` (at most kMaxNameBytes
// bytes of it) in if_name.
inline constexpr std::uint32_t kMaxInterfaceSize = 20 + 4 + kMaxNameBytes + 8 + 4;
std::uint32_t interface_description(std::uint8_t *out, const char *name) noexcept;

// An enhanced packet block: `n` bytes (at most kMaxChunk) on interface
// `interface` at `us` microseconds, in direction `dir`.
inline constexpr std::uint32_t kMaxChunk = 512;
inline constexpr std::uint32_t enhanced_packet_size(std::uint32_t n) noexcept {
  return 28 + (n + 3) / 4 * 4 + 8 + 4 + 4;
}
std::uint32_t enhanced_packet(std::uint8_t *out, std::uint32_t interface, std::uint64_t us,
                              Direction dir, const std::uint8_t *data, std::uint32_t n) noexcept;

// Ticks of a clock running at `freq` ticks per second, in microseconds.
inline constexpr std::uint64_t ticks_to_us(std::int64_t t, std::int64_t freq) noexcept {
  if (t < 0 || freq <= 0) {
    return 0;
  }
  const auto ut = static_cast<std::uint64_t>(t);
  const auto uf = static_cast<std::uint64_t>(freq);
  return ut / uf * 1000000u + ut % uf * 1000000u / uf;
}

} // namespace zq::pcapng
