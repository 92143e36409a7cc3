// SPDX-License-Identifier: MIT
#include "simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "control.h"

namespace zqsim {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

Simulator::Simulator(Options options)
    : options_(std::move(options)), control_(std::make_unique<Control>(*this)) {}

Simulator::~Simulator() {
  control_.reset(); // clients first, then the buses
  buses_.clear();
}

bool Simulator::start(std::string &error) {
  if (!control_->listen(options_.control_port, error))
    return false;
  for (int i = 0; i < std::max(options_.buses, 1); ++i)
    if (!add_bus(error))
      return false;
  // An ID given twice puts two devices on it: their replies collide.
  for (auto &b : buses_)
    for (const DeviceSpec &d : options_.devices)
      add_device(*b, d.id, d.baud, d.model);
  return true;
}

void Simulator::add_device(Bus &bus, int id, int baud, int model) {
  bus.devices.emplace_back(static_cast<uint8_t>(id),
                           model > 0 ? static_cast<uint16_t>(model) : kModelNumber);
  bus.devices.back().set_baud(baud > 0 ? baud : options_.baud);
  const auto &without = options_.without_group_read;
  bus.devices.back().group_read = std::find(without.begin(), without.end(), id) == without.end();
}

int Simulator::control_port() const {
  return control_->port();
}

bool Simulator::add_bus(std::string &error) {
  auto bus = open_bus(static_cast<int>(buses_.size()) + 1, options_.link_pattern,
                      options_.name_pattern, error);
  if (!bus)
    return false;
  bus->timing = options_.line_timing;
  bus->echo = options_.echo;
  bus->adapter_latency = std::chrono::milliseconds(options_.adapter_latency_ms);
  buses_.push_back(std::move(bus));
  return true;
}

std::string Simulator::ready_line() const {
  std::string s = "READY control=127.0.0.1:" + std::to_string(control_->port());
  for (const auto &b : buses_)
    s += " bus" + std::to_string(b->number) + "=" + b->name;
  for (const auto &b : buses_)
    s += " tap" + std::to_string(b->number) + "=" + b->tap.path();
  return s;
}

void Simulator::reset_all() {
  for (auto &b : buses_)
    b->clear_state();
}

// A complete frame from the host: the devices carry it out, and their
// replies (or the bus's script) are queued.
void Simulator::serve_frame(Bus &bus, const Bytes &frame, Clock::time_point done, HostSpeed host) {
  const auto now = Clock::now();
  std::vector<Reply> replies = respond(bus.devices, frame, host, now);

  if (bus.script) {
    const Script s = *bus.script;
    bus.script.reset();
    const auto at = std::max(done, now);
    for (auto &piece : script_pieces(s))
      bus.out.push_back({std::move(piece.bytes), at + piece.delay});
    return;
  }

  // With line timing a reply starts its device's return delay after the
  // request, and after the reply ahead of it (several answer a broadcast PING
  // or a group read, one after the other).
  for (auto &r : replies) {
    Clock::time_point at = now;
    nanoseconds gap{0};
    if (bus.timing) {
      gap = microseconds(2 * r.device->table()[kRegReturnDelay]);
      at = std::max(done, now) + gap;
    }
    for (auto &piece : r.pieces) {
      bus.out.emplace_back(std::move(piece.bytes), at + piece.delay, gap);
      gap = nanoseconds(0); // the pieces after the first follow their own delays
    }
  }
}

void Simulator::watch_stalls(bool on) {
  watchStalls_ = on;
  longestStall_ = nanoseconds(0);
}

void Simulator::run(volatile std::sig_atomic_t *stop, const sigset_t *poll_mask) {
  Control &control = *control_;
  std::vector<pollfd> fds;
  const timespec no_wait{};
  auto last_look = Clock::now();
  while (!stop || !*stop) {
    const auto now = Clock::now();
    if (watchStalls_)
      longestStall_ = std::max<nanoseconds>(longestStall_, now - last_look);
    last_look = now;
    std::optional<Clock::time_point> wake;
    for (auto &b : buses_)
      pump_output(*b, now, wake);
    // Each client gets a bounded share of every turn; what is left waits for
    // the next one, after the buses have been served again.
    for (auto &c : control.clients) {
      while (control.finish_wait(*c, now, wake)) {
      }
      if (control.has_backlog(*c))
        control.process_client_lines(*c);
      if (control.has_backlog(*c))
        wake = now;
      control.flush_client(*c);
    }
    control.drop_closed();

    // Out of descriptors, the listener rests (else it would be ready at once,
    // again and again).
    const auto paused = control.accepting_paused();
    const bool accepting = !paused || *paused <= now;
    if (!accepting && (!wake || *paused < *wake))
      wake = *paused;
    fds.clear();
    fds.push_back({accepting ? control.listen_fd() : -1, POLLIN, 0});
    fds.push_back({options_.exit_on_stdin_eof ? 0 : -1, POLLIN, 0});
    for (auto &b : buses_)
      fds.push_back({b->master, static_cast<short>(POLLIN | (b->blocked ? POLLOUT : 0)), 0});
    for (auto &c : control.clients)
      fds.push_back({c->fd,
                     static_cast<short>((control.wants_input(*c) ? POLLIN : 0) |
                                        (c->out.empty() ? 0 : POLLOUT)),
                     0});

    if (watchStalls_ && (!wake || *wake > Clock::now() + milliseconds(kStallWatchMs)))
      wake = Clock::now() + milliseconds(kStallWatchMs);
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
    // ppoll lets a pending signal in only when no descriptor is ready; with
    // one always ready (a flooding client) it would wait for ever. Let it in.
    if (ppoll(nullptr, 0, &no_wait, poll_mask) < 0 && errno == EINTR && stop && *stop)
      return;
    if (fds[1].revents) {
      char buf[256];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return;
    }
    size_t i = 2;
    const size_t nbuses = buses_.size(), nclients = control.clients.size();
    for (size_t k = 0; k < nbuses; ++k, ++i)
      if (fds[i].revents & POLLIN) {
        Bus &bus = *buses_[k];
        read_bus(bus, [&](const Bytes &frame, Clock::time_point done, HostSpeed host) {
          serve_frame(bus, frame, done, host);
        });
      }
    for (size_t k = 0; k < nclients; ++k, ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
        control.read_client(*control.clients[k]);
      if (fds[i].revents & POLLOUT)
        control.flush_client(*control.clients[k]);
    }
    // Last: accepting may grow the clients, and ADDBUS may have grown the buses.
    if (fds[0].revents & POLLIN)
      control.accept_clients();
  }
}

} // namespace zqsim
