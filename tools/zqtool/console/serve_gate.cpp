// SPDX-License-Identifier: MIT
#include "serve_gate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zqtool::serve {

namespace {

using clock = std::chrono::steady_clock;

// A served connection's reads and writes each wait this long at most.
constexpr int kIoTimeoutMs = 5000;

// Header names pass through here before they are stored, so Head::count and Head::value match only
// lower-case names. The cast to unsigned char is needed because tolower is undefined for negative
// char values.
std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and tabs only. A string of nothing else gives "" at once, since there is then no
// first character to cut from.
std::string trim(const std::string &s) {
  const auto from = s.find_first_not_of(" \t");
  if (from == std::string::npos)
    return "";
  return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

// "a:b" of a socket address, numeric.
std::string address_of(const sockaddr *addr, socklen_t len, int *port = nullptr) {
  // On failure the result is "" and `port` keeps its value, so callers preset it: bind() starts
  // from -1.
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  if (getnameinfo(addr, len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  if (port)
    *port = std::atoi(serv);
  return host;
}

// A '%' without two hex digits after it is kept as it stands: "a%20b+c" gives "a b c", while "%4"
// and "%zz" come out unchanged.
std::string url_decode(const std::string &s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// The value of `key` in the target's query, if given.
std::optional<std::string> query_value(const std::string &target, const std::string &key) {
  // The first match wins, and names are decoded before the comparison. For "/x?a=1&token=b" the
  // scan starts at 3, takes "a=1", moves to 7 and returns "b". After the last pair `at` is one
  // past the target's size, which ends the loop. A key without '=' gives "", not nullopt.
  const auto q = target.find('?');
  if (q == std::string::npos)
    return std::nullopt;
  std::size_t at = q + 1;
  while (at <= target.size()) {
    auto end = target.find('&', at);
    if (end == std::string::npos)
      end = target.size();
    const std::string pair = target.substr(at, end - at);
    const auto eq = pair.find('=');
    if (url_decode(pair.substr(0, eq)) == key)
      return eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    at = end + 1;
  }
  return std::nullopt;
}

const char *reason(int status) {
  switch (status) {
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 411:
    return "Length Required";
  case 413:
    return "Payload Too Large";
  case 431:
    return "Request Header Fields Too Large";
  case 503:
    return "Service Unavailable";
  default:
    return "Error";
  }
}

// Waits until `fd` is ready for `events`, at most `ms`.
bool ready(int fd, short events, int ms) {
  // The deadline is fixed up front, so a wait interrupted by a signal resumes with the time left
  // rather than the full `ms`. Hang-ups and errors count as ready: the recv or send that follows
  // then reports them.
  const auto deadline = clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{fd, events, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n > 0)
      return (p.revents & (events | POLLHUP | POLLERR)) != 0 && !(p.revents & POLLNVAL);
    if (n == 0 || errno != EINTR || clock::now() >= deadline)
      return false;
  }
}

// A handed-over connection as the HTTP handlers read and write it: first
// the bytes the door already read, then the socket's.
class Connection final : public httplib::Stream {
public:
  // Does not own `fd`: the task made in Gate::hand_over closes it after the answer. `bytes` is the
  // whole request, head included, because the HTTP library parses it again from the start.
  Connection(int fd, std::string bytes) : fd_(fd), bytes_(std::move(bytes)) {}

  bool is_readable() const override {
    return at_ < bytes_.size() || ready(fd_, POLLIN, kIoTimeoutMs);
  }
  bool is_writable() const override { return ready(fd_, POLLOUT, kIoTimeoutMs); }

  ssize_t read(char *ptr, size_t size) override {
    // Buffered bytes are served alone, never topped up from the socket, so a read can return less
    // than `size` without waiting although more is to come.
    if (at_ < bytes_.size()) {
      const std::size_t n = std::min(size, bytes_.size() - at_);
      std::memcpy(ptr, bytes_.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    // The socket is non-blocking, so readiness is awaited before each recv. EAGAIN after a
    // positive poll just waits again, with a fresh timeout; running out of time returns -1, and 0
    // means the peer has closed its side.
    for (;;) {
      if (!ready(fd_, POLLIN, kIoTimeoutMs))
        return -1;
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN))
        return n;
    }
  }

  ssize_t write(const char *ptr, size_t size) override {
    for (;;) {
      if (!ready(fd_, POLLOUT, kIoTimeoutMs))
        return -1;
      // May send only part of the data; the caller gets the count and must go on from there.
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process.
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN))
        return n;
    }
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      ip = address_of(reinterpret_cast<sockaddr *>(&addr), len, &port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      ip = address_of(reinterpret_cast<sockaddr *>(&addr), len, &port);
  }
  socket_t socket() const override { return fd_; }

private:
  int fd_;
  std::string bytes_;
  std::size_t at_ = 0;
};

} // namespace

std::size_t Head::count(const std::string &name) const {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto &f) { return f.first == name; }));
}

