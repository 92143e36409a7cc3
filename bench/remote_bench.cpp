// SPDX-License-Identifier: MIT
// zqbench_remote: the 12-device sync-read cycle of zqbench's GroupCycle
// (1 Mbit/s line timing, a 1 ms adapter latency) on one simulated bus,
// reached in the same run through its own pty and through ser2net on a
// loopback port as rfc2217://. Prints the median cycle of each, the model's
// prediction (zq::predict_cycle_ms) and, for the network line, the same
// plus the link's round trip, measured as the median of com-port speed
// exchanges with the server. A program to run by hand:
//
//   zqbench_remote [cycles]      (default 400 per line, in alternating blocks)
//
// Needs ser2net (scripts/install-deps.sh) and zqsim (found as the test
// suite finds it: ZQSIM_EXECUTABLE, or next to this build). Nothing leaves
// the loopback range.
#include "sim_client.h"
#include "zqlib.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBus = 1;
constexpr int kBaud = 1000000;
constexpr int kDevices = 12;
constexpr std::uint8_t kLength = 6;
constexpr int kLatencyMs = 1;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  const bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

// The link's round trip: the median of `n` speed exchanges with the server
// (the request out, its answer back through the server's telnet layer).
double round_trip_ms(int port, int n) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::uint8_t speed[] = {0xFF, 250, 44, 1, 0x00, 0x0F, 0x42, 0x40, 0xFF, 240};
  std::uint8_t buf[512];
  // The server's own opening negotiation first.
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 200) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
  }
  std::vector<double> trips;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    send(fd, speed, sizeof speed, MSG_NOSIGNAL);
    // Until the answer's end (IAC SE).
    bool done = false;
    while (!done && poll(&p, 1, 1000) > 0) {
      const ssize_t k = recv(fd, buf, sizeof buf, 0);
      if (k <= 0) {
        break;
      }
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      done = k >= 2 && buf[k - 2] == 0xFF && buf[k - 1] == 240;
    }
    if (done) {
      trips.push_back(ms(Clock::now() - t0));
    }
  }
  close(fd);
  return median(trips);
}

// Runs `cycles` sync-read cycles; their durations.
std::vector<double> cycles(zq::Port &port, int n) {
  zq::GroupRead group(zq::GroupMode::sync);
  for (int id = 1; id <= kDevices; ++id) {
    group.add(static_cast<std::uint8_t>(id), 0x24, kLength);
  }
  std::vector<double> out;
  group.run(port); // the first cycle learns the line
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    const bool ok = group.run(port);
    out.push_back(ok ? ms(Clock::now() - t0) : 1e9);
  }
  return out;
}

} // namespace

int main(int argc, char **argv) {
  const int total = argc > 1 ? std::max(50, std::atoi(argv[1])) : 400;
  zqsim::SimClient sim([](const std::string &request, const std::string &reply) {
    std::fprintf(stderr, "zqsim: '%s' -> '%s'\n", request.c_str(), reply.c_str());
  });
  if (!sim.failure().empty()) {
    std::fprintf(stderr, "no simulator: %s\n", sim.failure().c_str());
    return 1;
  }
  sim.reset();
  for (int id = 1; id <= kDevices; ++id) {
    sim.add_device(kBus, id);
    sim.set_registers(kBus, id, 0x05, {0});
  }
  sim.set_timing(kBus, true, kBaud);
  sim.set_adapter_latency(kBus, kLatencyMs);
  const std::string device = sim.port_name(kBus);

  const int port = free_port();
  const std::string config = "/tmp/zqbench-ser2net-" + std::to_string(getpid()) + ".yaml";
  std::ofstream(config) << "connection: &bus\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << port
                        << "\n  connector: serialdev," << device << "," << kBaud
                        << "n81,local\n  options:\n    chardelay: false\n";
  std::string program = "/usr/sbin/ser2net";
  std::vector<std::string> args = {program, "-n", "-c", config};
  std::vector<char *> argv2;
  for (std::string &a : args) {
    argv2.push_back(a.data());
  }
  argv2.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv2.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!listening(port) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<double> local;
  std::vector<double> remote;
  const int block = 50;
  const std::string name = "rfc2217://127.0.0.1:" + std::to_string(port);
  for (int done = 0; done < total; done += block) {
    {
      zq::Port p(device.c_str(), kBaud);
      auto c = cycles(p, block);
      local.insert(local.end(), c.begin(), c.end());
    }
    {
      zq::Port p(name.c_str(), kBaud);
      if (!p.is_open()) {
        std::fprintf(stderr, "cannot open %s\n", name.c_str());
        break;
      }
      auto c = cycles(p, block);
      remote.insert(remote.end(), c.begin(), c.end());
    }
    // The server frees the device some time after the connection ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double rtt = round_trip_ms(port, 50);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::remove(config.c_str());

  const double predicted =
      zq::predict_cycle_ms(zq::GroupMode::sync, kBaud, kDevices, kLength, 0, kLatencyMs);
  const double m_local = median(local);
  const double m_remote = median(remote);
  std::printf("sync cycle, %d devices x %u bytes at %d bit/s, adapter latency %d ms, %zu cycles "
              "each\n",
              kDevices, kLength, kBaud, kLatencyMs, local.size());
  std::printf("  local pty      median %.3f ms  predicted %.3f ms  ratio %.2f\n", m_local,
              predicted, m_local / predicted);
  std::printf("  rfc2217 (lo)   median %.3f ms  predicted %.3f ms  ratio %.2f  (link round "
              "trip %.3f ms)\n",
              m_remote, predicted + rtt, m_remote / (predicted + rtt), rtt);
  std::printf("  network/local  %.2f\n", m_remote / m_local);
  return 0;
}
