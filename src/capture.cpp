// SPDX-License-Identifier: MIT
// The recording backend and the capture file it appends to (capture.h).
#include "capture.h"

#include "pcapng.h"
#include "port.h"

namespace zq::capture {
namespace {

// The process's capture file. `checked`, `file`, `limit` and `interfaces`
// are written under the port table's lock (at open); `written` and
// `stopped`, and every append, under `lock`.
struct File {
  bool checked = false; // the environment was read
  sys::Handle file = sys::kInvalidHandle;
  sys::MutexStorage lock;
  unsigned long long limit = kDefaultLimit;
  unsigned long long written = 0;
  bool stopped = false;
  std::uint32_t interfaces = 0;
};
File capture;

// Appends one block unless the file is full or failed; then the recording
// stops. The caller holds capture.lock.
void append(const std::uint8_t *block, std::uint32_t n) noexcept {
  if (capture.stopped) {
    return;
  }
  if (capture.written + n > capture.limit || !sys::file_append(capture.file, block, n)) {
    capture.stopped = true;
    return;
  }
  capture.written += n;
}

void record(const ComPort *port, pcapng::Direction dir, sys::Ticks at, const std::uint8_t *data,
            std::uint32_t n) noexcept {
  const std::uint64_t us = pcapng::ticks_to_us(at, sysfreq);
  std::uint8_t block[pcapng::enhanced_packet_size(pcapng::kMaxChunk)];
  sys::LockGuard guard(capture.lock);
  while (n > 0) {
    const std::uint32_t piece = n < pcapng::kMaxChunk ? n : pcapng::kMaxChunk;
    append(block, pcapng::enhanced_packet(block, port->captureIf, us, dir, data, piece));
    data += piece;
    n -= piece;
  }
}

// The recording backend: the port's own, with what moved recorded.
bool rec_query(ComPort *port) noexcept {
  return port->recorded->query(port);
}
bool rec_set_speed(ComPort *port, std::int32_t baudrate) noexcept {
  return port->recorded->set_speed(port, baudrate);
}
void rec_discard_input(ComPort *port) noexcept {
  port->recorded->discard_input(port);
}
bool rec_drain(ComPort *port, sys::Ticks deadline) noexcept {
  return port->recorded->drain(port, deadline);
}
bool rec_write(ComPort *port, const std::uint8_t *data, std::uint32_t n, sys::Ticks deadline,
               std::uint32_t *written) noexcept {
  const sys::Ticks at = sys::now();
  const bool ok = port->recorded->write(port, data, n, deadline, written);
  if (*written > 0) {
    record(port, pcapng::Direction::kOut, at, data, *written);
  }
  return ok;
}
bool rec_read(ComPort *port, std::uint8_t *data, std::uint32_t n, sys::Ticks deadline, bool arrived,
              std::uint32_t *got) noexcept {
  const bool ok = port->recorded->read(port, data, n, deadline, arrived, got);
  if (*got > 0) {
    record(port, pcapng::Direction::kIn, sys::now(), data, *got);
  }
  return ok;
}
void rec_close(ComPort *port) noexcept {
  port->recorded->close(port);
}

constexpr LineOps kRecordingLine = {rec_query, rec_set_speed, rec_discard_input, rec_drain,
                                    rec_write, rec_read,      rec_close};

// A decimal byte count; `fallback` when absent or not a number.
unsigned long long parse_limit(const char *text, unsigned long long fallback) noexcept {
  unsigned long long v = 0;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || v > (~0ull - 9) / 10) {
      return fallback;
    }
    v = v * 10 + static_cast<unsigned>(*c - '0');
  }
  return v;
}

// Reads the environment once; opens the file and writes its section header.
void open_file() noexcept {
  capture.checked = true;
  static char path[4096];
  if (!sys::environment("ZQLIB_CAPTURE", path, sizeof path)) {
    return;
  }
  char limit[32];
  if (sys::environment("ZQLIB_CAPTURE_LIMIT", limit, sizeof limit)) {
    capture.limit = parse_limit(limit, kDefaultLimit);
  }
  capture.file = sys::file_create(path);
  if (capture.file == sys::kInvalidHandle) {
    return;
  }
  sys::mutex_init(capture.lock);
  std::uint8_t block[pcapng::kMaxSectionHeaderSize];
  append(block, pcapng::section_header(block, "zqlib"));
}

} // namespace

void attach(ComPort *port) noexcept {
  if (!capture.checked) {
    open_file();
  }
  if (capture.file == sys::kInvalidHandle) {
    return;
  }
  std::uint8_t block[pcapng::kMaxInterfaceSize];
  {
    sys::LockGuard guard(capture.lock);
    if (capture.stopped) {
      return;
    }
    append(block, pcapng::interface_description(block, port->path));
    if (capture.stopped) {
      return;
    }
  }
  port->captureIf = capture.interfaces++;
  port->recorded = port->ops;
  port->ops = &kRecordingLine;
}

void close() noexcept {
  if (capture.file != sys::kInvalidHandle) {
    sys::file_close(capture.file);
    sys::mutex_destroy(capture.lock);
    capture.file = sys::kInvalidHandle;
  }
}

} // namespace zq::capture
