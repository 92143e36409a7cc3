// SPDX-License-Identifier: MIT
#include "tap.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "open_pty.h"

namespace zqsim {

namespace {

// While the reader is behind (the pty full), writing is tried again this
// often; the bus is never held up meanwhile.
constexpr std::chrono::milliseconds kRetry{5};
constexpr size_t kChunk = 4096;

} // namespace

Tap::~Tap() {
  if (master_ >= 0)
    close(master_);
}

bool Tap::open(std::string &error) {
  int slave = -1;
  master_ = open_pty(path_, slave, error);
  if (master_ < 0)
    return false;
  // Not held open: with no slave open the master reports a hang-up, which
  // tells that nobody listens.
  close(slave);
  return true;
}

void Tap::put(const uint8_t *bytes, size_t n, Clock::time_point first,
              std::chrono::nanoseconds byte_time) {
  for (size_t i = 0; i < n; ++i)
    pending_.emplace_back(first + byte_time * static_cast<long>(i), bytes[i]);
  if (pending_.size() > kTapBuffer) {
    const size_t excess = pending_.size() - kTapBuffer;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(excess));
    dropped_ += excess;
  }
}

void Tap::clear() {
  pending_.clear();
  dropped_ = 0;
}

bool Tap::listener_present() {
  pollfd p{master_, POLLOUT, 0};
  if (poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP))
    return true;
  // A listener that left may have left bytes unread; the next one must not
  // get them, so they are flushed (through the slave: the master cannot).
  if (written_) {
    const int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave >= 0) {
      tcflush(slave, TCIFLUSH);
      close(slave);
    }
    written_ = false;
  }
  return false;
}

void Tap::pump(Clock::time_point now, std::optional<Clock::time_point> &wake) {
  if (pending_.empty() || master_ < 0)
    return;
  if (!listener_present()) { // nobody listens: the bytes pass unheard
    pending_.clear();
    return;
  }
  std::vector<uint8_t> chunk;
  for (;;) {
    chunk.clear();
    for (const auto &[at, byte] : pending_) {
      if (at > now || chunk.size() == kChunk)
        break;
      chunk.push_back(byte);
    }
    if (chunk.empty())
      break;
    const ssize_t n = write(master_, chunk.data(), chunk.size());
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        pending_.clear(); // nothing sensible to do with them
      else if (!wake || now + kRetry < *wake)
        wake = now + kRetry;
      return;
    }
    written_ = true;
    pending_.erase(pending_.begin(), pending_.begin() + n);
  }
  if (!pending_.empty() && (!wake || pending_.front().first < *wake))
    wake = pending_.front().first;
}

} // namespace zqsim
