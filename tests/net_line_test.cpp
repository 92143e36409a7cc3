// SPDX-License-Identifier: MIT
// The bus from another machine: the simulated bus behind a real ser2net on
// a loopback port, reached as rfc2217:// (RFC 2217) and tcp:// (raw bytes),
// and the faults of a network link: the server killed mid-reply, a refused
// connection, a server that never answers the negotiation, one that
// refuses the line speed. Nothing here leaves the loopback range.
//
// On Linux each test starts its own ser2net; the Windows build, run under
// Wine, uses the one the suite's fixture started on the host (tests/wine),
// and ends a link through a relay of its own where a test kills the server.
#include "packet_bytes.h"
#include "suite_sim.h"
#include "zqlib.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h> // brings windows.h in after itself
#include <ws2tcpip.h>
#else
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
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
extern char **environ;
#endif

namespace zqtest {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The sockets of the test's own servers, and the reason a failed open
// gives, on either system.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) {
  closesocket(s);
}
int poll_sockets(pollfd *p, unsigned n, int ms) {
  return WSAPoll(p, n, ms);
}
constexpr int kNoSignal = 0;
// Winsock for the test's own sockets (the library loads its own).
const bool kWinsock = [] {
  WSADATA data{};
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
int open_error() {
  return static_cast<int>(GetLastError());
}
void clear_open_error() {
  SetLastError(0);
}
std::string error_text(int e) {
  return "error " + std::to_string(e);
}
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kInvalid = ERROR_INVALID_PARAMETER;
constexpr int kNegotiationTimedOut = ERROR_TIMEOUT;
constexpr int kSettingRefused = ERROR_NOT_SUPPORTED;
bool ipv6_unreachable(int e) {
  return e == WSAECONNREFUSED || e == WSAEADDRNOTAVAIL || e == WSAENETUNREACH ||
         e == WSAEAFNOSUPPORT;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) {
  close(s);
}
int poll_sockets(pollfd *p, unsigned n, int ms) {
  return poll(p, n, ms);
}
constexpr int kNoSignal = MSG_NOSIGNAL;
int open_error() {
  return errno;
}
void clear_open_error() {
  errno = 0;
}
std::string error_text(int e) {
  return std::strerror(e);
}
constexpr int kRefused = ECONNREFUSED;
constexpr int kInvalid = EINVAL;
constexpr int kNegotiationTimedOut = ETIMEDOUT;
constexpr int kSettingRefused = EPROTO;
bool ipv6_unreachable(int e) {
  return e == ECONNREFUSED || e == EADDRNOTAVAIL || e == ENETUNREACH;
}
#endif

// A loopback listening socket on a port the system chose.
Socket listen_loopback(int *port) {
  const Socket fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd == kNoSocket || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    ADD_FAILURE() << "no loopback socket: " << std::strerror(errno);
    return kNoSocket;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port nobody listens on (taken, then let go).
int free_port() {
  int port = 0;
  const Socket fd = listen_loopback(&port);
  close_socket(fd);
  return port;
}

// A connection to a loopback port; kNoSocket if refused.
Socket connect_loopback(int port) {
  const Socket fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd != kNoSocket && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close_socket(fd);
    return kNoSocket;
  }
  return fd;
}

// A relay on a loopback port of its own to a server's port: passes the
// bytes of one connection both ways until cut, when both of its
// connections close, as a server's would when the server is killed.
class Relay {
public:
  explicit Relay(int target) : target_(target) {
    listener_ = listen_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Relay() {
    cut();
    thread_.join();
    close_socket(listener_);
  }
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;
  int port() const { return port_; }
  void cut() { cut_ = true; }
  // Holds each chunk this long before passing it on (both ways).
  void set_delay_ms(int ms) { delay_ms_ = ms; }
  std::string name(const std::string &scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

private:
  void serve() {
    Socket client = kNoSocket;
    Socket server = kNoSocket;
    while (!cut_) {
      if (client == kNoSocket) {
        pollfd p{listener_, POLLIN, 0};
        if (poll_sockets(&p, 1, 5) > 0) {
          client = accept(listener_, nullptr, nullptr);
          server = connect_loopback(target_);
          const int one = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                     sizeof one);
          setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                     sizeof one);
        }
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll_sockets(p, 2, 5) <= 0) {
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) {
          continue;
        }
        char buf[512];
        const int n = static_cast<int>(recv(p[i].fd, buf, sizeof buf, 0));
        if (n <= 0) {
          cut_ = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
        send(p[1 - i].fd, buf, n, kNoSignal);
      }
    }
    if (client != kNoSocket) {
      close_socket(client);
      close_socket(server);
    }
  }

  int target_;
  int port_ = 0;
  Socket listener_ = kNoSocket;
  std::atomic<bool> cut_{false};
  std::atomic<int> delay_ms_{0};
  std::thread thread_;
};

#ifdef _WIN32
// The fixture's ser2net on the host, in front of COM1 at 1000000 baud: its
// ports are in ser2net.ready beside the simulator's READY file.
class Ser2net {
public:
  Ser2net(const std::string &, std::int32_t) {
    std::ifstream in(ready_file());
    std::string word;
    std::string rfc;
    std::string tcp;
    in >> word >> rfc >> tcp;
    if (word == "READY" && rfc.rfind("rfc2217=", 0) == 0 && tcp.rfind("tcp=", 0) == 0) {
      rfc_ = std::atoi(rfc.c_str() + 8);
      tcp_ = std::atoi(tcp.c_str() + 4);
    }
  }
  // The fixture says NONE where the host has no ser2net.
  static bool installed() {
    std::string word;
    std::ifstream(ready_file()) >> word;
    return word != "NONE";
  }
  bool ready() const { return rfc_ > 0 && tcp_ > 0; }
  std::string rfc2217() const { return "rfc2217://127.0.0.1:" + std::to_string(rfc_); }
  std::string tcp() const { return "tcp://127.0.0.1:" + std::to_string(tcp_); }
  // The name of the link `name` through a relay that kill_now() cuts: the
  // host's server is no child of this program.
  std::string killable(const std::string &name) {
    relay_ = std::make_unique<Relay>(std::atoi(name.substr(name.rfind(':') + 1).c_str()));
    return name.substr(0, name.rfind(':') + 1) + std::to_string(relay_->port());
  }
  void kill_now() {
    if (relay_) {
      relay_->cut();
    }
  }

private:
  static std::string ready_file() {
    const char *sim_ready = std::getenv("ZQSIM_READY_FILE");
    const std::string path = sim_ready != nullptr ? sim_ready : "";
    return path.substr(0, path.find_last_of("/\\") + 1) + "ser2net.ready";
  }
  int rfc_ = 0;
  int tcp_ = 0;
  std::unique_ptr<Relay> relay_;
};
#else
// Whether something listens on the loopback port: a bind there is refused.
// Asks without connecting (a connection would make the server open the
// device, and close it again while the test's own connection comes).
bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool taken =
      bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

std::string find_ser2net() {
  for (const char *path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return {};
}
// ser2net in front of one serial device, with a generated configuration:
// an RFC 2217 accepter and a raw TCP accepter, both on loopback ports,
// passing each byte on at once (chardelay off: by default the server holds
// bytes from the device back for two characters' time, at least 1 ms).
// Started and stopped by its PID; ready once both ports take connections.
class Ser2net {
public:
  Ser2net(const std::string &device, std::int32_t baud) {
    const std::string program = find_ser2net();
    if (program.empty()) {
      return;
    }
    rfc_ = free_port();
    tcp_ = free_port();
    config_ =
        "/tmp/zqlib-ser2net-" + std::to_string(getpid()) + "-" + std::to_string(rfc_) + ".yaml";
    const std::string connector = "serialdev," + device + "," + std::to_string(baud) + "n81,local";
    std::ofstream(config_) << "connection: &rfc\n"
                           << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << rfc_ << "\n"
                           << "  connector: " << connector << "\n"
                           << "  options:\n    kickolduser: true\n    chardelay: false\n"
                           << "connection: &raw\n"
                           << "  accepter: tcp,127.0.0.1," << tcp_ << "\n"
                           << "  connector: " << connector << "\n"
                           << "  options:\n    kickolduser: true\n    chardelay: false\n";
    std::vector<std::string> args = {program, "-n", "-c", config_};
    std::vector<char *> argv;
    for (std::string &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Its log (it says so when it cannot announce itself) stays out of the
    // test's output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, program.c_str(), &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && !(listening(rfc_) && listening(tcp_))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_ = listening(rfc_) && listening(tcp_);
  }
  ~Ser2net() {
    stop(SIGTERM);
    if (!config_.empty()) {
      std::remove(config_.c_str());
    }
  }
  Ser2net(const Ser2net &) = delete;
  Ser2net &operator=(const Ser2net &) = delete;

  static bool installed() { return !find_ser2net().empty(); }
  bool ready() const { return ready_; }
  std::string rfc2217() const { return "rfc2217://127.0.0.1:" + std::to_string(rfc_); }
  std::string tcp() const { return "tcp://127.0.0.1:" + std::to_string(tcp_); }

  // The name of the link `name` that kill_now() ends: the same.
  std::string killable(const std::string &name) { return name; }
  // Ends the server at once (SIGKILL): its connections drop.
  void kill_now() { stop(SIGKILL); }

private:
  void stop(int signal) {
    if (pid_ > 0) {
      kill(pid_, signal);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int rfc_ = 0;
  int tcp_ = 0;
  bool ready_ = false;
  std::string config_;
};
#endif

constexpr std::int32_t kBaud = 1000000;
// Reply budget offset: two processes (ser2net, zqsim) stand between the
// library and the device, each of which may wait for a core on a loaded
// machine (the suites run 8 programs at once on 2 cores).
constexpr std::int32_t kOffset = 500;

// The behaviour suite's main exchanges over a network line: ser2net in
// front of bus 1 with devices 1 to 3. The parameter is the scheme.
class NetLineTest : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp() override {
    sim().reset();
    for (int id = 1; id <= 3; ++id) {
      sim().add_device(1, id);
    }
    server_ = std::make_unique<Ser2net>(sim().port_name(1), kBaud);
    if (!Ser2net::installed()) {
      GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh)";
    }
    ASSERT_TRUE(server_->ready()) << "ser2net did not start";
    name_ = std::string(GetParam()) == "rfc2217" ? server_->rfc2217() : server_->tcp();
    port_ = ZQ_OpenPort(name_.c_str(), kBaud);
    ASSERT_NE(port_, nullptr) << name_ << ": " << error_text(open_error());
    ZQ_SetTimeOutOffset(port_, kOffset);
  }
  void TearDown() override {
    if (port_ != nullptr) {
      ZQ_ClosePort(port_);
    }
    server_.reset();
  }
  Sim &sim() { return suite_sim(); }

  std::unique_ptr<Ser2net> server_;
  std::string name_;
  ComPort *port_ = nullptr;
  std::uint16_t status_ = 0xABCD;
};

TEST_P(NetLineTest, RegisterReadsWritesPingAndGroupAccess) {
  EXPECT_EQ(ZQ_Active(port_), 1);
  EXPECT_EQ(ZQ_Ping(port_, 2, &status_), 1);
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(ZQ_Ping(port_, 9, &status_), 0);
  EXPECT_EQ(status_, ZQ_STATUS_TIMEOUT);

  EXPECT_EQ(ZQ_WriteWordData(port_, 1, 0x40, 0x1234, &status_), 1);
  std::uint16_t word = 0;
  EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x40, &word, &status_), 1);
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(sim().registers(1, 1, 0x40, 2), hex("34 12"));

  const Bytes block = hex("01 02 03 04 05 06 07 08");
  EXPECT_EQ(ZQ_WriteBlockData(port_, 2, 0x40, block.data(), 8, &status_), 1);
  Bytes back(8);
  EXPECT_EQ(ZQ_ReadBlockData(port_, 2, 0x40, back.data(), 8, &status_), 1);
  EXPECT_EQ(back, block);

  // Sync write to all three, then a group read of them.
  const Bytes sync = hex("40 02 01 11 10 02 22 20 03 33 30");
  EXPECT_EQ(ZQ_WriteSyncData(port_, sync.data(), static_cast<std::uint32_t>(sync.size()), &status_),
            1);
  Bytes result(3 * 5, 0xAA);
  EXPECT_EQ(ZQ_ReadSyncData(port_, hex("40 02 01 02 03").data(), 5, result.data(), &status_), 1);
  EXPECT_EQ(result, hex("01 00 00 11 10 02 00 00 22 20 03 00 00 33 30"));

  std::uint32_t count = 5;
  Bytes found(5 * 3, 0xAA);
  EXPECT_EQ(ZQ_Ping2(port_, &count, found.data(), &status_), 1);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Bytes(found.begin(), found.begin() + 9), hex("01 00 00 02 00 00 03 00 00"));

  // A speed change: confirmed by the server on rfc2217, the budgets' speed
  // on tcp; the devices hear any speed.
  EXPECT_EQ(ZQ_SetBaudrate(port_, 57600), 1);
  EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x40, &word, &status_), 1);
  EXPECT_EQ(word, 0x1011);
}

