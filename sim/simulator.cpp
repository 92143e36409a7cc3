#include "simulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace zqsim {

int host_line_speed(int tty_fd); // line_speed.cpp

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A partial frame older than this is dropped when new bytes come in.
constexpr milliseconds kStalePartialFrame{100};
// With line timing on, the loop wakes at most this often while pacing bytes.
constexpr microseconds kPacingGranularity{200};
constexpr int kFallbackBaud = 1000000;

struct Segment {
  Segment(std::vector<uint8_t> b, Clock::time_point at) : bytes(std::move(b)), not_before(at) {}
  std::vector<uint8_t> bytes;
  Clock::time_point not_before;
  size_t sent = 0;
  bool started = false;
  Clock::time_point start;
};

struct Script {
  std::vector<uint8_t> bytes;
  int delay_ms = 0;
  int split_at = 0;
  int split_delay_ms = 0;
};

bool parse_int(const std::string &s, long &out) {
  if (s.empty())
    return false;
  char *end = nullptr;
  errno = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    out = std::strtol(s.c_str() + 2, &end, 16);
  else
    out = std::strtol(s.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

bool parse_hex(const std::string &s, std::vector<uint8_t> &out) {
  out.clear();
  if (s == "-")
    return true;
  if (s.size() % 2 != 0)
    return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::string to_hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string ok_hex(const std::vector<uint8_t> &v) {
  return v.empty() ? "OK" : "OK " + to_hex(v.data(), v.size());
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void make_parent_dirs(const std::string &path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/')
      mkdir(path.substr(0, i).c_str(), 0755);
}

} // namespace

struct Bus {
  int number = 0;
  int master = -1;
  int slave = -1; // held open for the bus's whole life, never read
  std::string slave_path, link_path, name;
  std::vector<Device> devices;
  std::vector<uint8_t> rx;
  Clock::time_point last_rx{};
  Clock::time_point rx_wire_end{};
  std::vector<uint8_t> log;
  std::deque<Segment> out;
  Clock::time_point tx_end{};
  bool timing = false;
  int fixed_baud = 0;
  bool blocked = false; // the pty buffer was full on the last write
  std::optional<Script> script;

  int baud() const {
    if (fixed_baud > 0)
      return fixed_baud;
    const int b = host_line_speed(slave);
    return b > 0 ? b : kFallbackBaud;
  }
  nanoseconds byte_time() const { return nanoseconds(10'000'000'000LL / baud()); }
  Device *find(int id) {
    for (auto &d : devices)
      if (d.id() == id)
        return &d;
    return nullptr;
  }
  void clear_state() {
    devices.clear();
    rx.clear();
    log.clear();
    out.clear();
    timing = false;
    fixed_baud = 0;
    script.reset();
  }
};

struct Client {
  int fd = -1;
  std::string in, out;
  bool closed = false;
  bool waiting = false;
  Bus *wait_bus = nullptr;
  size_t wait_min = 0;
  Clock::time_point wait_until;
};

std::string format_pattern(const std::string &pattern, int n) {
  std::string s = pattern;
  const auto pos = s.find("%d");
  if (pos != std::string::npos)
    s.replace(pos, 2, std::to_string(n));
  return s;
}

Simulator::Simulator(Options options) : options_(std::move(options)) {}

Simulator::~Simulator() {
  for (auto &c : clients_)
    close(c->fd);
  for (auto &b : buses_) {
    if (!b->link_path.empty())
      unlink(b->link_path.c_str());
    close(b->master);
    close(b->slave);
  }
  if (listen_fd_ >= 0)
    close(listen_fd_);
}

bool Simulator::start(std::string &error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.control_port));
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    error = "control port " + std::to_string(options_.control_port) + ": " + std::strerror(errno);
    return false;
  }
  control_port_ = ntohs(addr.sin_port);
  for (int i = 0; i < std::max(options_.buses, 1); ++i)
    if (!add_bus(error))
      return false;
  for (auto &b : buses_)
    for (int id : options_.device_ids)
      if (!b->find(id))
        b->devices.emplace_back(static_cast<uint8_t>(id));
  return true;
}

bool Simulator::add_bus(std::string &error) {
  auto bus = std::make_unique<Bus>();
  bus->number = static_cast<int>(buses_.size()) + 1;
  bus->master = posix_openpt(O_RDWR | O_NOCTTY);
  char path[256];
  if (bus->master < 0 || grantpt(bus->master) != 0 || unlockpt(bus->master) != 0 ||
      ptsname_r(bus->master, path, sizeof path) != 0) {
    error = std::string("pty: ") + std::strerror(errno);
    if (bus->master >= 0)
      close(bus->master);
    return false;
  }
  set_nonblocking(bus->master);
  bus->slave_path = path;
  bus->slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (bus->slave < 0 || tcgetattr(bus->slave, &tio) != 0) {
    error = "open " + bus->slave_path + ": " + std::strerror(errno);
    close(bus->master);
    if (bus->slave >= 0)
      close(bus->slave);
    return false;
  }
  cfmakeraw(&tio);
  cfsetspeed(&tio, B1000000);
  tcsetattr(bus->slave, TCSANOW, &tio);
  if (!options_.link_pattern.empty()) {
    bus->link_path = format_pattern(options_.link_pattern, bus->number);
    make_parent_dirs(bus->link_path);
    struct stat st {};
    if (lstat(bus->link_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      unlink(bus->link_path.c_str());
    if (symlink(bus->slave_path.c_str(), bus->link_path.c_str()) != 0) {
      error = "symlink " + bus->link_path + ": " + std::strerror(errno);
      close(bus->master);
      close(bus->slave);
      return false;
    }
  }
  if (!options_.name_pattern.empty())
    bus->name = format_pattern(options_.name_pattern, bus->number);
  else
    bus->name = bus->link_path.empty() ? bus->slave_path : bus->link_path;
  buses_.push_back(std::move(bus));
  return true;
}

std::string Simulator::ready_line() const {
  std::string s = "READY control=127.0.0.1:" + std::to_string(control_port_);
  for (const auto &b : buses_)
    s += " bus" + std::to_string(b->number) + "=" + b->name;
  return s;
}

void Simulator::reset_all() {
  for (auto &b : buses_)
    b->clear_state();
}

// ---------------------------------------------------------------- the wire

void Simulator::read_bus(Bus &bus) {
  uint8_t buf[512];
  for (;;) {
    const ssize_t n = read(bus.master, buf, sizeof buf);
    if (n <= 0)
      return;
    const auto now = Clock::now();
    bus.log.insert(bus.log.end(), buf, buf + n);
    if (!bus.rx.empty() && now - bus.last_rx > kStalePartialFrame)
      bus.rx.clear();
    bus.last_rx = now;
    const nanoseconds bt = bus.timing ? bus.byte_time() : nanoseconds(0);
    for (ssize_t i = 0; i < n; ++i) {
      // With line timing, a byte is in once its ten bits have crossed the line.
      bus.rx_wire_end = std::max(bus.rx_wire_end, now) + bt;
      bus.rx.push_back(buf[i]);
      auto &rx = bus.rx;
      for (;;) {
        if (!rx.empty() && rx[0] != 0xFF) {
          rx.erase(rx.begin());
          continue;
        }
        if (rx.size() >= 2 && rx[1] != 0xFF) {
          rx.erase(rx.begin());
          continue;
        }
        if (rx.size() >= 3 && rx[2] == 0xFF) { // a longer preamble: slide along
          rx.erase(rx.begin());
          continue;
        }
        if (rx.size() >= 4 && (rx[3] < 2 || rx[3] > kMaxInstructionParams + 2)) {
          rx.erase(rx.begin());
          continue;
        }
        if (rx.size() < 4 || rx.size() < 4u + rx[3])
          break;
        std::vector<uint8_t> frame(rx.begin(), rx.begin() + 4 + rx[3]);
        rx.erase(rx.begin(), rx.begin() + 4 + rx[3]);
        on_frame(bus, frame, bus.timing ? bus.rx_wire_end : now);
      }
    }
  }
}

namespace {

struct Reply {
  Device *device;
  uint8_t id;
  uint8_t error;
  std::vector<uint8_t> params;
};

uint8_t execute_unicast(Device &d, uint8_t code, const std::vector<uint8_t> &p,
                        std::vector<uint8_t> &out) {
  switch (code) {
  case kPing:
    return p.empty() ? 0 : kErrInstruction;
  case kRead:
    return p.size() == 2 ? d.read(p[0], p[1], out) : kErrInstruction;
  case kWrite:
    return p.size() >= 2 ? d.write(p[0], p.data() + 1, p.size() - 1) : kErrInstruction;
  case kReset:
    if (!p.empty())
      return kErrInstruction;
    d.reset_table();
    return 0;
  default:
    return kErrInstruction;
  }
}

void execute_broadcast(std::vector<Device> &devices, uint8_t code, const std::vector<uint8_t> &p,
                       std::vector<Reply> &replies) {
  switch (code) {
  case kPing:
    if (p.empty())
      for (auto &d : devices)
        replies.push_back({&d, d.id(), 0, {}});
    break;
  case kWrite:
    if (p.size() >= 2)
      for (auto &d : devices)
        d.write(p[0], p.data() + 1, p.size() - 1);
    break;
  case kReset:
    if (p.empty())
      for (auto &d : devices)
        d.reset_table();
    break;
  case kSyncWrite: {
    if (p.size() < 2 || p[1] == 0 || (p.size() - 2) % (p[1] + 1u) != 0)
      break;
    const size_t block = p[1] + 1u;
    for (size_t at = 2; at < p.size(); at += block) {
      std::vector<Device *> targets; // an ID written in this block must not match twice
      for (auto &d : devices)
        if (d.id() == p[at])
          targets.push_back(&d);
      for (auto *d : targets)
        d->write(p[0], p.data() + at + 1, p[1]);
    }
    break;
  }
  default:
    break;
  }
}

} // namespace

void Simulator::on_frame(Bus &bus, const std::vector<uint8_t> &frame, Clock::time_point done) {
  const uint8_t id = frame[2];
  const uint8_t code = frame[4];
  const std::vector<uint8_t> params(frame.begin() + 5, frame.end() - 1);
  const bool good = checksum(frame.data() + 2, frame.size() - 3) == frame.back();

  std::stable_sort(bus.devices.begin(), bus.devices.end(),
                   [](const Device &a, const Device &b) { return a.id() < b.id(); });
  std::vector<Reply> replies;
  if (id == kBroadcastId) {
    if (good)
      execute_broadcast(bus.devices, code, params, replies);
  } else {
    std::vector<Device *> targets;
    for (auto &d : bus.devices)
      if (d.id() == id)
        targets.push_back(&d);
    for (auto *d : targets) {
      Reply r{d, id, kErrChecksum, {}};
      if (good)
        r.error = execute_unicast(*d, code, params, r.params);
      replies.push_back(std::move(r));
    }
  }

  const auto now = Clock::now();
  if (bus.script) {
    const Script s = *bus.script;
    bus.script.reset();
    const auto at = std::max(done, now) + milliseconds(s.delay_ms);
    const size_t split =
        s.split_at > 0 ? std::min(static_cast<size_t>(s.split_at), s.bytes.size()) : s.bytes.size();
    bus.out.push_back({{s.bytes.begin(), s.bytes.begin() + split}, at});
    if (split < s.bytes.size())
      bus.out.push_back(
          {{s.bytes.begin() + split, s.bytes.end()}, at + milliseconds(s.split_delay_ms)});
    return;
  }

  for (auto &r : replies) {
    Device &d = *r.device;
    Clock::time_point at = now;
    if (bus.timing)
      at = std::max(done, now) + microseconds(2 * d.table()[kRegReturnDelay]);
    const uint8_t err = r.error | d.forced_error;
    const Fault &f = d.fault;
    std::vector<uint8_t> pkt;
    switch (f.kind) {
    case FaultKind::None:
      bus.out.push_back({make_packet(r.id, err, r.params), at});
      break;
    case FaultKind::Silent:
      break;
    case FaultKind::Delay:
      bus.out.push_back({make_packet(r.id, err, r.params), at + milliseconds(f.arg)});
      break;
    case FaultKind::BadChecksum:
      pkt = make_packet(r.id, err, r.params);
      pkt.back() = static_cast<uint8_t>(pkt.back() + 1);
      bus.out.push_back({pkt, at});
      break;
    case FaultKind::WrongId:
      bus.out.push_back({make_packet(static_cast<uint8_t>(f.arg), err, r.params), at});
      break;
    case FaultKind::WrongLength: {
      auto p = r.params;
      const long n = std::clamp<long>(static_cast<long>(p.size()) + f.arg, 0, 253);
      for (size_t i = p.size(); i < static_cast<size_t>(n); ++i)
        p.push_back(static_cast<uint8_t>(i));
      p.resize(static_cast<size_t>(n));
      bus.out.push_back({make_packet(r.id, err, p), at});
      break;
    }
    case FaultKind::SlowBody:
      pkt = make_packet(r.id, err, r.params);
      bus.out.push_back({{pkt.begin(), pkt.begin() + 5}, at});
      bus.out.push_back({{pkt.begin() + 5, pkt.end()}, at + milliseconds(f.arg)});
      break;
    case FaultKind::Garbage:
      bus.out.push_back({f.bytes, at});
      break;
    case FaultKind::ZeroLength: {
      const uint8_t body[] = {r.id, 0, err};
      bus.out.push_back({{0xFF, 0xFF, r.id, 0, err, checksum(body, 3)}, at});
      break;
    }
    }
  }
}

void Simulator::pump_output(Bus &bus, Clock::time_point now,
                            std::optional<Clock::time_point> &wake) {
  auto wake_at = [&](Clock::time_point t) {
    if (!wake || t < *wake)
      wake = t;
  };
  bus.blocked = false;
  const nanoseconds bt = bus.timing ? bus.byte_time() : nanoseconds(0);
  while (!bus.out.empty()) {
    Segment &s = bus.out.front();
    if (!s.started) {
      auto start = s.not_before;
      if (bus.timing)
        start = std::max(start, bus.tx_end);
      if (now < start) {
        wake_at(start);
        return;
      }
      s.started = true;
      s.start = start;
    }
    size_t due = s.bytes.size();
    if (bus.timing)
      due = std::min<size_t>(due, static_cast<size_t>((now - s.start) / bt));
    if (due > s.sent) {
      const ssize_t n = write(bus.master, s.bytes.data() + s.sent, due - s.sent);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        bus.blocked = true;
        return;
      }
      if (n < 0) { // nothing sensible to do with it
        bus.out.pop_front();
        continue;
      }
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
    wake_at(std::max(s.start + bt * static_cast<long>(s.sent + 1), now + kPacingGranularity));
    return;
  }
}

// ---------------------------------------------------------------- control

Bus *Simulator::bus_arg(const std::string &token, std::string &error) {
  long n = 0;
  if (!parse_int(token, n) || n < 1 || n > static_cast<long>(buses_.size())) {
    error = "ERR no bus " + token;
    return nullptr;
  }
  return buses_[static_cast<size_t>(n - 1)].get();
}

std::string Simulator::execute(const std::string &line, Client *from) {
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string w; in >> w;)
    t.push_back(w);
  if (t.empty())
    return "ERR empty request";
  std::string cmd = t[0];
  for (auto &c : cmd)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t argc = t.size() - 1;
  std::string err;
  auto need = [&](size_t lo, size_t hi) { return argc >= lo && argc <= hi; };
  auto num = [&](size_t i, long lo, long hi, long &out) {
    if (!parse_int(t[i], out) || out < lo || out > hi) {
      err = "ERR bad number " + t[i];
      return false;
    }
    return true;
  };
  const std::string usage = "ERR usage: ";

  if (cmd == "PING")
    return "OK zqsim";
  if (cmd == "RESET") {
    reset_all();
    return "OK";
  }
  if (cmd == "BUSES") {
    std::string s = "OK " + std::to_string(buses_.size());
    for (auto &b : buses_)
      s += " " + b->name;
    return s;
  }
  if (cmd == "ADDBUS") {
    if (!add_bus(err))
      return "ERR " + err;
    return "OK " + std::to_string(buses_.back()->number) + " " + buses_.back()->name;
  }
  if (argc < 1)
    return "ERR unknown request or missing bus: " + line;
  Bus *bus = bus_arg(t[1], err);
  if (!bus)
    return err;

  if (cmd == "NAME")
    return "OK " + bus->name;
  if (cmd == "PATH")
    return "OK " + bus->slave_path;
  if (cmd == "SPEED")
    return "OK " + std::to_string(bus->baud());
  if (cmd == "DEVICES") {
    std::string s = "OK";
    std::vector<int> ids;
    for (auto &d : bus->devices)
      ids.push_back(d.id());
    std::sort(ids.begin(), ids.end());
    for (int id : ids)
      s += " " + std::to_string(id);
    return s;
  }
  if (cmd == "ADD") {
    if (argc < 2)
      return usage + "ADD bus id...";
    for (size_t i = 2; i <= argc; ++i) {
      long id = 0;
      if (!num(i, 0, kMaxDeviceId, id))
        return err;
      if (bus->find(static_cast<int>(id)))
        return "ERR device " + t[i] + " exists";
      bus->devices.emplace_back(static_cast<uint8_t>(id));
    }
    return "OK";
  }
  if (cmd == "CLEAR") {
    bus->log.clear();
    return "OK";
  }
  if (cmd == "LOG") {
    long min = 0, wait = 0;
    if (!need(1, 3) || (argc >= 2 && !num(2, 0, 1 << 30, min)) ||
        (argc >= 3 && !num(3, 0, 600000, wait)))
      return err.empty() ? usage + "LOG bus [min_bytes [wait_ms]]" : err;
    if (from && bus->log.size() < static_cast<size_t>(min) && wait > 0) {
      from->waiting = true;
      from->wait_bus = bus;
      from->wait_min = static_cast<size_t>(min);
      from->wait_until = Clock::now() + milliseconds(wait);
      return {};
    }
    return ok_hex(bus->log);
  }
  if (cmd == "SEND") {
    std::vector<uint8_t> bytes;
    if (!need(2, 2) || !parse_hex(t[2], bytes))
      return usage + "SEND bus hex";
    bus->out.push_back({bytes, Clock::now()});
    return "OK";
  }
  if (cmd == "SCRIPT") {
    Script s;
    long v[3] = {0, 0, 0};
    if (!need(2, 5) || !parse_hex(t[2], s.bytes))
      return usage + "SCRIPT bus hex [delay_ms [split_at [split_delay_ms]]]";
    for (size_t i = 3; i <= argc; ++i)
      if (!num(i, 0, 600000, v[i - 3]))
        return err;
    s.delay_ms = static_cast<int>(v[0]);
    s.split_at = static_cast<int>(v[1]);
    s.split_delay_ms = static_cast<int>(v[2]);
    bus->script = s;
    return "OK";
  }
  if (cmd == "TIMING") {
    long baud = 0;
    if (!need(2, 3) || (t[2] != "on" && t[2] != "off"))
      return usage + "TIMING bus on|off [baud]";
    if (argc == 3 && !num(3, 0, 100000000, baud))
      return err;
    bus->timing = t[2] == "on";
    bus->fixed_baud = static_cast<int>(baud);
    return "OK";
  }

  // The rest address one device.
  if (argc < 2)
    return "ERR unknown request or missing device: " + line;
  long id = 0;
  if (!num(2, 0, 255, id))
    return err;
  Device *dev = bus->find(static_cast<int>(id));
  if (!dev)
    return "ERR no device " + t[2] + " on bus " + t[1];

  if (cmd == "REMOVE") {
    bus->devices.erase(bus->devices.begin() + (dev - bus->devices.data()));
    return "OK";
  }
  if (cmd == "FAULT") {
    if (!need(3, 5))
      return usage + "FAULT bus id kind [arg [hex]]";
    const auto kind = parse_fault_kind(t[3]);
    if (!kind)
      return "ERR unknown fault " + t[3];
    Fault f;
    f.kind = *kind;
    long arg = 0;
    if (argc >= 4 && !num(4, -100000, 100000, arg))
      return err;
    f.arg = static_cast<int>(arg);
    if (argc >= 5 && !parse_hex(t[5], f.bytes))
      return "ERR bad hex " + t[5];
    dev->fault = f;
    return "OK";
  }
  if (cmd == "ERROR") {
    long e = 0;
    if (!need(3, 3) || !num(3, 0, 255, e))
      return err.empty() ? usage + "ERROR bus id byte" : err;
    dev->forced_error = static_cast<uint8_t>(e);
    return "OK";
  }
  if (cmd == "GET") {
    long addr = 0, count = 0;
    if (!need(4, 4))
      return usage + "GET bus id address count";
    if (!num(3, 0, 255, addr) || !num(4, 0, 256 - addr, count))
      return err;
    const auto &tab = dev->table();
    return ok_hex({tab.begin() + addr, tab.begin() + addr + count});
  }
  if (cmd == "SET") {
    long addr = 0;
    std::vector<uint8_t> bytes;
    if (!need(4, 4) || !parse_hex(t[4], bytes))
      return usage + "SET bus id address hex";
    if (!num(3, 0, 255, addr))
      return err;
    if (addr + bytes.size() > 256)
      return "ERR past the end of the table";
    if (addr <= kRegId && addr + bytes.size() > kRegId && bytes[kRegId - addr] > kMaxDeviceId)
      return "ERR bad ID";
    dev->poke(static_cast<int>(addr), bytes);
    return "OK";
  }
  return "ERR unknown request: " + t[0];
}

void Simulator::accept_clients() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients_.push_back(std::move(c));
  }
}

void Simulator::read_client(Client &c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      c.closed = true;
      return;
    }
    if (n < 0)
      break;
    c.in.append(buf, static_cast<size_t>(n));
  }
  process_client_lines(c);
}

