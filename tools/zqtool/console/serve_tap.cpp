// SPDX-License-Identifier: MIT
// The console's ear on the line: reads the listening port, decodes what it
// hears and publishes it to the pages, within a rate they can take.
#include "serve_tap.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "listen_port.h"
#include "trace_decode.h"

namespace zqtool::serve {

bool Tap::open(const std::string &path, int baud) {
  path_ = path;
  fd_ = open_listen_port(path, baud);
  return fd_ >= 0;
}

void Tap::start(const RegisterMap &map, Hub &hub, std::chrono::steady_clock::time_point start) {
  thread_ = std::thread([this, &map, &hub, start] { run(map, hub, start); });
}

Tap::~Tap() {
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  if (fd_ >= 0)
    ::close(fd_);
}

void Tap::run(const RegisterMap &map, Hub &hub, std::chrono::steady_clock::time_point start) {
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double budget = kMaxRate, refilled = 0;
  std::uint64_t skipped = 0; // entries not shown since the last one shown
  const auto admit = [&] {
    const double t = seconds();
    budget = std::min(kMaxRate, budget + (t - refilled) * kMaxRate);
    refilled = t;
    if (budget < 1)
      return false;
    budget -= 1;
    if (skipped > 0)
      hub.publish("trace", nlohmann::json{{"time", t},
                                          {"kind", "skipped"},
                                          {"id", nullptr},
                                          {"checksum_ok", false},
                                          {"count", std::exchange(skipped, 0)}}
                               .dump());
    return true;
  };
  const auto publish = [&](const std::vector<trace::Event> &events) {
    for (const trace::Event &e : events) {
      if (admit()) {
        // With the bytes as heard, so that the page can save a capture.
        auto j = e.to_json(map);
        std::string raw;
        for (const std::uint8_t b : e.raw)
          raw += fmt::format("{:02X}", b);
        j["raw"] = raw;
        hub.publish("trace", j.dump());
      } else
        ++skipped;
    }
    if (events.empty() && skipped > 0) // quiet now: the count comes out
      admit();
  };
  trace::Decoder decoder(kGap);
  std::uint8_t buf[4096];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kGap * 1000) + 1);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0) { // silent: what is held comes out
      publish(decoder.flush());
      continue;
    }
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0)
      publish(decoder.feed(buf, static_cast<std::size_t>(n), seconds()));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  publish(decoder.flush());
  if (!stop_)
    hub.publish("tap", nlohmann::json{{"open", false},
                                      {"message", fmt::format("the tap {} went away: the "
                                                              "trace has stopped",
                                                              path_)}}
                           .dump());
}

} // namespace zqtool::serve