TEST_P(NetLineTest, FFHeavyPacketsRoundTripExactly) {
  // Device 0xFD (0xFF is no device's ID); every byte value written and
  // read back, so that every checksum value, 0xFF among them, goes out and
  // comes back; and a block of 0xFF.
  sim().add_device(1, 0xFD);
  for (int v = 0; v < 256; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    ASSERT_EQ(ZQ_WriteByteData(port_, 0xFD, 0x40, b, &status_), 1) << v << " " << status_;
    std::uint8_t got = 0;
    ASSERT_EQ(ZQ_ReadByteData(port_, 0xFD, 0x40, &got, &status_), 1) << v << " " << status_;
    ASSERT_EQ(got, b);
  }
  const Bytes ff(16, 0xFF);
  EXPECT_EQ(ZQ_WriteBlockData(port_, 0xFD, 0x40, ff.data(), 16, &status_), 1);
  EXPECT_EQ(sim().registers(1, 0xFD, 0x40, 16), ff);
  Bytes back(16);
  EXPECT_EQ(ZQ_ReadBlockData(port_, 0xFD, 0x40, back.data(), 16, &status_), 1);
  EXPECT_EQ(back, ff);
}

TEST_P(NetLineTest, ServerKilledMidReplyIsAGonePort) {
  const std::string killable = server_->killable(name_);
  if (killable != name_) { // the link again, through what kill_now() ends
    ZQ_ClosePort(port_);
    port_ = ZQ_OpenPort(killable.c_str(), kBaud);
    ASSERT_NE(port_, nullptr) << killable << ": " << error_text(open_error());
    ZQ_SetTimeOutOffset(port_, kOffset);
  }
  sim().set_fault(1, 1, "delay", 150);
  std::thread killer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    server_->kill_now();
  });
  const auto t0 = Clock::now();
  std::uint16_t word = 0;
  EXPECT_EQ(ZQ_ReadWordData(port_, 1, 0x40, &word, &status_), 0);
  const double waited = ms_since(t0);
  killer.join();
  // The reply's budget is the offset (500 ms) and more: the read ends when
  // the link drops, long before.
  EXPECT_LT(waited, 150.0) << "the drop is seen at once";
  EXPECT_EQ(ZQ_Active(port_), 0);
  const auto t1 = Clock::now();
  EXPECT_EQ(ZQ_Ping(port_, 1, &status_), 0);
  EXPECT_EQ(status_, ZQ_STATUS_PORT);
  EXPECT_EQ(ZQ_ReadWordData(port_, 2, 0x40, &word, &status_), 0);
  EXPECT_EQ(status_, ZQ_STATUS_PORT);
  EXPECT_LT(ms_since(t1), 50.0) << "calls on a gone port fail at once";
  std::printf("[ link drop seen after %.1f ms of a reply's wait ]\n", waited - 40.0);
}

