// SPDX-License-Identifier: MIT
// Fuzz target for what a device may send: fuzzer-chosen bytes, arriving in
// fuzzer-chosen pieces at fuzzer-chosen times, are the reply to a reception,
// a register read, a ping or a scan. The core runs against the in-memory
// platform, whose clock moves only while the core waits, so one run takes
// microseconds whatever the timeouts.
//
// Besides the sanitizers' own reports, every result is held to the status
// word rules: a success must stand on a sound reply from the asked ID, a
// failure must say why, and nothing is written outside the caller's buffers
// (each is allocated at its exact size) or into them when a call is refused.
//
// Input: operation, three argument bytes, then pieces of the device's reply,
// each as [gap in 0.1 ms units][length][bytes...].
#include "fake/fake_platform.h"
#include "zqlib.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace fake = zq::fake;
using fake::Bytes;
using fake::Ticks;

[[noreturn]] void fail(const char *what, unsigned status) {
  std::fprintf(stderr, "device oracle: %s (status 0x%04X)\n", what, status);
  std::abort();
}

void expect(bool ok, const char *what, unsigned status) {
  if (!ok) {
    fail(what, status);
  }
}

struct Piece {
  Ticks gap;
  Bytes bytes;
};

// The device's reply: the pieces in order, and all their bytes as one stream.
struct Reply {
  std::vector<Piece> pieces;
  Bytes stream;

  // Schedules the pieces from `start` on.
  void arrive(Ticks start) const {
    Ticks at = start;
    for (const Piece &p : pieces) {
      at += p.gap;
      fake::arrive(at, p.bytes);
    }
  }
};

Reply parse_reply(const std::uint8_t *data, std::size_t size) {
  Reply r;
  std::size_t i = 0;
  while (i + 2 <= size && r.pieces.size() < 64) {
    Piece p;
    p.gap = fake::ms(data[i] / 10.0);
    const std::size_t n = data[i + 1];
    i += 2;
    const std::size_t take = n < size - i ? n : size - i;
    p.bytes.assign(data + i, data + i + take);
    i += take;
    r.stream.insert(r.stream.end(), p.bytes.begin(), p.bytes.end());
    r.pieces.push_back(std::move(p));
  }
  return r;
}

// The oracle's own checksum rule: ID through the checksum byte sum to 0xFF.
// A reception takes any LEN from 1 on: a 5-byte packet with LEN 1 has no
// error byte, its checksum sits where that byte would be. The calls that
// expect a reply of a known length test LEN themselves.
bool sound_packet(const std::uint8_t *p, std::size_t available) {
  if (available < 5 || p[0] != 0xFF || p[1] != 0xFF || p[2] > 0xFD || p[3] < 1 ||
      available < p[3] + 4u) {
    return false;
  }
  unsigned sum = 0;
  for (unsigned i = 2; i < p[3] + 4u; ++i) {
    sum += p[i];
  }
  return (sum & 0xFF) == 0xFF;
}

// Where in the stream a reply may start: at its beginning, or, when the
// line gave the request back first (a line that echoes), right after that
// echo. The core learns which from the bytes; the oracle accepts either.
std::vector<std::size_t> reply_starts(const Bytes &stream) {
  std::vector<std::size_t> starts{0};
  const std::vector<Bytes> sent = fake::writes();
  if (!sent.empty() && !sent.front().empty() && stream.size() > sent.front().size() &&
      std::equal(sent.front().begin(), sent.front().end(), stream.begin())) {
    starts.push_back(sent.front().size());
  }
  return starts;
}

// A failure must say why: a bit of the high byte, or an error bit that
// fails a reception.
bool failure_explained(unsigned status) {
  return (status & 0xFF00) != 0 || (status & RX_ERROR_MASK) != 0;
}

// A successful exchange may carry the reply's error byte and, for a body
// completed late, TIMEOUT; nothing else.
void expect_success_status(unsigned status, std::uint8_t error) {
  expect((status & 0xFF) == error, "success: low byte is not the reply's error byte", status);
  expect((status & 0xFF00 & ~STATUS_TIMEOUT) == 0, "success with a failure bit", status);
}

