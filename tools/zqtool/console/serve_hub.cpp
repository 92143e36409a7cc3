// SPDX-License-Identifier: MIT
#include "serve_hub.h"

#include <fmt/format.h>

namespace zqtool::serve {

// Numbers events in sequence, ring_[i] being number first_ + i, so publish() must raise first_
// whenever it drops the front, and take() turns a reader's position into an index by subtracting
// it.
void Hub::publish(const std::string &event, const std::string &data) {
  {
    std::lock_guard lock(mutex_);
    ring_.push_back(fmt::format("event: {}\ndata: {}\n\n", event, data));
    if (ring_.size() > capacity_) {
      ring_.pop_front();
      ++first_;
    }
  }
  changed_.notify_all();
}

std::string Hub::take(std::uint64_t &next, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return closed_ || next < first_ + ring_.size(); });
  std::string out;
  // A reader at 90 when first_ is 100 is told of a gap of 10 and resumes at 100.
  if (next < first_) {
    out = fmt::format("event: gap\ndata: {}\n\n", first_ - next);
    next = first_;
  }
  for (; next < first_ + ring_.size(); ++next)
    out += ring_[next - first_];
  return out;
}

std::uint64_t Hub::end() const {
  std::lock_guard lock(mutex_);
  return first_ + ring_.size();
}

void Hub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool Hub::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

} // namespace zqtool::serve