// The link's round trip widens every reply budget; it follows what the
// replies show, both ways, and one slow reply moves it not. Seen in the
// budget of a ping nobody answers (offset plus round trip; the line's time
// is small at 1 Mbit/s): a budget ends no sooner than it was set, so only
// lower bounds are tight. Through a relay that holds each chunk back.
TEST_P(NetLineTest, RoundTripFollowsTheRepliesAndOneSlowReplyMovesItNot) {
  constexpr int kHold = 150; // each way: a round trip of 300 ms and more
  constexpr std::int32_t kOwnOffset = 400;
  Relay relay(std::atoi(name_.substr(name_.rfind(':') + 1).c_str()));
  relay.set_delay_ms(kHold);
  ZQ_ClosePort(port_);
  port_ = ZQ_OpenPort(relay.name(GetParam()).c_str(), kBaud);
  ASSERT_NE(port_, nullptr) << error_text(open_error());
  ZQ_SetTimeOutOffset(port_, kOwnOffset);
  const auto pings = [this](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(ZQ_Ping(port_, 1, &status_), 1) << i << " " << status_;
    }
  };
  // Each to an ID of its own: the next send to an ID that did not answer
  // first listens for its late reply.
  std::uint8_t absent = 9;
  const auto unanswered_ping_ms = [this, &absent] {
    const auto t0 = Clock::now();
    EXPECT_EQ(ZQ_Ping(port_, absent++, &status_), 0);
    EXPECT_EQ(status_, ZQ_STATUS_TIMEOUT);
    return ms_since(t0);
  };
  // A raw link's open saw only the relay's own handshake: the replies
  // show the rest.
  pings(7);
  EXPECT_GT(unanswered_ping_ms(), kOwnOffset + 2 * kHold * 0.8) << "slow link learnt";
  // The link gets fast: after a few replies the budgets shrink again.
  relay.set_delay_ms(0);
  pings(7);
  EXPECT_LT(unanswered_ping_ms(), kOwnOffset + kHold) << "fast link learnt";
  // One slow reply among fast ones.
  relay.set_delay_ms(kHold / 2);
  pings(1);
  relay.set_delay_ms(0);
  EXPECT_LT(unanswered_ping_ms(), kOwnOffset + kHold / 2) << "one slow reply";
}