// Gives the first field of that name, and "" both for a missing field and an empty one; callers
// use count() where the difference or a repetition matters.
std::string Head::value(const std::string &name) const {
  for (const auto &f : fields)
    if (f.first == name)
      return f.second;
  return "";
}

// Three outcomes: nullopt while the blank line has not arrived, a Head with an empty method when
// the text is malformed, or a full Head. `size` counts the blank line: in "GET / HTTP/1.1\r\nHost:
// a\r\n\r\n" the end is found at 23, so size is 27.
std::optional<Head> parse_head(const std::string &bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos)
    return std::nullopt;
  Head head;
  head.size = end + 4;
  std::vector<std::string> lines;
  // The bound end + 2 takes in the line break of the last header but not the blank line, so each
  // find succeeds and at least one line, possibly empty, is stored for front().
  for (std::size_t at = 0; at < end + 2;) {
    const auto eol = bytes.find("\r\n", at);
    lines.push_back(bytes.substr(at, eol - at));
    at = eol + 2;
  }
  const std::string &first = lines.front();
  const auto sp1 = first.find(' ');
  const auto sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
  Head bad;
  bad.size = head.size;
  // The request line must hold exactly two spaces, so method, target and version each have one
  // possible reading.
  if (sp2 == std::string::npos || first.find(' ', sp2 + 1) != std::string::npos)
    return bad;
  head.method = first.substr(0, sp1);
  head.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = first.substr(sp2 + 1);
  if (head.method.empty() || head.target.empty() || head.version.rfind("HTTP/1.", 0) != 0)
    return bad;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    const auto colon = line.find(':');
    // Refuses continuation lines, empty names and blanks before the colon, such as "Host : a". The
    // handlers parse the same bytes again, and strict syntax here keeps both readings of a field
    // alike.
    if (colon == 0 || colon == std::string::npos || line[0] == ' ' || line[0] == '\t' ||
        line.find_first_of(" \t") < colon)
      return bad;
    head.fields.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return head;
}

// Returns status 0 to let the request pass, otherwise the status and text to refuse it with. The
// Host count comes first because value() looks at the first field only, so a second one would go
// unchecked.
std::pair<int, std::string> screen(const Guard &guard, const Head &head) {
  if (head.count("host") != 1)
    return {400, "a request needs exactly one Host header"};
  if (!host_allowed(guard, head.value("host")))
    return {403, kForeignHost};
  if (head.count("x-zq-token") > 1)
    return {400, "give the token once"};
  // A token header takes precedence: when it is present, even if empty, the query's token is not
  // consulted.
  const std::string token = head.count("x-zq-token")
                                ? head.value("x-zq-token")
                                : query_value(head.target, "token").value_or("");
  if (!same_secret(token, guard.token))
    return {401, kNeedToken};
  return {0, ""};
}

void Handlers::answer(httplib::Stream &stream, bool live) {
  // The second argument asks the library to close after the response: true for plain requests,
  // false for live streams. In both cases one request is processed, and serve_one shuts the
  // sending side down afterwards.
  bool closed = false;
  process_request(stream, !live, closed, [](httplib::Request &) {});
}

