// The simulator: virtual buses on pseudo-terminals, the devices on them and
// the control channel, all served by one poll loop on one thread.
#pragma once

#include <chrono>
#include <csignal>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"

namespace zqsim {

using Clock = std::chrono::steady_clock;

struct Options {
  int buses = 1;
  int control_port = 0;
  std::string link_pattern; // symlink per bus, "%d" = bus number (from 1)
  std::string name_pattern; // name reported for each bus, "%d" = bus number
  std::vector<int> device_ids;
  bool exit_on_stdin_eof = false;
};

// Replaces the first "%d" in pattern with n.
std::string format_pattern(const std::string &pattern, int n);

struct Bus;
struct Client;

class Simulator {
public:
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // Opens the buses and the control socket. False with a reason on failure.
  bool start(std::string &error);
  // "READY control=127.0.0.1:PORT bus1=NAME bus2=NAME ..."
  std::string ready_line() const;
  int control_port() const { return control_port_; }

  // Serves until *stop becomes non-zero (set from a signal handler; ppoll
  // runs with `poll_mask`, which should let those signals in) or stdin ends.
  void run(volatile std::sig_atomic_t *stop, const sigset_t *poll_mask);

  // One control request line, one reply line (no newline). Requests that
  // must wait (LOG with a minimum) are answered by the loop instead.
  std::string execute(const std::string &line, Client *from = nullptr);

private:
  bool add_bus(std::string &error);
  Bus *bus_arg(const std::string &token, std::string &error);
  void reset_all();
  void read_bus(Bus &bus);
  void on_frame(Bus &bus, const std::vector<uint8_t> &frame, Clock::time_point done);
  void pump_output(Bus &bus, Clock::time_point now, std::optional<Clock::time_point> &wake);
  void accept_clients();
  void read_client(Client &c);
  void process_client_lines(Client &c);
  void flush_client(Client &c);
  bool finish_wait(Client &c, Clock::time_point now, std::optional<Clock::time_point> &wake);

  Options options_;
  int listen_fd_ = -1;
  int control_port_ = 0;
  std::vector<std::unique_ptr<Bus>> buses_;
  std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace zqsim
