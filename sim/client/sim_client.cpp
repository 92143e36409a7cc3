// SPDX-License-Identifier: MIT
#include "sim_client.h"

#include "wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
// Turns typed calls into one-line text requests over a TCP connection, and the reply lines back
// into values. A constructor settles how the simulator is reached and leaves either a connected
// socket or a reason in failure_, which request() checks before it touches the socket. request()
// holds the mutex for a whole exchange, so threads sharing a client cannot interleave their lines.
// Bytes received beyond a reply line stay in pending_ for the next exchange. command() adds the
// error handler, and the named calls reduce its reply to a bool, a number, text or bytes.
extern char **environ;
#endif

namespace zqsim {

namespace {

#ifdef _WIN32
using socket_t = SOCKET;
// Stored in socket_ as an intptr_t, this value becomes -1 just as on POSIX, so the destructor's
// test for -1 works on both platforms.
const socket_t kNoSocket = INVALID_SOCKET;
void close_socket(socket_t s) {
  closesocket(s);
}
#else
using socket_t = int;
const socket_t kNoSocket = -1;
void close_socket(socket_t s) {
  close(s);
}
#endif

// Applies to each recv(), not to the reply as a whole. A wait passed to host_bytes() has to stay
// below it, since the reply may be held back that long.
constexpr int kReplyTimeoutMs = 30000;

// Starting rfind() at 0 lets it match only at the very start, so an "OK" further inside an error
// text does not count.
bool is_ok(const std::string &reply) {
  return reply.rfind("OK", 0) == 0;
}

// "OK 3" becomes "3" and a bare "OK" becomes empty. A refusal passes unchanged, and since atoi()
// finds no digits at the start of "ERR ...", the numeric calls then return 0.
std::string strip_ok(const std::string &reply) {
  if (reply == "OK")
    return {};
  return reply.rfind("OK ", 0) == 0 ? reply.substr(3) : reply;
}

} // namespace

// An empty list is sent as "-", so the argument keeps its place between the spaces of the request
// line.
std::string SimClient::hex(const std::vector<uint8_t> &bytes) {
  return bytes.empty() ? "-" : zqsim::to_hex(bytes);
}

// Text that does not parse gives an empty vector, the same result as no bytes at all.
std::vector<uint8_t> SimClient::unhex(const std::string &text) {
  return zqsim::from_hex(text).value_or(std::vector<uint8_t>{});
}

// A variable that is set but does not lead to a simulator ends the search with a failure; the next
// source is not tried. A variable set to an empty string counts as unset.
SimClient::SimClient(ErrorHandler on_error) : on_error_(std::move(on_error)) {
  if (const char *env = std::getenv("ZQSIM_CONTROL"); env && *env) {
    const std::string address = env;
    // connect_to() relies on a colon being there: without one, its colon + 1 would wrap round to 0
    // and the whole text would serve as both host and port.
    if (address.rfind(':') == std::string::npos)
      failure_ = "ZQSIM_CONTROL must be host:port, not " + address;
    else if (!connect_to(address))
      failure_ = "cannot reach zqsim at " + address + " (ZQSIM_CONTROL)";
  } else if (const char *file = std::getenv("ZQSIM_READY_FILE"); file && *file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
      failure_ = std::string("no READY line in ") + file + " (ZQSIM_READY_FILE)";
    else
      connect_ready_line(line, std::string(file) + " (ZQSIM_READY_FILE)");
  } else if (!spawn_child({})) {
    // spawn_child() usually leaves a more exact reason, which must not be overwritten; it leaves
    // none when a pipe cannot be made.
    if (failure_.empty())
      failure_ = "no simulator: set ZQSIM_CONTROL=host:port or ZQSIM_READY_FILE";
  }
  if (!failure_.empty())
    std::fprintf(stderr, "zqsim::SimClient: %s\n", failure_.c_str());
}

SimClient::SimClient(ErrorHandler on_error, std::vector<std::string> zqsim_options)
    : on_error_(std::move(on_error)) {
  if (!spawn_child(zqsim_options) && failure_.empty())
    failure_ = "cannot start a private zqsim";
  if (!failure_.empty())
    std::fprintf(stderr, "zqsim::SimClient: %s\n", failure_.c_str());
}

bool SimClient::connect_ready_line(const std::string &line, const std::string &source) {
  const auto at = line.find("control=");
  if (line.rfind("READY", 0) != 0 || at == std::string::npos) {
    failure_ = "zqsim did not get ready (" + source + "): '" + line + "'";
    return false;
  }
  // In "READY control=host:4000 more", `at` is 6, the address starts at 14 and the space is at 23,
  // which gives 9 characters. With no space after the address, the count becomes huge and substr()
  // stops at the end of the line.
  const std::string address = line.substr(at + 8, line.find(' ', at) - (at + 8));
  if (address.rfind(':') == std::string::npos || !connect_to(address)) {
    failure_ = "cannot reach zqsim at " + address + " (" + source + ")";
    return false;
  }
  return true;
}

SimClient::~SimClient() {
  if (socket_ != -1)
    close_socket(static_cast<socket_t>(socket_));
#ifndef _WIN32
  if (child_stdin_ >= 0)
    close(child_stdin_);
  // The test matters because kill() with -1 would signal every process this one may signal.
  // waitpid() then blocks until the child is gone, which also keeps it from staying behind as a
  // zombie.
  if (child_ > 0) {
    kill(static_cast<pid_t>(child_), SIGTERM);
    int status = 0;
    // A simulator that ends badly (a sanitizer report, say) should be seen.
    if (waitpid(static_cast<pid_t>(child_), &status, 0) == child_ &&
        !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      std::fprintf(stderr, "zqsim::SimClient: zqsim ended with status 0x%x\n", status);
  }
#endif
}

// On failure socket_ keeps its old value and failure_ is left for the caller to fill in, since
// only the caller knows where the address came from.
bool SimClient::connect_to(const std::string &address) {
  // The last colon is the separator, so a host part with colons of its own stays whole.
  const auto colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
#ifdef _WIN32
  // A static local is initialised once even with several threads, so Winsock is started by the
  // first connection and the result is reused by later ones.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started)
    return false;
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0)
    return false;
  socket_t s = kNoSocket;
  // A name may resolve to several addresses, IPv4 and IPv6 alike. They are tried in order, and s
  // goes back to kNoSocket after each failure so that the test after the loop sees whether one
  // connected.
  for (addrinfo *a = list; a; a = a->ai_next) {
    s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == kNoSocket)
      continue;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0)
      break;
    close_socket(s);
    s = kNoSocket;
  }
  freeaddrinfo(list);
  if (s == kNoSocket)
    return false;