// A connection still owned by the run() loop. It leaves pending_ either through close_pending,
// which closes `fd`, or through hand_over, which passes `fd` on to the task that answers.
struct Gate::Pending {
  int fd;
  std::string client;
  clock::time_point deadline;
  std::string bytes;
  std::optional<Head> head;
  std::size_t needed = 0; // head and body, once the head is read
  bool lingering = false; // refused: its answer is out, the rest is heard out
  std::size_t drained = 0;
};

// The workers that answer requests, one request each at a time.
struct Gate::Pool {
  // The threads start in the constructor's body, when all members are already built, including
  // those declared below, so work() can use the mutex and queue at once.
  explicit Pool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([this] { work(); });
  }
  void push(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    changed.notify_one();
  }
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        // Waking with an empty queue can only mean `done`, so a worker leaves once nothing is
        // queued. The task itself runs outside the lock, letting the other workers take theirs
        // meanwhile.
        changed.wait(lock, [&] { return done || !tasks.empty(); });
        if (tasks.empty())
          return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
  // The queued requests are still answered (quickly: the gate is closed).
  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
    for (std::thread &t : threads)
      t.join();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> threads;
  bool done = false;
};

Gate::Gate(Handlers &handlers, const Guard &guard, GateLimits limits)
    : handlers_(handlers), guard_(guard), limits_(limits),
      pool_(std::make_unique<Pool>(limits.workers)) {
  // Without a pipe the gate still works: poll ignores negative descriptors, and run() wakes at
  // least about once a second to look at stop_.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    wake_[0] = wake_[1] = -1;
}

// run() already drops the pool and the listening socket when it ends, so those steps matter for a
// gate that never ran. The workers are joined first because their tasks use this object's mutex_
// and busy_.
Gate::~Gate() {
  if (pool_)
    pool_->finish();
  for (auto &p : pending_)
    ::close(p->fd);
  if (listen_fd_ >= 0)
    ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0)
      ::close(fd);
}

// Tries each resolved address until one both binds and listens. Returns the port actually bound,
// read back from the socket, so asking for port 0 yields the one the system picked; -1 means
// failure.
int Gate::bind(const std::string &host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return -1;
  int fd = -1;
  for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0)
      continue;
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6) // "::" takes IPv4 clients too
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0)
    return -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int bound = -1;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    address_of(reinterpret_cast<sockaddr *>(&addr), len, &bound);
  listen_fd_ = fd;
  handlers_.set_running(fd);
  return bound;
}

void Gate::stop() {
  // The flag is set before the pipe is written, so the loop woken by the byte finds it set. The
  // byte is never read back: run() ends on it.
  stop_ = true;
  if (wake_[1] >= 0) [[maybe_unused]]
    auto n = ::write(wake_[1], "x", 1);
}

void Gate::close_pending(std::size_t index) {
  // The client's count goes down before the erase, which destroys `p`. Entries that reach 0 are
  // removed, so per_client_ does not grow with every address ever seen. Later indexes shift down
  // by one.
  Pending &p = *pending_[index];
  if (--per_client_[p.client] == 0)
    per_client_.erase(p.client);
  ::close(p.fd);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

// New connections are appended and erasing keeps their order, so the first match is the oldest. A
// null `client` matches any.
void Gate::evict_oldest(const std::string *client) {
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (!client || pending_[i]->client == *client) {
      close_pending(i);
      return;
    }
}

void Gate::admit(int fd, const std::string &client) {
  // The client's own limit is applied first: a client at its limit loses its own oldest
  // connection, which also frees a place in the total, before anyone else's is touched.
  // Connections already handed over are not counted.
  if (per_client_[client] >= limits_.per_client)
    evict_oldest(&client);
  if (pending_.size() >= limits_.total)
    evict_oldest(nullptr);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto p = std::make_unique<Pending>();
  p->fd = fd;
  p->client = client;
  p->deadline = clock::now() + limits_.head;
  ++per_client_[client];
  pending_.push_back(std::move(p));
}

void Gate::accept_all() {
  for (;;) {
    // One poll event can stand for several waiting clients, so accepting goes on until the
    // non-blocking socket has none left.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return; // EAGAIN: none left; out of descriptors: the next turn
    }
    admit(fd, address_of(reinterpret_cast<sockaddr *>(&addr), len));
  }
}