// A successful read of `count` bytes (a ping: 0) must stand on one sound
// reply from `id` of that length, without an error bit that fails the
// exchange, whose data and error byte are what the call returned.
void expect_success_on_reply(const Reply &reply, std::uint8_t id, const std::uint8_t *data,
                             std::uint32_t count, unsigned status) {
  bool matched = false;
  for (const std::size_t at : reply_starts(reply.stream)) {
    const std::uint8_t *s = reply.stream.data() + at;
    matched = matched ||
              (sound_packet(s, reply.stream.size() - at) && s[2] == id && s[3] == count + 2 &&
               (s[4] & EXCHANGE_ERROR_MASK) == 0 &&
               (count == 0 || std::memcmp(data, s + 5, count) == 0) && (status & 0xFF) == s[4]);
  }
  expect(matched, "success stands on no sound reply from the ID with these data", status);
  expect_success_status(status, static_cast<std::uint8_t>(status & 0xFF));
}

constexpr std::uint8_t kFill = 0xA5;

void fuzz_rx(ComPort *port, std::uint8_t size_byte, std::uint8_t timeout_byte, const Reply &reply) {
  const std::uint32_t size = size_byte % 21; // 0..20
  auto buffer = std::make_unique<std::uint8_t[]>(size);
  std::memset(buffer.get(), kFill, size);
  std::uint32_t received = 0xDEADBEEF;
  std::uint16_t status = 0xABCD;
  reply.arrive(fake::clock());
  const ZQ_BOOL ok = ZQ_RxPacket(port, buffer.get(), size, &received, timeout_byte, &status);
  if (size <= 4) {
    expect(ok == 0 && status == STATUS_INVALID, "size <= 4 not refused", status);
    expect(received == 0xDEADBEEF, "refusal changed the count", status);
    for (std::uint32_t i = 0; i < size; ++i) {
      expect(buffer[i] == kFill, "refusal wrote into the buffer", status);
    }
    return;
  }
  expect(received <= size, "count past the buffer", status);
  expect(received <= reply.stream.size(), "count past what the device sent", status);
  if (ok == 0) {
    expect(failure_explained(status), "failure without a reason", status);
    return;
  }
  const std::uint32_t len = buffer[3];
  expect(len + 4 <= size && received == len + 4, "success: count is not the packet's", status);
  expect(sound_packet(buffer.get(), received), "success on an unsound packet", status);
  expect((buffer[4] & RX_ERROR_MASK) == 0, "success with an error bit 0x50", status);
  expect(std::memcmp(buffer.get(), reply.stream.data(), received) == 0,
         "success: buffer is not what the device sent", status);
  expect_success_status(status, buffer[4]);
}

void fuzz_read(ComPort *port, int form, std::uint8_t id, std::uint8_t count_byte,
               const Reply &reply) {
  // Block reads take the fuzzer's count (0 and 144..255 are refused).
  const std::uint32_t count = form == 0 ? count_byte : form == 1 ? 2 : 1;
  auto data = std::make_unique<std::uint8_t[]>(count);
  std::memset(data.get(), kFill, count);
  std::uint16_t status = 0xABCD;
  fake::on_write([&reply](const Bytes &, Ticks at) { reply.arrive(at); });
  ZQ_BOOL ok = 0;
  if (form == 0) {
    ok = ZQ_ReadBlockData(port, id, 0x24, data.get(), count, &status);
  } else if (form == 1) {
    ok = ZQ_ReadWordData(port, id, 0x24, reinterpret_cast<std::uint16_t *>(data.get()), &status);
  } else {
    ok = ZQ_ReadByteData(port, id, 0x24, data.get(), &status);
  }
  // The order of the checks: ID 0xFE, count, then 0xFF (refused by the send).
  if (id == 0xFE) {
    expect(ok == 0 && status == STATUS_BAD_ID, "ID 0xFE not refused", status);
  } else if (count == 0 || count > MAX_PARAMS) {
    expect(ok == 0 && status == STATUS_LENGTH, "count not refused", status);
  } else if (id == 0xFF) {
    expect(ok == 0 && status == STATUS_BAD_ID, "ID 0xFF not refused", status);
  }
  if (ok == 0) {
    expect(failure_explained(status), "failure without a reason", status);
    for (std::uint32_t i = 0; i < count; ++i) {
      expect(data[i] == kFill, "failed read wrote into the destination", status);
    }
    return;
  }
  expect_success_on_reply(reply, id, data.get(), count, status);
}