void Simulator::process_client_lines(Client &c) {
  while (!c.waiting && !c.closed) {
    const auto pos = c.in.find('\n');
    if (pos == std::string::npos)
      return;
    std::string line = c.in.substr(0, pos);
    c.in.erase(0, pos + 1);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::string reply = execute(line, &c);
    if (!c.waiting)
      c.out += reply + "\n";
  }
}

void Simulator::flush_client(Client &c) {
  while (!c.out.empty() && !c.closed) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR)
        c.closed = true;
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
}

bool Simulator::finish_wait(Client &c, Clock::time_point now,
                            std::optional<Clock::time_point> &wake) {
  if (!c.waiting)
    return false;
  if (c.wait_bus->log.size() < c.wait_min && now < c.wait_until) {
    if (!wake || c.wait_until < *wake)
      wake = c.wait_until;
    return false;
  }
  c.waiting = false;
  c.out += ok_hex(c.wait_bus->log) + "\n";
  process_client_lines(c);
  return true;
}

void Simulator::run(volatile std::sig_atomic_t *stop, const sigset_t *poll_mask) {
  std::vector<pollfd> fds;
  while (!stop || !*stop) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    for (auto &b : buses_)
      pump_output(*b, now, wake);
    for (auto &c : clients_) {
      while (finish_wait(*c, now, wake)) {
      }
      flush_client(*c);
    }
    std::erase_if(clients_, [](const std::unique_ptr<Client> &c) {
      if (c->closed)
        close(c->fd);
      return c->closed;
    });

    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({options_.exit_on_stdin_eof ? 0 : -1, POLLIN, 0});
    for (auto &b : buses_)
      fds.push_back({b->master, static_cast<short>(POLLIN | (b->blocked ? POLLOUT : 0)), 0});
    for (auto &c : clients_)
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});

    timespec ts{};
    timespec *tsp = nullptr;
    if (wake) {
      const auto left = std::max<nanoseconds>(*wake - Clock::now(), nanoseconds(0));
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      tsp = &ts;
    }
    const int rc = ppoll(fds.data(), fds.size(), tsp, poll_mask);
    if (rc < 0) {
      if (errno == EINTR)
        continue;
      std::perror("zqsim: ppoll");
      return;
    }
    if (rc == 0)
      continue;
    if (fds[1].revents) {
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return;
    }
    size_t i = 2;
    const size_t nbuses = buses_.size(), nclients = clients_.size();
    for (size_t k = 0; k < nbuses; ++k, ++i)
      if (fds[i].revents & POLLIN)
        read_bus(*buses_[k]);
    for (size_t k = 0; k < nclients; ++k, ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
        read_client(*clients_[k]);
      if (fds[i].revents & POLLOUT)
        flush_client(*clients_[k]);
    }
    // Last: accepting may grow clients_, and ADDBUS may have grown buses_.
    if (fds[0].revents & POLLIN)
      accept_clients();
  }
}

} // namespace zqsim
