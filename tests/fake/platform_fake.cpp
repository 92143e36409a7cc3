// SPDX-License-Identifier: MIT
// The in-memory platform layer behind fake_platform.h. Single-threaded use
// only, as the timing tests are.
#include "fake_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace zq::fake {
namespace {

// Keeps the whole line in one State: a manual clock, a queue of timed input bytes and a log of
// events. A test scripts that State through zq::fake, and the core works on the same one through
// zq::sys. Waiting calls do not block but move the clock. A write hands its bytes to the
// responder, which can queue a reply with arrive(), and a later serial_read takes that reply once
// the clock reaches its time. The network and file calls have nothing behind them.
struct Pending {
  Ticks at;
  std::uint8_t byte;
};

// reset() assigns a default-built State, so these initial values are also what a test starts from.
struct State {
  Ticks now = ms(1000);
  std::deque<Pending> input; // in arrival order
  std::vector<Event> events;
  std::function<void(const Bytes &, Ticks)> responder;
  bool stalled = false;
  int reads_until_failure = -1; // -1: reads never fail
  int writes_until_failure = -1;
};

// Built on first use, so it is ready even if another file's static initializer calls in.
State &state() {
  static State s;
  return s;
}

// Stamps the clock as it stands at the call, so a caller that moves the clock first logs the end
// of its wait, not the start.
void record(Event::Kind kind, Bytes bytes = {}, Ticks deadline = 0, std::int64_t value = 0) {
  state().events.push_back(Event{kind, state().now, std::move(bytes), deadline, value});
}

} // namespace

void load_library() {
  static bool loaded = false;
  if (!loaded) {
    zq::on_load();
    loaded = true;
  }
}

void reset(Ticks start) {
  // This drops the responder, a stall and pending failures too, so a test must script them again
  // after it.
  state() = State{};
  state().now = start;
}

Ticks clock() {
  return state().now;
}

void advance(Ticks by) {
  state().now += by;
}

void arrive(Ticks at, const Bytes &bytes) {
  auto &in = state().input;
  for (std::uint8_t b : bytes) {
    // Keeps the queue sorted by time whatever the order of calls. upper_bound places a byte behind
    // those with an equal time, so the bytes of one call stay in order: after calls for 5, 3 and 5
    // ms, the queue holds 3, then the first 5, then the second.
    const auto pos = std::upper_bound(in.begin(), in.end(), at,
                                      [](Ticks t, const Pending &p) { return t < p.at; });
    in.insert(pos, Pending{at, b});
  }
}

void on_write(std::function<void(const Bytes &, Ticks)> responder) {
  state().responder = std::move(responder);
}

void stall_writes(bool stalled) {
  state().stalled = stalled;
}

void fail_reads(int after) {
  state().reads_until_failure = after;
}

void fail_writes(int after) {
  state().writes_until_failure = after;
}

namespace {
// Counts one read or write down to its failure; true if it fails.
bool fails(int &until_failure) {
  if (until_failure < 0) {
    return false;
  }
  // The count stays at 0 once reached, so every later call fails as well. With 2, two calls pass
  // and the third is the first to fail.
  if (until_failure == 0) {
    errno = EIO;
    return true;
  }
  --until_failure;
  return false;
}
} // namespace

// The reference is to the live log: it grows as the core runs, and reset() empties it.
const std::vector<Event> &events() {
  return state().events;
}

std::vector<Bytes> writes() {
  std::vector<Bytes> out;
  for (const Event &e : state().events) {
    if (e.kind == Event::kWrite) {
      out.push_back(e.bytes);
    }
  }
  return out;
}

std::size_t unread() {
  return state().input.size();
}

} // namespace zq::fake

