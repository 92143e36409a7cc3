// SPDX-License-Identifier: MIT
// Recording the line: when the environment asks for it (ZQLIB_CAPTURE
// names a file), every byte each port sends and receives goes to one
// pcapng file for the process, with the time and the direction. Read once,
// at the first open. The recording is a backend wrapped around the port's
// own: a port opened without it has its plain backend, and the exchange
// path is exactly what it was.
//
// The file is bounded: ZQLIB_CAPTURE_LIMIT bytes (decimal; 64 MiB when not
// given); the recording stops before the block that would pass it. A file
// that cannot be created or written stops the recording and nothing else:
// no exchange fails for it, nothing is printed.
#pragma once

struct ComPort;

namespace zq::capture {

inline constexpr unsigned long long kDefaultLimit = 64ull << 20;

// After a port's line opened (the caller holds the port table's lock):
// when recording is asked for, the port gets its interface in the file
// and the recording backend.
void attach(ComPort *port) noexcept;

// At unload: the file is closed.
void close() noexcept;

} // namespace zq::capture
