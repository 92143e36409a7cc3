// SPDX-License-Identifier: MIT
#include "pty_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <unistd.h>

namespace zqtest {

PtyDevice::PtyDevice(std::string link, std::vector<std::uint8_t> ids) : link_(std::move(link)) {
  for (std::uint8_t id : ids) {
    devices_.emplace_back(id);
  }
  plug();
}

PtyDevice::~PtyDevice() {
  // The thread uses master_, so it has to be joined before the descriptor is closed.
  stop();
  if (master_ >= 0) {
    ::close(master_);
  }
  ::unlink(link_.c_str());
}

std::uint8_t PtyDevice::initial(int address) {
  static const zqsim::Device fresh(1);
  // The mask wraps the address into 0..255, so 256 reads register 0.
  return fresh.table()[static_cast<std::size_t>(address & 0xFF)];
}

void PtyDevice::plug() {
  stop();
  if (master_ >= 0) {
    ::close(master_);
  }
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // A failed ASSERT returns from plug() alone: the remaining steps are skipped, but the
  // constructor still completes and the test carries on, marked as failed.
  ASSERT_GE(master_, 0) << "posix_openpt: errno " << errno;
  ASSERT_EQ(::grantpt(master_), 0);
  ASSERT_EQ(::unlockpt(master_), 0);
  const char *slave = ::ptsname(master_);
  ASSERT_NE(slave, nullptr);
  ::unlink(link_.c_str());
  // symlink() does not replace an existing name, hence the unlink before it.
  ASSERT_EQ(::symlink(slave, link_.c_str()), 0) << link_;
}

void PtyDevice::unplug() {
  stop();
  if (master_ >= 0) {
    ::close(master_);
    // Marks the end as closed, so that a later plug() or the destructor does not close a
    // descriptor number that may since belong to something else.
    master_ = -1;
  }
}

void PtyDevice::serve(Mode mode, int max_gap_us) {
  // Joining first leaves stall_ to one thread at a time, and assigning to a std::thread that is
  // still joinable would terminate the program. served_ is not reset, so it counts on across
  // calls.
  stop();
  stall_ = {};
  running_ = true;
  thread_ = std::thread([this, mode, max_gap_us] { loop(mode, max_gap_us); });
}

void PtyDevice::stop() {
  // The loop reads this flag once per round, after finishing the replies in hand; kLate replies
  // still queued are dropped. A thread that ended by itself in kVanishMidReply still needs the
  // join.
  running_ = false;
  if (thread_.joinable()) {
    thread_.join();
  }
}

void PtyDevice::loop(Mode mode, int max_gap_us) {
  // The fixed seed gives each serve() with the same max_gap_us the same sequence of gaps.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> gap(0, max_gap_us);
  zqsim::FrameParser frames;
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Due> due; // kLate: the replies not yet sent, each with its time
  auto last_look = Clock::now();
  while (running_) {
    const auto now = Clock::now();
    stall_ = std::max(stall_, now - last_look);
    last_look = now;
    int wait_ms = 5;
    for (auto it = due.begin(); it != due.end();) {
      const auto left = it->at - Clock::now();
      if (left <= Clock::duration::zero()) {
        write_all(it->bytes.data(), it->bytes.size());
        it = due.erase(it);
        continue;
      }
      // Rounds down, so the poll does not overshoot a due reply: 2.7 ms left waits 2 ms, and under
      // 1 ms the loop polls without waiting.
      wait_ms = std::min<int>(
          wait_ms,
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
      ++it;
    }
    pollfd p{master_, POLLIN, 0};
    // A timeout also ends the round here, back to the queue and the running_ check.
    if (::poll(&p, 1, wait_ms) <= 0 || (p.revents & POLLIN) == 0) {
      continue;
    }
    std::uint8_t chunk[512];
    const ssize_t n = ::read(master_, chunk, sizeof chunk);
    for (ssize_t i = 0; i < n; ++i) {
      const auto frame = frames.push(chunk[i]);
      if (!frame) {
        continue;
      }
      // Devices of any speed: the pty carries no line speed of its own.
      const std::vector<zqsim::Reply> replies = zqsim::respond(devices_, *frame, {});
      if (mode == Mode::kLate) {
        for (const zqsim::Reply &reply : replies) {
          // Replies can overtake each other: with gaps of 900 and 100 us, the second of two
          // requests read together is answered first. The pieces' own delays are ignored here.
          Due d{Clock::now() + std::chrono::microseconds(gap(random)), {}};
          for (const zqsim::Piece &piece : reply.pieces) {
            d.bytes.insert(d.bytes.end(), piece.bytes.begin(), piece.bytes.end());
          }
          due.push_back(std::move(d));
        }
        // Counts requests, not replies, and in this mode as soon as the replies are queued, before
        // they are written.
        served_ += replies.empty() ? 0 : 1;
        continue;
      }
      for (const zqsim::Reply &reply : replies) {
        for (const zqsim::Piece &piece : reply.pieces) {
          std::this_thread::sleep_for(piece.delay);
          if (mode == Mode::kVanishMidReply) {
            write_all(piece.bytes.data(), std::min<std::size_t>(piece.bytes.size(), 5));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ::close(master_);
            master_ = -1;
            running_ = false;
            return;
          }
          for (std::uint8_t b : piece.bytes) {
            if (const int us = gap(random); us > 0) {
              std::this_thread::sleep_for(std::chrono::microseconds(us));
            }
            write_all(&b, 1);
          }
        }
      }
      served_ += replies.empty() ? 0 : 1;
    }
  }
}

void PtyDevice::write_all(const std::uint8_t *bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t rc = ::write(master_, bytes, n);
    // A short write moves on to the remaining bytes; EINTR and EAGAIN try again, and other errors
    // drop the rest without a report.
    if (rc > 0) {
      bytes += rc;
      n -= static_cast<std::size_t>(rc);
    } else if (rc < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

std::string pty_link(const char *name) {
  // The process ID keeps test programs running side by side off each other's links; within one
  // program the names must differ.
  return testing::TempDir() + "zq-" + name + "-" + std::to_string(::getpid());
}

} // namespace zqtest