namespace zq::sys {

using fake::state;

void mutex_init(MutexStorage &m) noexcept {
  static_assert(sizeof(std::mutex) <= sizeof(MutexStorage::bytes));
  // Built in place in the caller's storage, so mutex_destroy must run the destructor by hand and
  // frees no memory.
  new (m.bytes) std::mutex;
}
void mutex_destroy(MutexStorage &m) noexcept {
  std::launder(reinterpret_cast<std::mutex *>(m.bytes))->~mutex();
}
void mutex_lock(MutexStorage &m) noexcept {
  std::launder(reinterpret_cast<std::mutex *>(m.bytes))->lock();
}
void mutex_unlock(MutexStorage &m) noexcept {
  std::launder(reinterpret_cast<std::mutex *>(m.bytes))->unlock();
}

Ticks ticks_per_second() noexcept {
  return fake::kTicksPerSecond;
}
Ticks now() noexcept {
  return state().now;
}

void sleep_until(Ticks deadline) noexcept {
  // Recorded before the clock moves, so the event's time is when the sleep began.
  fake::record(fake::Event::kSleep, {}, deadline);
  // A deadline already past leaves the clock alone; time must not run backwards.
  state().now = std::max(state().now, deadline);
}

void set_error(Error e) noexcept {
  switch (e) {
  case Error::kInvalidArgument:
    errno = EINVAL;
    break;
  case Error::kTooManyPorts:
    errno = EMFILE;
    break;
  case Error::kNoMemory:
    errno = ENOMEM;
    break;
  case Error::kLinkTimedOut:
    errno = ETIMEDOUT;
    break;
  case Error::kLinkRefused:
    errno = EPROTO;
    break;
  }
}

Handle serial_open(const char *path, std::int32_t baudrate, SavedLine &saved) noexcept {
  saved.valid = false; // the in-memory line has no settings to keep
  if (std::strncmp(path, fake::kMissingPrefix, std::strlen(fake::kMissingPrefix)) == 0) {
    errno = ENOENT;
    return kInvalidHandle;
  }
  fake::record(fake::Event::kOpen, {}, 0, baudrate);
  // The value carries no meaning here: the serial functions ignore the handle, or only compare it
  // with kInvalidHandle.
  return 3;
}

// Looks at the counters without using them up: after fail_reads(2) the line still answers until
// two reads have passed.
bool serial_query(Handle h) noexcept {
  // A device whose reads or writes now fail is gone.
  return h != kInvalidHandle && state().reads_until_failure != 0 &&
         state().writes_until_failure != 0;
}

bool serial_set_speed(Handle, std::int32_t baudrate) noexcept {
  fake::record(fake::Event::kSetSpeed, {}, 0, baudrate);
  return baudrate > 0;
}

void serial_discard_input(Handle) noexcept {
  fake::record(fake::Event::kDiscardInput);
  auto &in = state().input;
  // Only bytes that have already arrived are dropped. The queue is sorted, so the loop can stop at
  // the first future byte, and a reply scripted for later survives.
  while (!in.empty() && in.front().at <= state().now) {
    in.pop_front();
  }
}

bool serial_drain(Handle, Ticks deadline) noexcept {
  fake::record(fake::Event::kDrain, {}, deadline);
  // Writes take no time on this clock, so nothing is ever left to drain.
  return true;
}

bool serial_write(Handle, const std::uint8_t *data, std::uint32_t n, Ticks deadline,
                  std::uint32_t *written) noexcept {
  if (fake::fails(state().writes_until_failure)) {
    *written = 0;
    fake::record(fake::Event::kWrite, {}, deadline);
    return false;
  }
  // A stall is a timeout, not an error: the clock runs to the deadline and the call returns true
  // with 0 bytes written, whereas a failure returns false at once.
  if (state().stalled) {
    state().now = std::max(state().now, deadline);
    *written = 0;
    fake::record(fake::Event::kWrite, {}, deadline);
    return true;
  }
  fake::Bytes bytes(data, data + n);
  *written = n;
  // Logged before the responder runs, so anything the responder records comes after the write that
  // caused it.
  fake::record(fake::Event::kWrite, bytes, deadline);
  if (state().responder) {
    state().responder(bytes, state().now);
  }
  return true;
}

// Takes the bytes that have arrived; while the count is short, the clock
// moves to the next arrival if it comes by the deadline, else to the
// deadline.
bool serial_read(Handle, std::uint8_t *data, std::uint32_t n, Ticks deadline, bool,
                 std::uint32_t *got) noexcept {
  auto &s = state();
  *got = 0;
  if (fake::fails(s.reads_until_failure)) {
    fake::record(fake::Event::kRead, {}, deadline);
    return false;
  }
  // Example: 3 bytes wanted at 0 ms, with bytes due at 1 and 4 ms and a deadline of 3 ms. The
  // clock moves to 1 ms and one byte is taken; the next is due too late, so the clock moves to 3
  // ms and the read returns true with one byte.
  for (;;) {
    while (*got < n && !s.input.empty() && s.input.front().at <= s.now) {
      data[(*got)++] = s.input.front().byte;
      s.input.pop_front();
    }
    if (*got == n) {
      break;
    }
    if (!s.input.empty() && s.input.front().at <= deadline) {
      s.now = std::max(s.now, s.input.front().at);
      continue;
    }
    s.now = std::max(s.now, deadline);
    break;
  }
  // Logged after the wait, so the event's time is when the read ended.
  fake::record(fake::Event::kRead, fake::Bytes(data, data + *got), deadline);
  return true;
}

void serial_close(Handle, const SavedLine &) noexcept {
  fake::record(fake::Event::kClose);
  // Future bytes go too, but the clock, the log and the responder stay, so a test can still
  // inspect events after the close.
  state().input.clear();
}

// The in-memory platform has no network: every connection is refused.
Handle net_connect(const char *, const char *, Ticks) noexcept {
  errno = ECONNREFUSED;
  return kInvalidHandle;
}
bool net_send(Handle, const std::uint8_t *, std::uint32_t, Ticks, std::uint32_t *written) noexcept {
  *written = 0;
  return false;
}
bool net_recv(Handle, std::uint8_t *, std::uint32_t, Ticks, std::uint32_t *got) noexcept {
  *got = 0;
  return false;
}
bool net_alive(Handle) noexcept {
  return false;
}
void net_close(Handle) noexcept {}

// Nor a file system: no capture is ever asked for.
bool environment(const char *, char *, std::uint32_t) noexcept {
  return false;
}
Handle file_create(const char *) noexcept {
  return kInvalidHandle;
}
bool file_append(Handle, const std::uint8_t *, std::uint32_t) noexcept {
  return false;
}
void file_close(Handle) noexcept {}

} // namespace zq::sys