// Sends the answer in one non-blocking attempt and then only shuts the sending side. Closing at
// once with input unread can make TCP reset the connection, and the client could lose the answer;
// advance() therefore discards what still comes, up to a size and a new deadline.
void Gate::refuse(Pending &p, int status, const std::string &message) {
  const std::string body = message + "\n";
  const std::string text =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: {}\r\nCache-Control: no-store\r\n"
                  "Connection: close\r\n\r\n{}",
                  status, reason(status), body.size(), body);
  [[maybe_unused]] const auto n =
      ::send(p.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(p.fd, SHUT_WR);
  p.lingering = true;
  p.bytes.clear();
  p.deadline = clock::now() + limits_.linger;
}

// Reads what has arrived and, once the head is complete, checks it exactly once. False means the
// caller must close the connection; true means keep it, which includes a refused one that now
// lingers.
bool Gate::advance(Pending &p) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
    if (n == 0)
      return false; // the client closed it
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      return false;
    }
    if (p.lingering) {
      p.drained += static_cast<std::size_t>(n);
      if (p.drained > 4 * kMaxBody)
        return false;
      continue;
    }
    p.bytes.append(buf, static_cast<std::size_t>(n));
    // Stops as soon as the request is complete, or the unparsed bytes exceed the head's limit by
    // more than 4096. What is left stays in the socket, and the next poll reports it again.
    if (p.head && p.bytes.size() >= p.needed)
      break;
    if (!p.head && p.bytes.size() > limits_.max_head + 4096)
      break;
  }
  if (p.lingering)
    return true;
  if (!p.head) {
    p.head = parse_head(p.bytes);
    if (!p.head) {
      if (p.bytes.size() > limits_.max_head)
        refuse(p, 431, fmt::format("the request's head is larger than {} bytes", limits_.max_head));
      return true;
    }
    // A complete oversized head can arrive within one turn, so the limit is checked on the parsed
    // size as well as on the unfinished bytes above.
    if (p.head->size > limits_.max_head) {
      refuse(p, 431, fmt::format("the request's head is larger than {} bytes", limits_.max_head));
      return true;
    }
    if (p.head->method.empty()) {
      refuse(p, 400, "the request line or a header does not parse");
      return true;
    }
    if (const auto [status, message] = screen(guard_, *p.head); status != 0) {
      refuse(p, status, message);
      return true;
    }
    // The loop must know the full length before it hands a request over, and a body with a
    // transfer encoding does not announce one.
    if (p.head->count("transfer-encoding")) {
      refuse(p, 411, "give the body's length (Content-Length)");
      return true;
    }
    std::size_t length = 0;
    if (p.head->count("content-length")) {
      // At most 12 digits and nothing else, so stoull below can neither throw nor overflow.
      const std::string text = p.head->value("content-length");
      if (p.head->count("content-length") > 1 || text.empty() || text.size() > 12 ||
          text.find_first_not_of("0123456789") != std::string::npos) {
        refuse(p, 400, "Content-Length must be given once, as a number");
        return true;
      }
      length = std::stoull(text);
    }
    if (length > kMaxBody) {
      refuse(p, 413, fmt::format("the body is larger than {} bytes", kMaxBody));
      return true;
    }
    // With a 27-byte head and Content-Length 10, `needed` is 37. Without a body it equals the
    // head's size, so the request is already complete. The body gets its own time, counted from
    // here.
    p.needed = p.head->size + length;
    p.deadline = clock::now() + limits_.body;
  }
  return true;
}