INSTANTIATE_TEST_SUITE_P(Schemes, NetLineTest, ::testing::Values("rfc2217", "tcp"),
                         [](const auto &info) { return std::string(info.param); });

TEST(NetLineOpen, RefusedUnreachableAndMalformedNamesFailTheOpen) {
  const int port = free_port();
  for (const char *scheme : {"rfc2217", "tcp"}) {
    const std::string name = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    const auto t0 = Clock::now();
    clear_open_error();
    EXPECT_EQ(ZQ_OpenPort(name.c_str(), kBaud), nullptr) << name;
    EXPECT_EQ(open_error(), kRefused) << name;
    EXPECT_LT(ms_since(t0), 1000.0);
  }
  for (const char *name : {"rfc2217://127.0.0.1", "tcp://[::1]", "rfc2217://::1:80",
                           "tcp://127.0.0.1:0", "rfc2217://127.0.0.1:99999"}) {
    clear_open_error();
    EXPECT_EQ(ZQ_OpenPort(name, kBaud), nullptr) << name;
    EXPECT_EQ(open_error(), kInvalid) << name;
  }
  // An IPv6 loopback address in brackets reaches the IPv6 stack.
  clear_open_error();
  EXPECT_EQ(ZQ_OpenPort(("tcp://[::1]:" + std::to_string(port)).c_str(), kBaud), nullptr);
  EXPECT_TRUE(ipv6_unreachable(open_error())) << error_text(open_error());
}

