// SPDX-License-Identifier: MIT
// The control channel: a TCP listener on 127.0.0.1, its clients (one request
// line in, one reply line out, in order), and the table of requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"

namespace zqsim {

class Simulator;

// Limits that keep one client from holding up the buses or growing the
// simulator without bound.
constexpr size_t kMaxRequestLine = 64 * 1024;  // longer: refused, connection dropped
constexpr size_t kReadPerTurn = 64 * 1024;     // bytes read from a client per loop turn
constexpr int kLinesPerTurn = 32;              // requests carried out per client per turn
constexpr size_t kMaxPendingReplies = 1 << 20; // unread replies: the client is not read further

struct Client {
  int fd = -1;
  std::string in, out;
  bool closed = false;
  bool closing = false; // closed once `out` has gone
  // A LOG request waiting for bytes; later requests wait behind it.
  bool waiting = false;
  Bus *wait_bus = nullptr;
  size_t wait_min = 0;
  Clock::time_point wait_until;
};

class Control {
public:
  explicit Control(Simulator &sim) : sim_(sim) {}
  ~Control();
  Control(const Control &) = delete;
  Control &operator=(const Control &) = delete;

  // Listens on 127.0.0.1:port (0: any free port). False with a reason.
  bool listen(int port, std::string &error);
  int port() const { return port_; }
  int listen_fd() const { return listen_fd_; }

  // One request line, one reply line (no newline). A request that must wait
  // (LOG with a minimum) marks `from` waiting and returns nothing; the loop
  // answers it through finish_wait().
  std::string execute(const std::string &line, Client *from = nullptr);

  // Accepts waiting connections from processes of the simulator's own user
  // (others are closed at once). Stops on a lack of descriptors: then
  // accepting_paused() tells until when the listener should not be polled.
  void accept_clients();
  std::optional<Clock::time_point> accepting_paused() const { return accept_paused_until_; }
  void read_client(Client &c);
  // Carries out up to kLinesPerTurn of c's complete request lines.
  void process_client_lines(Client &c);
  // Whether c has complete requests left that it may carry out now.
  bool has_backlog(const Client &c) const;
  // Whether c's connection should be read now.
  bool wants_input(const Client &c) const;
  void flush_client(Client &c);
  // Answers c's waiting LOG if it is due; else sets `wake` (if earlier) to
  // when it will be. True if it answered.
  bool finish_wait(Client &c, Clock::time_point now, std::optional<Clock::time_point> &wake);
  // Forgets the clients whose connection ended.
  void drop_closed();

  std::vector<std::unique_ptr<Client>> clients;

private:
  Simulator &sim_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::optional<Clock::time_point> accept_paused_until_;
};

} // namespace zqsim
