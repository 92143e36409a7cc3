// SPDX-License-Identifier: MIT
// A device the test holds itself (Linux): a real pseudo-terminal whose
// master end the test keeps, while the library opens the slave path through
// a symbolic link that survives the device going and coming back. Closing
// the master is the device vanishing; never reading it is a stalled device.
// serve() answers on a thread of its own through the simulator's device
// model (device 1 unless told otherwise), each reply one byte at a time with
// random gaps, or whole and late.
#pragma once

#ifndef _WIN32

#include "device.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zqtest {

class PtyDevice {
public:
  enum class Mode {
    kBytewise,       // every reply byte by byte, 0..max_gap_us apart
    kVanishMidReply, // the header of the first reply, then the master closes
    kLate,           // every reply whole, 0..max_gap_us after its request was read,
                     // each on its own clock (a late reply delays no other)
  };

  // `link`: the path the library opens (a symbolic link to the slave).
  explicit PtyDevice(std::string link, std::vector<std::uint8_t> ids = {1});
  ~PtyDevice();
  PtyDevice(const PtyDevice &) = delete;
  PtyDevice &operator=(const PtyDevice &) = delete;

  const std::string &path() const { return link_; }
  // What register `address` of a device holds until it is written.
  static std::uint8_t initial(int address);
  int master() const { return master_; }
  // The devices: to look at or change while the device is not serving.
  std::vector<zqsim::Device> &devices() { return devices_; }

  // A new pseudo-terminal behind the same link: the device is back.
  void plug();
  // The device vanishes: its end of the line closes.
  void unplug();

  void serve(Mode mode, int max_gap_us = 200);
  void stop();

  // Requests answered so far.
  int served() const { return served_.load(); }
  // The longest the device went without a look at its line while serving
  // (it looks at least every 5 ms): how long a loaded machine held it up.
  // Read after stop().
  std::chrono::steady_clock::duration longest_stall() const { return stall_; }

private:
  void loop(Mode mode, int max_gap_us);
  void write_all(const std::uint8_t *bytes, std::size_t n);

  std::string link_;
  int master_ = -1;
  std::vector<zqsim::Device> devices_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> served_{0};
  std::chrono::steady_clock::duration stall_{}; // the device thread's
};

// A link path of the test's own in the temporary folder.
std::string pty_link(const char *name);

} // namespace zqtest

#endif