#ifdef _WIN32
  // Winsock takes this timeout as a count of milliseconds, POSIX as a timeval, here 30 seconds.
  DWORD tv = kReplyTimeoutMs;
#else
  timeval tv{kReplyTimeoutMs / 1000, 0};
#endif
  // A simulator that stops answering fails the request instead of hanging it.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&tv), sizeof tv);
  // Requests are short and each waits for its reply, so they should leave at once instead of being
  // held back to be merged with later data.
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  socket_ = static_cast<intptr_t>(s);
  return true;
}

bool SimClient::spawn_child(const std::vector<std::string> &options) {
#if defined(_WIN32) || !defined(ZQSIM_EXECUTABLE)
  (void)options;
  failure_ = "no simulator: set ZQSIM_CONTROL=host:port or ZQSIM_READY_FILE of a running zqsim";
  return false;
#else
  // `out` brings the child's standard output here and `in` leads to its standard input.
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would stop
  // it from ever seeing end of file.
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return false;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 survive
  // the exec while the originals close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char *path = ZQSIM_EXECUTABLE;
  // The array borrows its pointers from `options` and from literals, so those strings must stay
  // alive until posix_spawn() returns. The casts only satisfy its signature; it does not change
  // the strings.
  std::vector<char *> argv = {const_cast<char *>(path), const_cast<char *>("--control"),
                              const_cast<char *>("0"), const_cast<char *>("--exit-on-stdin-eof")};
  for (const auto &o : options)
    argv.push_back(const_cast<char *>(o.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn() returns the error number itself, so rc and not errno goes to strerror().
  const int rc = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here too: while this process held out[1], the read loop would
  // get no end of file from a child that died early.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    failure_ = std::string("cannot start ") + path + ": " + std::strerror(rc);
    return false;
  }
  // Recorded before the READY line is judged, so the destructor also stops a child that started
  // but never became ready.
  child_ = pid;
  child_stdin_ = in[1]; // held open: the child ends when this process does

  std::string line;
  // Reads one byte at a time up to the newline. The 10 seconds apply to each byte, and a timeout,
  // an error or end of file leaves what came so far for connect_ready_line() to judge and quote.
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
      break;
    char c;
    if (read(out[0], &c, 1) != 1 || c == '\n')
      break;
    line += c;
  }
  close(out[0]);
  return connect_ready_line(line, path);
#endif
}

