// SPDX-License-Identifier: MIT
// The console's door: its own listener in front of the HTTP handlers. One
// thread reads every new connection's request head (and body) itself,
// within deadlines and without a worker, and checks the Host and the token
// before anything is held for it; a connection that is too slow, too many
// or refused costs bounded time and is closed. Only a whole, authenticated
// request reaches a thread: the answers from a small pool of workers, the
// live event streams from threads of their own, so that open pages never
// hold up the requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "serve_http.h"
#include "serve_httplib.h"

namespace zqtool::serve {

struct GateLimits {
  // From the connection's opening to its request head's last byte.
  std::chrono::milliseconds head{2000};
  // From the head to the body's last byte.
  std::chrono::milliseconds body{3000};
  // A refused request's answer, and the unread rest of it heard out.
  std::chrono::milliseconds linger{1000};
  std::size_t max_head = 16 * 1024;
  // Connections still being read at once: from one client address, and in
  // all; a new one beyond either closes the oldest being read.
  std::size_t per_client = 16;
  std::size_t total = 256;
  std::size_t workers = 8;  // requests answered at once
  std::size_t streams = 64; // live event streams open at once
};

// What the door reads of a request head; the HTTP handlers parse it again.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> fields; // names lowercase
  std::size_t size = 0;                                    // bytes, with its blank line
  // The number of fields named `name`, and the first one's value.
  std::size_t count(const std::string &name) const;
  std::string value(const std::string &name) const;
};

// The head at the start of `bytes`: nullopt while it is not all there yet;
// a head whose request line or fields do not parse has an empty method.
std::optional<Head> parse_head(const std::string &bytes);

// The refusal a whole head gets before any worker sees it: {0, ""} when it
// may go on, else the status and the plain message.
std::pair<int, std::string> screen(const Guard &guard, const Head &head);

// The HTTP handlers (routes, pre-routing checks) driven on a connection the
// door hands over.
class Handlers : public httplib::Server {
public:
  // Answers the one request on `stream` (then the connection closes; a
  // live stream's answer does not say so, as it ends only when the client
  // goes).
  void answer(httplib::Stream &stream, bool live);
  // While running, the handlers' own loops (a live stream) keep going.
  void set_running(int fd) { svr_sock_ = fd; }
};

class Gate {
public:
  Gate(Handlers &handlers, const Guard &guard, GateLimits limits = {});
  ~Gate();

  // Listens on `host` (an address or a name) at `port` (0: a free one);
  // the port, or -1.
  int bind(const std::string &host, int port);
  // Serves until stop().
  void run();
  // Ends run(): the connections being read are closed, the requests being
  // answered and the streams end at once.
  void stop();

private:
  struct Pending;
  struct Pool;

  void accept_all();
  void admit(int fd, const std::string &client);
  void evict_oldest(const std::string *client);
  // Reads what came; false when the connection is done with (closed).
  bool advance(Pending &p);
  void refuse(Pending &p, int status, const std::string &message);
  void hand_over(Pending &p, bool stream);
  void serve_one(int fd, std::string bytes, bool live);
  void close_pending(std::size_t index);

  Handlers &handlers_;
  const Guard &guard_;
  GateLimits limits_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Pending>> pending_;
  std::map<std::string, std::size_t> per_client_; // pending connections
  std::unique_ptr<Pool> pool_;

  std::mutex mutex_; // what the serving threads share
  std::condition_variable streams_done_;
  std::set<int> busy_; // connections being answered or streamed
  std::size_t streams_ = 0;
};

} // namespace zqtool::serve