// A server that takes the connection and never says a word.
TEST(NetLineOpen, ServerThatNeverAnswersTheNegotiationFailsTheOpenInBoundedTime) {
  int port = 0;
  const Socket fd = listen_loopback(&port);
  ASSERT_NE(fd, kNoSocket);
  const std::string name = "rfc2217://127.0.0.1:" + std::to_string(port);
  const auto t0 = Clock::now();
  clear_open_error();
  EXPECT_EQ(ZQ_OpenPort(name.c_str(), kBaud), nullptr);
  EXPECT_EQ(open_error(), kNegotiationTimedOut);
  const double waited = ms_since(t0);
  EXPECT_GT(waited, 1500.0);
  EXPECT_LT(waited, 10000.0);
  close_socket(fd);
  // A raw link has nothing to negotiate: the same silent server is a port.
  int raw_port = 0;
  const Socket raw = listen_loopback(&raw_port);
  ComPort *p = ZQ_OpenPort(("tcp://127.0.0.1:" + std::to_string(raw_port)).c_str(), kBaud);
  EXPECT_NE(p, nullptr);
  ZQ_SetTimeOutOffset(p, 5);
  std::uint16_t status = 0;
  EXPECT_EQ(ZQ_Ping(p, 1, &status), 0);
  EXPECT_EQ(status, ZQ_STATUS_TIMEOUT);
  ZQ_ClosePort(p);
  close_socket(raw);
}

