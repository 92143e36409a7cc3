// SPDX-License-Identifier: MIT
// A device the test holds itself (Linux): a real pseudo-terminal whose
// master end the test keeps, while the library opens the slave path through
// a symbolic link that survives the device going and coming back. Closing
// the master is the device vanishing; never reading it is a stalled device.
// serve() answers PING, READ and WRITE from a 256-byte register table on a
// thread of its own, each reply one byte at a time with random gaps.
#pragma once

#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zqtest {

class PtyDevice {
public:
  enum class Mode {
    kBytewise,       // every reply byte by byte, 0..max_gap_us apart
    kVanishMidReply, // the header of the first reply, then the master closes
  };

  // `link`: the path the library opens (a symbolic link to the slave).
  explicit PtyDevice(std::string link) : link_(std::move(link)) {
    for (int i = 0; i < 256; ++i) {
      table_[i] = initial(i);
    }
    plug();
  }
  ~PtyDevice() {
    stop();
    if (master_ >= 0) {
      ::close(master_);
    }
    ::unlink(link_.c_str());
  }
  PtyDevice(const PtyDevice &) = delete;
  PtyDevice &operator=(const PtyDevice &) = delete;

  const std::string &path() const { return link_; }
  // What register `address` holds until it is written.
  static std::uint8_t initial(int address) { return static_cast<std::uint8_t>(address ^ 0x5A); }
  int master() const { return master_; }

  // A new pseudo-terminal behind the same link: the device is back.
  void plug() {
    stop();
    if (master_ >= 0) {
      ::close(master_);
    }
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0) << "posix_openpt: errno " << errno;
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    const char *slave = ::ptsname(master_);
    ASSERT_NE(slave, nullptr);
    ::unlink(link_.c_str());
    ASSERT_EQ(::symlink(slave, link_.c_str()), 0) << link_;
  }

  // The device vanishes: its end of the line closes.
  void unplug() {
    stop();
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
  }

  void serve(Mode mode, int max_gap_us = 200) {
    stop();
    running_ = true;
    thread_ = std::thread([this, mode, max_gap_us] { loop(mode, max_gap_us); });
  }

  void stop() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  int served() const { return served_.load(); }

private:
  void loop(Mode mode, int max_gap_us) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gap(0, max_gap_us);
    std::vector<std::uint8_t> in;
    while (running_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0 || (p.revents & POLLIN) == 0) {
        continue;
      }
      std::uint8_t chunk[512];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) {
        continue;
      }
      in.insert(in.end(), chunk, chunk + n);
      std::vector<std::uint8_t> request;
      while (take_packet(in, request)) {
        const std::vector<std::uint8_t> reply = answer(request);
        if (reply.empty()) {
          continue;
        }
        if (mode == Mode::kVanishMidReply) {
          write_all(reply.data(), 5);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          ::close(master_);
          master_ = -1;
          running_ = false;
          return;
        }
        for (std::uint8_t b : reply) {
          const int us = gap(random);
          if (us > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
          }
          write_all(&b, 1);
        }
        ++served_;
      }
    }
  }

  void write_all(const std::uint8_t *bytes, std::size_t n) {
    while (n > 0) {
      const ssize_t rc = ::write(master_, bytes, n);
      if (rc > 0) {
        bytes += rc;
        n -= static_cast<std::size_t>(rc);
      } else if (rc < 0 && errno != EINTR && errno != EAGAIN) {
        return;
      }
    }
  }

  // Cuts one complete instruction packet off the front of `in`, dropping
  // anything before a preamble.
  static bool take_packet(std::vector<std::uint8_t> &in, std::vector<std::uint8_t> &packet) {
    std::size_t start = 0;
    while (start + 1 < in.size() && !(in[start] == 0xFF && in[start + 1] == 0xFF)) {
      ++start;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(start));
    if (in.size() < 4 || in.size() < in[3] + 4u) {
      return false;
    }
    packet.assign(in.begin(), in.begin() + in[3] + 4);
    in.erase(in.begin(), in.begin() + in[3] + 4);
    return true;
  }

  // The reply to one instruction: none to broadcasts other than PING.
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t> &req) {
    const std::uint8_t id = req[2];
    const std::uint8_t instruction = req[4];
    std::vector<std::uint8_t> params;
    if (id == 0xFE && instruction != 0x01) {
      return {};
    }
    const std::uint8_t me = id == 0xFE ? 1 : id;
    if (instruction == 0x02 && req.size() >= 8) {
      for (int i = 0; i < req[6]; ++i) {
        params.push_back(table_[(req[5] + i) & 0xFF]);
      }
    } else if (instruction == 0x03 && req.size() >= 7) {
      for (std::size_t i = 6; i + 1 < req.size(); ++i) {
        table_[(req[5] + i - 6) & 0xFF] = req[i];
      }
    }
    std::vector<std::uint8_t> reply = {0xFF, 0xFF, me, static_cast<std::uint8_t>(params.size() + 2),
                                       0x00};
    reply.insert(reply.end(), params.begin(), params.end());
    unsigned sum = 0;
    for (std::size_t i = 2; i < reply.size(); ++i) {
      sum += reply[i];
    }
    reply.push_back(static_cast<std::uint8_t>(~sum));
    return reply;
  }

  std::string link_;
  int master_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> served_{0};
  std::uint8_t table_[256];
};

// A link path of the test's own in the temporary folder.
inline std::string pty_link(const char *name) {
  return testing::TempDir() + "zq-" + name + "-" + std::to_string(::getpid());
}

} // namespace zqtest

#endif
