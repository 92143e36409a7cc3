// SPDX-License-Identifier: MIT
#include "bus.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line_speed.h"
#include "open_pty.h"

namespace zqsim {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A partial frame older than this is dropped when new bytes come in.
constexpr milliseconds kStalePartialFrame{100};
// With line timing on, the loop wakes at most this often while pacing bytes.
constexpr microseconds kPacingGranularity{200};
constexpr int kFallbackBaud = 1000000;

// Replaces the first "%d" in pattern with n.
std::string format_pattern(const std::string &pattern, int n) {
  std::string s = pattern;
  const auto pos = s.find("%d");
  if (pos != std::string::npos)
    s.replace(pos, 2, std::to_string(n));
  return s;
}

void make_parent_dirs(const std::string &path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/')
      mkdir(path.substr(0, i).c_str(), 0755);
}

} // namespace

Bus::~Bus() {
  if (!link_path.empty())
    unlink(link_path.c_str());
  if (master >= 0)
    close(master);
  if (slave >= 0)
    close(slave);
}

int Bus::host_baud() const {
  const int b = host_line_speed(slave);
  return b > 0 ? b : kFallbackBaud;
}

int Bus::baud() const {
  return fixed_baud > 0 ? fixed_baud : host_baud();
}

nanoseconds Bus::byte_time() const {
  return nanoseconds(10'000'000'000LL / baud());
}

Device *Bus::find(int id) {
  for (auto &d : devices)
    if (d.id() == id)
      return &d;
  return nullptr;
}

void Bus::clear_state() {
  devices.clear();
  rx.clear();
  log.clear();
  out.clear();
  timing = false;
  fixed_baud = 0;
  echo = false;
  script.reset();
  adapter_latency = std::chrono::milliseconds(0);
  adapter_held.clear();
  to_host.clear();
  tap.clear();
}

void Bus::queue_echo(Bytes bytes, Clock::time_point at) {
  if (bytes.empty())
    return;
  auto it = std::find_if(out.begin(), out.end(), [](const Segment &s) { return !s.started; });
  it = out.insert(it, Segment(std::move(bytes), at));
  it->echo = true;
}

std::unique_ptr<Bus> open_bus(int number, const std::string &link_pattern,
                              const std::string &name_pattern, std::string &error) {
  auto bus = std::make_unique<Bus>();
  bus->number = number;
  bus->master = open_pty(bus->slave_path, bus->slave, error);
  if (bus->master < 0 || !bus->tap.open(error))
    return nullptr;
  if (!link_pattern.empty()) {
    const std::string link = format_pattern(link_pattern, number);
    make_parent_dirs(link);
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      unlink(link.c_str());
    if (symlink(bus->slave_path.c_str(), link.c_str()) != 0) {
      error = "symlink " + link + ": " + std::strerror(errno);
      return nullptr;
    }
    bus->link_path = link;
  }
  if (!name_pattern.empty())
    bus->name = format_pattern(name_pattern, number);
  else
    bus->name = bus->link_path.empty() ? bus->slave_path : bus->link_path;
  return bus;
}

void read_bus(Bus &bus, const FrameHandler &on_frame) {
  uint8_t buf[512];
  for (;;) {
    const ssize_t n = read(bus.master, buf, sizeof buf);
    if (n <= 0)
      return;
    const auto now = Clock::now();
    HostSpeed host{bus.host_baud(), bus.last_host_baud};
    if (host.before == 0)
      host.before = host.now;
    bus.last_host_baud = host.now;
    bus.log.insert(bus.log.end(), buf, buf + n);
    if (!bus.rx.pending().empty() && now - bus.last_rx > kStalePartialFrame)
      bus.rx.clear();
    bus.last_rx = now;
    const nanoseconds bt = bus.timing ? bus.byte_time() : nanoseconds(0);
    // The echo goes out ahead of the replies to what it carries, byte by byte
    // as the bytes cross the line.
    if (bus.echo)
      bus.queue_echo(Bytes(buf, buf + n), bus.timing ? std::max(bus.rx_wire_end, now) : now);
    bus.tap.put(buf, static_cast<size_t>(n), bus.timing ? std::max(bus.rx_wire_end, now) + bt : now,
                bt);
    for (ssize_t i = 0; i < n; ++i) {
      // With line timing, a byte is in once its ten bits have crossed the line.
      bus.rx_wire_end = std::max(bus.rx_wire_end, now) + bt;
      if (auto frame = bus.rx.push(buf[i]))
        on_frame(*frame, bus.timing ? bus.rx_wire_end : now, host);
    }
  }
}

namespace {

void wake_at(std::optional<Clock::time_point> &wake, Clock::time_point t) {
  if (!wake || t < *wake)
    wake = t;
}

// Bytes leaving the line towards the host, the last of them at `last`: to the
// pty at once, or into the bridge.
ssize_t put(Bus &bus, const uint8_t *bytes, size_t n, Clock::time_point last) {
  if (bus.adapter_latency.count() == 0)
    return write(bus.master, bytes, n);
  bus.adapter_held.insert(bus.adapter_held.end(), bytes, bytes + n);
  bus.adapter_last_in = last;
  return static_cast<ssize_t>(n);
}

// The bridge passes on full buffers at once, the rest once its latency has
// run out since the last byte came in.
void pump_adapter(Bus &bus, Clock::time_point now, std::optional<Clock::time_point> &wake) {
  size_t release = bus.adapter_held.size() / kAdapterBuffer * kAdapterBuffer;
  if (!bus.adapter_held.empty() && release < bus.adapter_held.size()) {
    if (now >= bus.adapter_last_in + bus.adapter_latency)
      release = bus.adapter_held.size();
    else
      wake_at(wake, bus.adapter_last_in + bus.adapter_latency);
  }
  bus.to_host.insert(bus.to_host.end(), bus.adapter_held.begin(),
                     bus.adapter_held.begin() + static_cast<long>(release));
  bus.adapter_held.erase(bus.adapter_held.begin(),
                         bus.adapter_held.begin() + static_cast<long>(release));
  while (!bus.to_host.empty()) {
    const ssize_t n = write(bus.master, bus.to_host.data(), bus.to_host.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      bus.blocked = true;
      return;
    }
    if (n <= 0) { // nothing sensible to do with it
      bus.to_host.clear();
      return;
    }
    bus.to_host.erase(bus.to_host.begin(), bus.to_host.begin() + n);
  }
}

// The queued segments as their time comes.
void pump_line(Bus &bus, Clock::time_point now, std::optional<Clock::time_point> &wake) {
  const nanoseconds bt = bus.timing ? bus.byte_time() : nanoseconds(0);
  while (!bus.out.empty()) {
    Segment &s = bus.out.front();
    if (!s.started) {
      auto start = s.not_before;
      if (bus.timing)
        start = std::max(start, bus.tx_end + s.gap);
      if (now < start) {
        wake_at(wake, start);
        return;
      }
      s.started = true;
      s.start = start;
    }
    size_t due = s.bytes.size();
    if (bus.timing)
      due = std::min<size_t>(due, static_cast<size_t>((now - s.start) / bt));
    if (due > s.sent) {
      const auto last = bus.timing ? s.start + bt * static_cast<long>(due) : now;
      const ssize_t n = put(bus, s.bytes.data() + s.sent, due - s.sent, last);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        bus.blocked = true;
        return;
      }
      if (n < 0) { // nothing sensible to do with it
        bus.out.pop_front();
        continue;
      }
      if (!s.echo)
        bus.tap.put(s.bytes.data() + s.sent, static_cast<size_t>(n), now);
      s.sent += static_cast<size_t>(n);
      if (s.sent < due) {
        bus.blocked = true;
        return;
      }
    }
    if (s.sent == s.bytes.size()) {
      bus.tx_end = bus.timing ? s.start + bt * static_cast<long>(s.bytes.size()) : now;
      bus.out.pop_front();
      continue;
    }
    wake_at(wake, std::max(s.start + bt * static_cast<long>(s.sent + 1), now + kPacingGranularity));
    return;
  }
}

} // namespace

void pump_output(Bus &bus, Clock::time_point now, std::optional<Clock::time_point> &wake) {
  bus.blocked = false;
  // The bridge's buffer first: bytes that got there before stay ahead.
  if (!bus.to_host.empty())
    pump_adapter(bus, now, wake);
  if (!bus.blocked) {
    pump_line(bus, now, wake);
    if (!bus.adapter_held.empty() || !bus.to_host.empty())
      pump_adapter(bus, now, wake);
  }
  bus.tap.pump(now, wake);
}

} // namespace zqsim