// A scripted RFC 2217 server on a loopback port: agrees to every option,
// answers every com-port command with its value, except that it keeps the
// line at `speed` whatever speed is asked for. Keeps the data bytes it
// received (telnet framing taken out) and counts the purges asked for; can
// send bytes of its own. One connection at a time, until stopped.
class FixedSpeedServer {
public:
  explicit FixedSpeedServer(std::uint32_t speed) : speed_(speed) {
    fd_ = listen_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedSpeedServer() {
    stop_ = true;
    thread_.join();
    close_socket(fd_);
  }
  std::string name() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // The data bytes received so far (and forgets them), and the purges.
  Bytes take_data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(data_, {});
  }
  int purges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return purges_;
  }
  // Sends bytes as they are to the connection, as if from the device.
  void inject(const Bytes &bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_ != kNoSocket) {
      send(client_, reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()),
           kNoSignal);
    }
  }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll_sockets(&p, 1, 20) <= 0) {
        continue;
      }
      const Socket c = accept(fd_, nullptr, nullptr);
      if (c != kNoSocket) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          client_ = c;
        }
        talk(c);
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = kNoSocket;
        close_socket(c);
      }
    }
  }

  // Whole telnet commands are answered; data bytes are kept. The framing
  // is parsed here on its own, byte by byte, not with the library's codec.
  void talk(Socket c) {
    Bytes in;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll_sockets(&p, 1, 20) <= 0) {
        continue;
      }
      std::uint8_t buf[256];
      const int n = static_cast<int>(recv(c, reinterpret_cast<char *>(buf), sizeof buf, 0));
      if (n <= 0) {
        return;
      }
      in.insert(in.end(), buf, buf + n);
      Bytes out;
      std::size_t i = 0;
      std::lock_guard<std::mutex> lock(mutex_);
      while (i < in.size()) {
        if (in[i] != 0xFF) {
          data_.push_back(in[i++]);
          continue;
        }
        if (i + 1 >= in.size()) {
          break;
        }
        const std::uint8_t verb = in[i + 1];
        if (verb == 0xFF) {
          data_.push_back(0xFF);
          i += 2;
          continue;
        }
        if (verb >= 251) {
          if (i + 2 >= in.size()) {
            break;
          }
          out.insert(out.end(),
                     {0xFF, static_cast<std::uint8_t>(verb == 251 ? 253 : 251), in[i + 2]});
          i += 3;
          continue;
        }
        std::size_t end = i + 2; // SB: up to IAC SE (no 0xFF in these values)
        while (end + 1 < in.size() && !(in[end] == 0xFF && in[end + 1] == 240)) {
          ++end;
        }
        if (end + 1 >= in.size()) {
          break;
        }
        Bytes answer(in.begin() + static_cast<std::ptrdiff_t>(i),
                     in.begin() + static_cast<std::ptrdiff_t>(end + 2));
        answer[3] = static_cast<std::uint8_t>(answer[3] + 100);
        if (in[i + 3] == 12) {
          ++purges_;
        }
        if (in[i + 3] == 1) { // the speed: always the server's own
          answer = {0xFF,
                    250,
                    44,
                    101,
                    static_cast<std::uint8_t>(speed_ >> 24),
                    static_cast<std::uint8_t>(speed_ >> 16),
                    static_cast<std::uint8_t>(speed_ >> 8),
                    static_cast<std::uint8_t>(speed_),
                    0xFF,
                    240};
        }
        out.insert(out.end(), answer.begin(), answer.end());
        i = end + 2;
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i));
      if (!out.empty()) {
        send(c, reinterpret_cast<const char *>(out.data()), static_cast<int>(out.size()),
             kNoSignal);
      }
    }
  }

  std::uint32_t speed_;
  Socket fd_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Socket client_ = kNoSocket; // under mutex_
  Bytes data_;                // under mutex_
  int purges_ = 0;            // under mutex_
  std::thread thread_;
};