void fuzz_ping(ComPort *port, std::uint8_t id, const Reply &reply) {
  std::uint16_t status = 0xABCD;
  fake::on_write([&reply](const Bytes &, Ticks at) { reply.arrive(at); });
  const ZQ_BOOL ok = ZQ_Ping(port, id, &status);
  if (id == 0xFF) {
    expect(ok == 0 && status == STATUS_BAD_ID, "ID 0xFF not refused", status);
  }
  if (ok == 0) {
    return; // a ping's reply checks add no bit: nothing more to hold it to
  }
  expect_success_on_reply(reply, id, nullptr, 0, status); // a ping's reply has no data
}

// True when `stream` holds a sound 6-byte reply from `id` with error byte
// `error` somewhere.
bool stream_has_reply(const Bytes &stream, std::uint8_t id, std::uint8_t error) {
  for (std::size_t i = 0; i + 6 <= stream.size(); ++i) {
    const std::uint8_t *p = stream.data() + i;
    if (p[2] == id && p[3] == 2 && p[4] == error && sound_packet(p, 6)) {
      return true;
    }
  }
  return false;
}

void fuzz_scan(ComPort *port, std::uint8_t capacity, std::uint8_t flags, const Reply &reply) {
  const bool null_results = (flags & 1) != 0;
  auto results = std::make_unique<std::uint8_t[]>(capacity * ZQ_SCAN_ENTRY_SIZE);
  std::memset(results.get(), kFill, capacity * ZQ_SCAN_ENTRY_SIZE);
  std::uint32_t count = capacity;
  std::uint16_t status = 0xABCD;
  fake::on_write([&reply](const Bytes &, Ticks at) { reply.arrive(at); });
  const ZQ_BOOL ok = ZQ_Ping2(port, &count, null_results ? nullptr : results.get(), &status);
  if (capacity == 0 || capacity > 254) {
    expect(ok == 0 && status == STATUS_INVALID && count == capacity, "capacity not refused",
           status);
    return;
  }
  if (null_results) {
    expect(ok == 0 && count == 0 && fake::writes().empty(), "null results: something happened",
           status);
    return;
  }
  expect(count <= capacity, "more entries than the capacity", status);
  expect(ok == (count > 0 ? 1 : 0), "result does not match the entries", status);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t *e = results.get() + i * ZQ_SCAN_ENTRY_SIZE;
    expect(e[0] <= 0xFD, "scan recorded an ID above 0xFD", status);
    expect((e[1] & RX_ERROR_MASK) == 0 && (e[2] & ~(STATUS_TIMEOUT >> 8)) == 0,
           "scan recorded a failed reception", status);
    expect(stream_has_reply(reply.stream, e[0], e[1]),
           "scan recorded an ID without a sound reply from it", status);
  }
  for (std::uint32_t i = count * ZQ_SCAN_ENTRY_SIZE; i < capacity * ZQ_SCAN_ENTRY_SIZE; ++i) {
    expect(results[i] == kFill, "scan wrote past its entries", status);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zq::on_load(); // the load hook the shared library's constructor would run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  const Reply reply = parse_reply(data + 4, size - 4);
  fake::reset();
  ComPort *port = ZQ_OpenPort("fake0", 1000000);
  if (port == nullptr) {
    fail("the fake port does not open", 0);
  }
  switch (data[0] % 6) {
  case 0:
    fuzz_rx(port, data[1], data[2], reply);
    break;
  case 1:
  case 2:
  case 3:
    fuzz_read(port, data[0] % 6 - 1, data[1], data[2], reply);
    break;
  case 4:
    fuzz_ping(port, data[1], reply);
    break;
  default:
    fuzz_scan(port, data[1], data[2], reply);
    break;
  }
  fake::on_write(nullptr);
  if (ZQ_ClosePort(port) != 1) {
    fail("the fake port does not close", 0);
  }
  return 0;
}
