// SPDX-License-Identifier: MIT
// Fuzz target for the pure packet functions: every result is compared with
// an oracle written here from the packet format, not from the code under
// test. A disagreement aborts, which libFuzzer reports as a crash.
//
// Input: a selector byte, then the bytes the chosen check works on.
#include "packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

namespace pk = zq::packet;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "packet oracle: %s\n", what);
  std::abort();
}

void expect(bool ok, const char *what) {
  if (!ok) {
    fail(what);
  }
}

// A packet is sound when ID, LEN, the error or instruction byte, the
// parameters and the checksum byte add up to 0xFF modulo 256.
bool sums_to_ff(const std::uint8_t *packet) {
  const unsigned len = packet[3];
  unsigned sum = 0;
  for (unsigned i = 2; i <= len + 3; ++i) {
    sum += packet[i];
  }
  return (sum & 0xFF) == 0xFF;
}

// header_acceptable on 5 header bytes and a buffer size (0..65535).
void check_header(const std::uint8_t *data, std::size_t size) {
  if (size < 7) {
    return;
  }
  const std::uint32_t buffer_size = data[0] | (static_cast<std::uint32_t>(data[1]) << 8);
  // Exactly the 5 header bytes, on the heap, so a read past them is caught.
  auto header = std::make_unique<std::uint8_t[]>(pk::kHeaderSize);
  for (std::uint32_t i = 0; i < pk::kHeaderSize; ++i) {
    header[i] = data[2 + i];
  }
  const bool expected = header[0] == 0xFF && header[1] == 0xFF && header[2] <= 0xFD &&
                        header[3] >= 1 && header[3] + 4u <= buffer_size;
  expect(pk::header_acceptable(header.get(), buffer_size) == expected, "header_acceptable");
  expect(pk::announced_size(header.get()) == header[3] + 4u, "announced_size");
}

// reply_checksum_ok on a complete packet of exactly LEN + 4 bytes.
void check_reply(const std::uint8_t *data, std::size_t size) {
  if (size < 4 || size != data[3] + 4u) {
    return;
  }
  auto packet = std::make_unique<std::uint8_t[]>(size);
  for (std::size_t i = 0; i < size; ++i) {
    packet[i] = data[i];
  }
  expect(pk::reply_checksum_ok(packet.get()) == sums_to_ff(packet.get()), "reply_checksum_ok");
}

// build_instruction into a block of exactly n + 6 bytes.
void check_build(const std::uint8_t *data, std::size_t size) {
  if (size < 2) {
    return;
  }
  const std::uint8_t id = data[0];
  const std::uint8_t instruction = data[1];
  const std::uint32_t n =
      static_cast<std::uint32_t>(size - 2 > pk::kMaxParams ? pk::kMaxParams : size - 2);
  const std::uint32_t total = n + pk::kOverhead;
  auto out = std::make_unique<std::uint8_t[]>(total);
  expect(pk::build_instruction(out.get(), id, instruction, data + 2, n) == total,
         "build_instruction size");
  expect(out[0] == 0xFF && out[1] == 0xFF && out[2] == id && out[3] == n + 2 &&
             out[4] == instruction,
         "build_instruction header");
  for (std::uint32_t i = 0; i < n; ++i) {
    expect(out[5 + i] == data[2 + i], "build_instruction parameters");
  }
  expect(sums_to_ff(out.get()), "build_instruction checksum");
  // A built packet has the form of a status packet too: the same checks
  // must accept it.
  expect(pk::reply_checksum_ok(out.get()), "reply_checksum_ok of a built packet");
  expect(pk::header_acceptable(out.get(), total) == (id <= 0xFD), "header of a built packet");
  expect(!pk::header_acceptable(out.get(), total - 1), "header of a packet one byte too big");
  // One changed byte anywhere from the ID on breaks the sum.
  const std::uint32_t flip = 2 + static_cast<std::uint32_t>(data[0]) % (total - 2);
  out[flip] = static_cast<std::uint8_t>(out[flip] ^ (instruction | 1));
  if (flip != 3) { // a changed LEN moves the checksum byte
    expect(!pk::reply_checksum_ok(out.get()), "reply_checksum_ok of a corrupted packet");
  }
}

std::uint64_t read_u64(const std::uint8_t *data) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | data[i];
  }
  return v;
}

// The time helpers, against exact 128-bit arithmetic.
void check_time(const std::uint8_t *data, std::size_t size) {
  if (size < 24) {
    return;
  }
  const std::uint64_t a = read_u64(data);
  const std::uint64_t b = read_u64(data + 8);
  const std::uint64_t c = read_u64(data + 16);
  // ms_to_ticks: exact for any 32-bit-plus-slack budget, tick rates up to 2^32/s.
  const std::uint64_t ms = a % (pk::kMaxReadMs + 1);
  const auto tps = static_cast<pk::Ticks>(b % 0xFFFFFFFFu + 1);
  const __int128 exact = static_cast<__int128>(ms) * tps / 1000;
  const pk::Ticks got = pk::ms_to_ticks(ms, tps);
  expect(got == exact, "ms_to_ticks");

  // Header deadline: budget plus 1 ms of slack, capped at 2^31 - 1 ms.
  const auto t0 = static_cast<pk::Ticks>(c % (std::uint64_t{1} << 50));
  const auto timeout = static_cast<std::uint32_t>(a);
  const std::uint64_t want_ms =
      timeout + 1ull < pk::kMaxReadMs ? timeout + 1ull : std::uint64_t{pk::kMaxReadMs};
  expect(pk::header_read_deadline(t0, timeout, tps) == t0 + pk::ms_to_ticks(want_ms, tps),
         "header_read_deadline");

  // Body deadline: at least 1 ms, at most 2^31 - 1 ms after its start, and
  // otherwise the reception's deadline plus 1 ms.
  const auto t1 = t0 + static_cast<pk::Ticks>(b % (std::uint64_t{1} << 40));
  const auto deadline = t0 + static_cast<pk::Ticks>(c % (std::uint64_t{1} << 45));
  const pk::Ticks slack = pk::ms_to_ticks(1, tps);
  const pk::Ticks cap = pk::ms_to_ticks(pk::kMaxReadMs, tps);
  const pk::Ticks body = pk::body_read_deadline(t1, deadline, tps);
  expect(body >= t1 + slack && body <= t1 + cap, "body_read_deadline bounds");
  if (deadline + slack - t1 >= slack && deadline + slack - t1 <= cap) {
    expect(body == deadline + slack, "body_read_deadline inside the bounds");
  }

  // Reply budget: offset + bytes x 10 bits / speed, truncated, low 32 bits.
  const auto offset = static_cast<std::uint32_t>(b);
  const auto baud = static_cast<std::uint32_t>(c % 0x7FFFFFFF + 1);
  const auto wire = static_cast<std::uint32_t>(c >> 40) % 400;
  const std::uint32_t budget = pk::reply_timeout_ms(offset, baud, wire);
  const std::uint64_t whole = offset + static_cast<std::uint64_t>(wire) * 10000 / baud;
  // The double sum may round at the boundary of the next millisecond.
  const auto diff = static_cast<std::uint32_t>(budget - static_cast<std::uint32_t>(whole));
  expect(diff <= 1, "reply_timeout_ms");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint8_t *rest = data + 1;
  const std::size_t n = size - 1;
  switch (data[0] % 4) {
  case 0:
    check_header(rest, n);
    break;
  case 1:
    check_reply(rest, n);
    break;
  case 2:
    check_build(rest, n);
    break;
  default:
    check_time(rest, n);
    break;
  }
  return 0;
}