TEST(NetLineOpen, PacketsLeaveWithFFDoubledAndStaleInputIsPurgedAtTheServerToo) {
  FixedSpeedServer server(57600);
  ComPort *p = ZQ_OpenPort(server.name().c_str(), 57600);
  ASSERT_NE(p, nullptr) << error_text(open_error());
  EXPECT_EQ(server.purges(), 1) << "the server's input is purged at open";
  // 0xFF in the header, the parameters and the checksum (0xFD + 4 + 0x03 +
  // 0xFF + 0xFD is 0x300: the checksum is 0xFF).
  const Bytes params = hex("FF FD");
  std::uint16_t status = 0;
  ASSERT_EQ(ZQ_TxPacket(p, 0xFD, 0x03, params.data(), 2, &status), 1);
  const Bytes sent = packet(0xFD, 0x03, params);
  const auto wait_for = [&server](std::size_t n) {
    Bytes got;
    for (int i = 0; i < 200 && got.size() < n; ++i) {
      const Bytes more = server.take_data();
      got.insert(got.end(), more.begin(), more.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  };
  ASSERT_EQ(sent.back(), 0xFF);
  EXPECT_EQ(wait_for(sent.size()), sent) << "the server undoubles what the library doubled";
  EXPECT_EQ(server.purges(), 1) << "nothing stale: no purge with the packet";
  // Bytes nobody asked for arrive: the next packet takes them out locally
  // and asks the server to drop what it still holds.
  server.inject(hex("01 02 03"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ZQ_TxPacket(p, 1, 0x01, nullptr, 0, &status), 1);
  EXPECT_EQ(wait_for(6), packet(1, 0x01, {}));
  EXPECT_EQ(server.purges(), 2);
  ZQ_ClosePort(p);
}

// A reply and stray bytes behind it in one segment: the reply is read
// whole, the bytes past it (taken from the connection with it) are stale at
// the next packet, dropped, and the server's input purged as for bytes
// still on the way.
TEST(NetLineOpen, BytesBehindAReplyInItsSegmentAreDroppedAtTheNextPacket) {
  FixedSpeedServer server(57600);
  ComPort *p = ZQ_OpenPort(server.name().c_str(), 57600);
  ASSERT_NE(p, nullptr) << error_text(open_error());
  const auto telnet_framed = [](const Bytes &data) {
    Bytes out;
    for (const std::uint8_t b : data) {
      out.push_back(b);
      if (b == 0xFF) {
        out.push_back(0xFF);
      }
    }
    return out;
  };
  std::uint16_t status = 0;
  ASSERT_EQ(ZQ_TxPacket(p, 1, 0x01, nullptr, 0, &status), 1);
  const Bytes reply = packet(1, 0x00);
  server.inject(telnet_framed(reply + hex("FF 01 02")));
  Bytes got(16, 0xAA);
  std::uint32_t received = 0;
  EXPECT_EQ(ZQ_RxPacket(p, got.data(), 16, &received, 1000, &status), 1) << status;
  ASSERT_EQ(received, reply.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), reply);
  EXPECT_EQ(server.purges(), 1);
  ASSERT_EQ(ZQ_TxPacket(p, 1, 0x01, nullptr, 0, &status), 1);
  for (int i = 0; i < 200 && server.purges() < 2; ++i) { // the server's reading takes its time
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.purges(), 2) << "the stray bytes were seen as stale";
  received = 99;
  EXPECT_EQ(ZQ_RxPacket(p, got.data(), 16, &received, 50, &status), 0);
  EXPECT_EQ(received, 0u) << "nothing of the stray bytes is read as a reply";
  ZQ_ClosePort(p);
}

// After bytes that were no sound reply the next send waits for the line to
// fall silent. On a network line a pause in the bytes' arrival may be the
// server's, not the line's: bytes of the same burst 12 ms later (past the
// serial line's 6.7 ms margin at 1 Mbit/s) must not pass for the answer
// to the next request.
TEST(NetLineOpen, BytesAfterAPauseOfTheServerAreNoReplyToTheNextRequest) {
#ifdef _WIN32
  // Under Wine the server thread's bytes, sent 12 ms after the broken
  // reply, now and then reach the library's wait for silence only after it
  // ended (some 25 ms late): not yet understood, so not judged there.
  GTEST_SKIP() << "not judged under Wine (the test server's bytes reach the wait late)";
#endif
  FixedSpeedServer server(1000000);
  ComPort *p = ZQ_OpenPort(server.name().c_str(), 1000000);
  ASSERT_NE(p, nullptr) << error_text(open_error());
  ZQ_SetTimeOutOffset(p, 20);
  std::uint16_t status = 0;
  ASSERT_EQ(ZQ_TxPacket(p, 1, 0x01, nullptr, 0, &status), 1);
  Bytes broken = packet(1, 0x00);
  broken.back() = static_cast<std::uint8_t>(broken.back() ^ 0x55);
  const auto telnet_framed = [](const Bytes &data) {
    Bytes out;
    for (const std::uint8_t b : data) {
      out.insert(out.end(), b == 0xFF ? 2 : 1, b);
    }
    return out;
  };
  server.inject(telnet_framed(broken));
  // The rest of the device's talk, held up by the server: 12 ms after the
  // broken reply was taken (the thread started before, waiting for it).
  std::atomic<bool> taken{false};
  Clock::time_point taken_at;
  Clock::time_point sent_at;
  std::thread late([&] {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!taken && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_until(taken_at + std::chrono::milliseconds(12));
    server.inject(telnet_framed(packet(1, 0x00)));
    sent_at = Clock::now();
  });
  Bytes got(16, 0xAA);
  std::uint32_t received = 0;
  EXPECT_EQ(ZQ_RxPacket(p, got.data(), 16, &received, 200, &status), 0);
  taken_at = Clock::now();
  taken = true;
  EXPECT_EQ(status, ZQ_STATUS_CHECKSUM);
  ASSERT_EQ(ZQ_TxPacket(p, 1, 0x01, nullptr, 0, &status), 1);
  received = 99;
  const int rx = ZQ_RxPacket(p, got.data(), 16, &received, 100, &status);
  late.join();
  // Judged when the bytes came within the network line's margin of 30 ms
  // past the line's own 6.7 ms (a test thread held up longer on a loaded
  // machine is beyond what this shows).
  const double held = std::chrono::duration<double, std::milli>(sent_at - taken_at).count();
  if (held < 30.0) {
    EXPECT_EQ(rx, 0) << "the held-up bytes were taken for the reply";
    EXPECT_EQ(received, 0u);
  } else {
    std::printf("[ not judged: the held-up bytes left %.1f ms after the broken reply ]\n", held);
  }
  ZQ_ClosePort(p);
}

TEST(NetLineOpen, SpeedTheServerRefusesFailsTheOpenAndTheChange) {
  FixedSpeedServer server(57600);
  clear_open_error();
  EXPECT_EQ(ZQ_OpenPort(server.name().c_str(), kBaud), nullptr);
  EXPECT_EQ(open_error(), kSettingRefused);
  ComPort *p = ZQ_OpenPort(server.name().c_str(), 57600);
  ASSERT_NE(p, nullptr) << error_text(open_error());
  EXPECT_EQ(ZQ_SetBaudrate(p, 57600), 1) << "unchanged: nothing to ask";
  EXPECT_EQ(ZQ_SetBaudrate(p, 115200), 0) << "the server kept its speed";
  EXPECT_EQ(ZQ_Active(p), 1);
  ZQ_ClosePort(p);
}

} // namespace
} // namespace zqtest
