// SPDX-License-Identifier: MIT
#include "control.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "requests.h"

namespace zqsim {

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
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    error = "control port " + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

std::string Control::execute(const std::string &line, Client *from) {
  return execute_request(sim_, line, from);
}

void Control::accept_clients() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients.push_back(std::move(c));
  }
}

void Control::read_client(Client &c) {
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

void Control::process_client_lines(Client &c) {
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

void Control::flush_client(Client &c) {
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

bool Control::finish_wait(Client &c, Clock::time_point now,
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

void Control::drop_closed() {
  std::erase_if(clients, [](const std::unique_ptr<Client> &c) {
    if (c->closed)
      close(c->fd);
    return c->closed;
  });
}

} // namespace zqsim