std::string SimClient::request(const std::string &line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_.empty())
    return "ERR " + failure_;
  const socket_t s = static_cast<socket_t>(socket_);
  const std::string data = line + "\n";
  // send() may take only part of the data, so the loop goes on from the first unsent byte.
  for (size_t sent = 0; sent < data.size();) {
    const auto n = send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0)
      return "ERR control connection lost while sending";
    sent += static_cast<size_t>(n);
  }
  // The buffer is searched before each recv(), because a whole line may already be there and
  // waiting for more would then block.
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string reply = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!reply.empty() && reply.back() == '\r')
        reply.pop_back();
      return reply;
    }
    char buf[4096];
    const auto n = recv(s, buf, sizeof buf, 0);
    // Zero means the simulator closed the connection; a negative result covers errors and the
    // receive timeout.
    if (n <= 0)
      return "ERR no reply from zqsim to: " + line;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string SimClient::try_command(const std::string &line) {
  return request(line);
}

// The handler runs after request() has released the mutex, so it may send requests of its own
// without a deadlock.
std::string SimClient::command(const std::string &line) {
  std::string reply = request(line);
  if (!is_ok(reply) && on_error_)
    on_error_(line, reply);
  return reply;
}

bool SimClient::reset() {
  return is_ok(command("RESET"));
}

std::string SimClient::port_name(int bus) {
  return strip_ok(command("NAME " + std::to_string(bus)));
}

int SimClient::bus_count() {
  return std::atoi(strip_ok(command("BUSES")).c_str());
}

int SimClient::add_bus() {
  return std::atoi(strip_ok(command("ADDBUS")).c_str());
}

// With baud 57600 the line reads "ADD 1 5@57600"; with 0 or less the suffix is left out.
bool SimClient::add_device(int bus, int id, int baud) {
  return is_ok(command("ADD " + std::to_string(bus) + " " + std::to_string(id) +
                       (baud > 0 ? "@" + std::to_string(baud) : std::string())));
}

bool SimClient::set_device_speed(int bus, int id, int baud) {
  return is_ok(command("SPEED " + std::to_string(bus) + " " + std::to_string(id) + " " +
                       (baud > 0 ? std::to_string(baud) : std::string("auto"))));
}

// The same verb without a speed asks instead of setting. A refused request gives 0 as well, so
// only the error handler tells that apart from "any speed".
int SimClient::device_speed(int bus, int id) {
  return std::atoi(
      strip_ok(command("SPEED " + std::to_string(bus) + " " + std::to_string(id))).c_str());
}

bool SimClient::remove_device(int bus, int id) {
  return is_ok(command("REMOVE " + std::to_string(bus) + " " + std::to_string(id)));
}

bool SimClient::set_fault_every(int bus, int id, int k) {
  return is_ok(command("FAULTEVERY " + std::to_string(bus) + " " + std::to_string(id) + " " +
                       std::to_string(k)));
}

bool SimClient::set_fault(int bus, int id, const std::string &kind, int arg,
                          const std::vector<uint8_t> &bytes) {
  return is_ok(command("FAULT " + std::to_string(bus) + " " + std::to_string(id) + " " + kind +
                       " " + std::to_string(arg) + " " + hex(bytes)));
}