void Gate::hand_over(Pending &p, bool stream) {
  const int fd = p.fd;
  std::string bytes = std::move(p.bytes);
  // The caller has checked that at least `needed` bytes are there, so this only cuts.
  bytes.resize(p.needed); // a request at a time: anything after it is not read
  {
    // Registered before the task can start, because the task's end undoes both; run() also needs
    // busy_ to find the sockets to shut down when it stops.
    std::lock_guard lock(mutex_);
    busy_.insert(fd);
    if (stream)
      ++streams_;
  }
  auto task = [this, fd, bytes = std::move(bytes), stream]() mutable {
    serve_one(fd, std::move(bytes), stream);
    // The descriptor leaves busy_ and is closed under one lock. Otherwise run() could shut down a
    // number that the system had already given to another connection.
    std::lock_guard lock(mutex_);
    busy_.erase(fd);
    ::close(fd);
    if (stream && --streams_ == 0)
      streams_done_.notify_all();
  };
  // A live stream would hold a worker for as long as it is open, so it gets a thread of its own;
  // streams_ stands in for the join that a detached thread cannot have.
  if (stream)
    std::thread(std::move(task)).detach();
  else
    pool_->push(std::move(task));
}

void Gate::serve_one(int fd, std::string bytes, bool live) {
  Connection connection(fd, std::move(bytes));
  handlers_.answer(connection, live);
  ::shutdown(fd, SHUT_WR);
}

void Gate::run() {
  std::vector<pollfd> fds;
  while (!stop_) {
    const auto now = clock::now();
    // Sleeps until the nearest deadline, but one second at most.
    auto next = now + std::chrono::seconds(1);
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto &p : pending_) {
      fds.push_back({p->fd, POLLIN, 0});
      next = std::min(next, p->deadline);
    }
    // The cast rounds down, so one millisecond is added: with 0.4 ms left the wait would otherwise
    // be 0 and the loop would spin until the deadline.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    const int n =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
    if (n < 0 && errno != EINTR)
      break;
    if (stop_)
      break;
    // The connections already open first: a new one may close the oldest.
    std::vector<int> readable;
    // Entries 0 and 1 are the wake pipe and the listener. Descriptors are collected rather than
    // indexes, since handling one connection may erase it from pending_ and shift the rest.
    for (std::size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents)
        readable.push_back(fds[i].fd);
    for (int fd : readable) {
      const auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const auto &p) { return p->fd == fd; });
      if (it == pending_.end())
        continue;
      const auto index = static_cast<std::size_t>(it - pending_.begin());
      Pending &p = **it;
      if (!advance(p)) {
        close_pending(index);
        continue;
      }
      if (!p.lingering && p.head && p.bytes.size() >= p.needed) {
        const std::string path = p.head->target.substr(0, p.head->target.find('?'));
        const bool stream = p.head->method == "GET" && path == "/api/events";
        bool full = false;
        if (stream) {
          // Stream threads lower streams_ at any time, hence the lock. Only this thread raises it,
          // so the limit still holds when hand_over counts the new stream a moment later.
          std::lock_guard lock(mutex_);
          full = streams_ >= limits_.streams;
        }
        if (full) {
          refuse(p, 503,
                 fmt::format("{} live streams are open already: close a page", limits_.streams));
          continue;
        }
        hand_over(p, stream);
        // The same bookkeeping as close_pending but without the close: the descriptor now belongs
        // to the task.
        if (--per_client_[p.client] == 0)
          per_client_.erase(p.client);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
      }
    }
    if (fds[1].revents)
      accept_all();
    // Too slow: closed without a word.
    const auto t = clock::now();
    // Runs backwards so that erasing an entry does not shift those still to be looked at. Arriving
    // bytes do not extend a deadline, so a client that trickles its head is closed too.
    for (std::size_t i = pending_.size(); i-- > 0;)
      if (pending_[i]->deadline <= t)
        close_pending(i);
  }
  // Stopping: nothing new is read; what is being answered ends at once.
  while (!pending_.empty())
    close_pending(pending_.size() - 1);
  handlers_.set_running(-1);
  ::close(listen_fd_);
  listen_fd_ = -1;
  {
    // The shutdown comes before the workers are joined: it wakes those waiting on a socket, which
    // would otherwise sit out their I/O timeout.
    std::lock_guard lock(mutex_);
    for (int fd : busy_)
      ::shutdown(fd, SHUT_RDWR);
  }
  pool_->finish();
  pool_.reset();
  std::unique_lock lock(mutex_);
  streams_done_.wait_for(lock, std::chrono::seconds(10), [&] { return streams_ == 0; });
}

} // namespace zqtool::serve
