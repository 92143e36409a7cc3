// SPDX-License-Identifier: MIT
#include "control.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "requests.h"

namespace zqsim {

// Serves a line-based request protocol to loopback clients over sockets that do not block.
// accept_clients() admits connections, read_client() collects bytes in a client's `in`,
// process_client_lines() runs complete lines through execute() and adds the replies to `out`, and
// flush_client() sends what the socket will take. A client marked waiting has no further lines
// carried out until finish_wait() answers it, which keeps replies in request order. `closed` is
// only a mark: the descriptor and the entry go later, in drop_closed().
Control::~Control() {
  for (auto &c : clients)
    close(c->fd);
  if (listen_fd_ >= 0)
    close(listen_fd_);
}

bool Control::listen(int port, std::string &error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  // Lets a restarted simulator bind the same port while old connections on it are still in
  // TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname() reads the address back because with port 0 the kernel picks the number, which
  // port_ must then report.
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    error = "control port " + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

namespace {

// Whether the TCP connection from 127.0.0.1:`peer_port` to our `port` belongs
// to a process of our own user: the kernel's table of IPv4 sockets names the
// owner of each.
bool peer_is_own_user(int peer_port, int port) {
  std::ifstream table("/proc/net/tcp");
  char want_local[32], want_remote[32];
  // The row wanted is the client's end of the connection, where the peer's port is the local one.
  // Ports appear as four hex digits, so 4000 is 0FA0. If no row matches or the table cannot be
  // read, the answer is false.
  std::snprintf(want_local, sizeof want_local, "0100007F:%04X", peer_port);
  std::snprintf(want_remote, sizeof want_remote, "0100007F:%04X", port);
  std::string line;
  std::getline(table, line); // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (local == want_local && remote == want_remote)
      return uid == static_cast<long>(geteuid());
  }
  return false;
}

// How long the listener rests when the simulator is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

} // namespace

std::string Control::execute(const std::string &line, Client *from) {
  return execute_request(sim_, line, from);
}

void Control::accept_clients() {
  accept_paused_until_.reset();
  for (int n = 0; n < 16; ++n) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // The connection stays queued in this case, so the listener would remain readable and
      // polling it at once would only spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_paused_until_ = Clock::now() + kAcceptPause;
      return;
    }
    if (!peer_is_own_user(ntohs(peer.sin_port), port_)) {
      close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients.push_back(std::move(c));
  }
}

// `in` may pass the line limit by up to one buffer; process_client_lines() needs that excess to
// notice a line that is too long.
bool Control::wants_input(const Client &c) const {
  return !c.closed && !c.closing && c.out.size() < kMaxPendingReplies &&
         c.in.size() <= kMaxRequestLine;
}

// Lines already in `in` do not make the socket readable, so polling alone would leave them lying
// there.
bool Control::has_backlog(const Client &c) const {
  return !c.closed && !c.closing && !c.waiting && c.out.size() < kMaxPendingReplies &&
         c.in.find('\n') != std::string::npos;
}

void Control::read_client(Client &c) {
  char buf[4096];
  for (size_t got = 0; got < kReadPerTurn && wants_input(c);) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      c.closed = true;
      return;
    }
    if (n < 0)
      break;
    c.in.append(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  process_client_lines(c);
}

void Control::process_client_lines(Client &c) {
  for (int done = 0; done < kLinesPerTurn && !c.waiting && !c.closed && !c.closing &&
                     c.out.size() < kMaxPendingReplies;
       ++done) {
    const auto pos = c.in.find('\n');
    // Measures the first line or, with no newline yet, everything received. 65537 bytes without a
    // newline are refused, 65536 are not. The client is marked closing and not closed so that the
    // error line still gets out.
    if ((pos == std::string::npos ? c.in.size() : pos) > kMaxRequestLine) {
      c.out += "ERR request line longer than " + std::to_string(kMaxRequestLine) + " bytes\n";
      c.in.clear();
      c.closing = true;
      return;
    }
    if (pos == std::string::npos)
      return;
    std::string line = c.in.substr(0, pos);
    c.in.erase(0, pos + 1);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::string reply = execute(line, &c);
    // A waiting request has no reply yet; finish_wait() adds it later.
    if (!c.waiting)
      c.out += reply + "\n";
  }
}

void Control::flush_client(Client &c) {
  while (!c.out.empty() && !c.closed) {
    // MSG_NOSIGNAL turns a write to a vanished client into an error instead of a SIGPIPE, which
    // would end the process.
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR)
        c.closed = true;
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  if (c.closing && c.out.empty())
    c.closed = true;
}

bool Control::finish_wait(Client &c, Clock::time_point now,
                          std::optional<Clock::time_point> &wake) {
  if (!c.waiting)
    return false;
  // Either enough bytes or the deadline releases the request; at the deadline the reply holds
  // whatever the log has.
  if (c.wait_bus->log.size() < c.wait_min && now < c.wait_until) {
    if (!wake || c.wait_until < *wake)
      wake = c.wait_until;
    return false;
  }
  // Has to be cleared before process_client_lines() is called, which does nothing for a waiting
  // client.
  c.waiting = false;
  c.out += ok_hex(c.wait_bus->log) + "\n";
  process_client_lines(c);
  return true;
}

void Control::drop_closed() {
  std::erase_if(clients, [](const std::unique_ptr<Client> &c) {
    if (c->closed)
      close(c->fd);
    return c->closed;
  });
}

} // namespace zqsim
