// SPDX-License-Identifier: MIT
// The pcapng blocks of a capture (see pcapng.h).
#include "pcapng.h"

namespace zq::pcapng {
namespace {

// Writes little-endian values into a block as it is built.
class Block {
public:
  explicit Block(std::uint8_t *out) noexcept : out_(out) {}
  void u16(std::uint32_t v) noexcept {
    out_[n_++] = static_cast<std::uint8_t>(v);
    out_[n_++] = static_cast<std::uint8_t>(v >> 8);
  }
  void u32(std::uint32_t v) noexcept {
    u16(v & 0xFFFFu);
    u16(v >> 16);
  }
  void bytes(const std::uint8_t *data, std::uint32_t n) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
      out_[n_++] = data[i];
    }
    while (n_ % 4 != 0) {
      out_[n_++] = 0;
    }
  }
  // An option whose value is text, cut to kMaxNameBytes.
  void text_option(std::uint32_t code, const char *text) noexcept {
    std::uint32_t n = 0;
    while (text[n] != '\0' && n < kMaxNameBytes) {
      ++n;
    }
    u16(code);
    u16(n);
    bytes(reinterpret_cast<const std::uint8_t *>(text), n);
  }
  void end_of_options() noexcept { u32(0); }
  // The total length, at offset 4 and at the end.
  std::uint32_t finish() noexcept {
    const std::uint32_t total = n_ + 4;
    u32(total);
    Block at4(out_ + 4);
    at4.u32(total);
    return total;
  }

private:
  std::uint8_t *out_;
  std::uint32_t n_ = 0;
};

} // namespace

std::uint32_t section_header(std::uint8_t *out, const char *application) noexcept {
  Block b(out);
  b.u32(0x0A0D0D0Au);
  b.u32(0); // total length, set by finish()
  b.u32(0x1A2B3C4Du);
  b.u16(1); // version 1.0
  b.u16(0);
  b.u32(0xFFFFFFFFu); // section length: not given
  b.u32(0xFFFFFFFFu);
  b.text_option(4, application); // shb_userappl
  b.end_of_options();
  return b.finish();
}

std::uint32_t interface_description(std::uint8_t *out, const char *name) noexcept {
  Block b(out);
  b.u32(1);
  b.u32(0);
  b.u16(kLinkType);
  b.u16(0);
  b.u32(0);               // snap length: no limit
  b.text_option(2, name); // if_name
  b.u16(9);               // if_tsresol: 10^-6 s
  b.u16(1);
  const std::uint8_t micro = 6;
  b.bytes(&micro, 1);
  b.end_of_options();
  return b.finish();
}

std::uint32_t enhanced_packet(std::uint8_t *out, std::uint32_t interface, std::uint64_t us,
                              Direction dir, const std::uint8_t *data, std::uint32_t n) noexcept {
  if (n > kMaxChunk) {
    n = kMaxChunk;
  }
  Block b(out);
  b.u32(6);
  b.u32(0);
  b.u32(interface);
  b.u32(static_cast<std::uint32_t>(us >> 32));
  b.u32(static_cast<std::uint32_t>(us));
  b.u32(n); // captured
  b.u32(n); // on the line
  b.bytes(data, n);
  b.u16(2); // epb_flags
  b.u16(4);
  b.u32(static_cast<std::uint32_t>(dir));
  b.end_of_options();
  return b.finish();
}

} // namespace zq::pcapng