// The byte is promoted to int and sent in decimal: 0x20 goes out as 32.
bool SimClient::set_error(int bus, int id, uint8_t forced_error_byte) {
  return is_ok(command("ERROR " + std::to_string(bus) + " " + std::to_string(id) + " " +
                       std::to_string(forced_error_byte)));
}

std::vector<uint8_t> SimClient::registers(int bus, int id, int address, int count) {
  return unhex(strip_ok(command("GET " + std::to_string(bus) + " " + std::to_string(id) + " " +
                                std::to_string(address) + " " + std::to_string(count))));
}

bool SimClient::set_registers(int bus, int id, int address, const std::vector<uint8_t> &bytes) {
  return is_ok(command("SET " + std::to_string(bus) + " " + std::to_string(id) + " " +
                       std::to_string(address) + " " + hex(bytes)));
}

bool SimClient::script_reply(int bus, const std::vector<uint8_t> &bytes, int delay_ms, int split_at,
                             int split_delay_ms) {
  return is_ok(command("SCRIPT " + std::to_string(bus) + " " + hex(bytes) + " " +
                       std::to_string(delay_ms) + " " + std::to_string(split_at) + " " +
                       std::to_string(split_delay_ms)));
}

bool SimClient::send_raw(int bus, const std::vector<uint8_t> &bytes) {
  return is_ok(command("SEND " + std::to_string(bus) + " " + hex(bytes)));
}

bool SimClient::set_timing(int bus, bool on, int fixed_baud) {
  return is_ok(command("TIMING " + std::to_string(bus) + (on ? " on " : " off ") +
                       std::to_string(fixed_baud)));
}

// With the bus alone, SPEED asks about the line; a device ID after it asks about that device.
int SimClient::line_speed(int bus) {
  return std::atoi(strip_ok(command("SPEED " + std::to_string(bus))).c_str());
}

bool SimClient::set_echo(int bus, bool on) {
  return is_ok(command("ECHO " + std::to_string(bus) + (on ? " on" : " off")));
}

bool SimClient::set_group_read(int bus, int id, bool on) {
  return is_ok(command("GROUPREAD " + std::to_string(bus) + " " + std::to_string(id) +
                       (on ? " on" : " off")));
}

bool SimClient::set_adapter_latency(int bus, int latency_ms) {
  return is_ok(command("LATENCY " + std::to_string(bus) + " " + std::to_string(latency_ms)));
}

bool SimClient::watch_stalls(bool on) {
  return is_ok(command(on ? "STALLS on" : "STALLS off"));
}

long long SimClient::longest_stall_us() {
  const std::string reply = command("STALLS");
  // Both cases must be sorted out first, because std::stoll() throws on text that is not a number.
  if (!is_ok(reply) || strip_ok(reply) == "off")
    return -1;
  return std::stoll(strip_ok(reply));
}

std::vector<std::string> SimClient::requests() {
  const std::string reply = command("HELP");
  std::vector<std::string> out;
  if (!is_ok(reply))
    return out;
  const std::string list = strip_ok(reply);
  // For "A; B" the first round takes "A" and moves to 3; the second finds no separator, takes "B"
  // up to the size of 4 and moves to 6, which ends the loop.
  for (size_t from = 0; from < list.size();) {
    size_t end = list.find("; ", from);
    if (end == std::string::npos)
      end = list.size();
    out.push_back(list.substr(from, end - from));
    from = end + 2;
  }
  return out;
}

// The waiting is done by the simulator before it replies. The mutex is held meanwhile, so requests
// from other threads wait too.
std::vector<uint8_t> SimClient::host_bytes(int bus, size_t wait_for_at_least, int wait_ms) {
  return unhex(
      strip_ok(command("LOG " + std::to_string(bus) + " " + std::to_string(wait_for_at_least) +
                       " " + std::to_string(wait_ms))));
}

bool SimClient::clear_log(int bus) {
  return is_ok(command("CLEAR " + std::to_string(bus)));
}

} // namespace zqsim
