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

struct Client {
  int fd = -1;
  std::string in, out;
  bool closed = false;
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

  void accept_clients();
  void read_client(Client &c);
  void flush_client(Client &c);
  // Answers c's waiting LOG if it is due; else sets `wake` (if earlier) to
  // when it will be. True if it answered.
  bool finish_wait(Client &c, Clock::time_point now, std::optional<Clock::time_point> &wake);
  // Forgets the clients whose connection ended.
  void drop_closed();

  std::vector<std::unique_ptr<Client>> clients;

private:
  void process_client_lines(Client &c);

  Simulator &sim_;
  int listen_fd_ = -1;
  int port_ = 0;
};

} // namespace zqsim
