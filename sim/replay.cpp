// SPDX-License-Identifier: MIT
#include "replay.h"

#include "capture_read.h"
#include "open_pty.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>

#include <poll.h>
#include <unistd.h>

namespace zqsim {

namespace {

// Two digits and the terminator fill `two`. FF 01 gives "FF01"; no bytes give "-", so a message
// never has a gap where the request should be.
std::string hex(const std::vector<std::uint8_t> &bytes) {
  std::string s;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    s += two;
  }
  return s.empty() ? "-" : s;
}

// The monotonic clock does not jump when the system time is set, so replies already queued keep
// their delays.
double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A reply chunk due at `at` (monotonic seconds).
struct Due {
  double at;
  // Points into the recording given to run_replay, which must stay alive and unchanged while the
  // entry is queued.
  const std::vector<std::uint8_t> *bytes;
};

} // namespace

std::vector<RecordedExchange> load_recording(const std::string &path) {
  const zqtool::capture::Capture cap = zqtool::capture::read(path);
  std::vector<RecordedExchange> out;
  bool directions = false;
  // One past the last port index stands for "none chosen yet"; the first chunk going out replaces
  // it.
  std::size_t port = cap.ports.size();
  for (const auto &c : cap.chunks) {
    if (!c.direction.empty())
      directions = true;
    if (c.direction == "out" && port == cap.ports.size())
      port = c.port;
  }
  if (!directions)
    throw std::runtime_error("the capture gives no directions (a tap's): replay needs one the "
                             "library recorded (ZQLIB_CAPTURE, zqtool --capture)");
  // Each request is one packet (FF FF ID LEN, then LEN bytes), whether it
  // left in one write or several; what went out without a packet's start
  // is a request of its own up to the end of its write.
  bool whole = true; // the last request is complete
  for (const auto &c : cap.chunks) {
    if (c.port != port)
      continue;
    if (c.direction != "out") {
      // Anything that comes back closes the request, even a packet cut short: the next byte out
      // starts a new exchange.
      whole = true;
      if (!out.empty()) // what came before the first request answers nothing
        out.back().replies.push_back({c.time - out.back().time, c.bytes});
      continue;
    }
    for (const std::uint8_t b : c.bytes) {
      // The exchange takes the time of the write that held its first byte, and its reply delays
      // count from there even if the packet took several writes.
      if (whole)
        out.push_back({{}, c.time, {}});
      std::vector<std::uint8_t> &r = out.back().request;
      r.push_back(b);
      // A lone FF may still become a packet's start, so it counts as framed until the second byte
      // decides.
      const bool framed = r[0] == 0xFF && (r.size() < 2 || r[1] == 0xFF);
      // LEN counts the bytes after itself, hence the 4. FF FF 01 02 01 FB is whole at 2 + 4 = 6
      // bytes; a seventh byte would open the next request.
      whole = framed && r.size() >= 4 && r.size() == static_cast<std::size_t>(r[3]) + 4;
    }
    // At the end of a write an unframed request is closed, while an unfinished packet stays open
    // for the next write: 41 42 ends here, FF FF 01 goes on.
    if (!out.empty() && !out.back().request.empty()) {
      const std::vector<std::uint8_t> &r = out.back().request;
      if (!(r[0] == 0xFF && (r.size() < 2 || r[1] == 0xFF)))
        whole = true;
    }
  }
  return out;
}

// Each turn of the loop writes the replies that are due, waits for input or the next due time,
// then cuts the input into packets and hands each to take_request, which queues the recorded
// replies.
int run_replay(const std::vector<RecordedExchange> &recording, const std::string &link,
               volatile std::sig_atomic_t *stop, const sigset_t *poll_mask) {
  std::string path, error;
  int slave = -1;
  const int master = open_pty(path, slave, error);
  if (master < 0) {
    std::fprintf(stderr, "zqsim: %s\n", error.c_str());
    return 1;
  }
  std::string name = path;
  if (!link.empty()) {
    // symlink fails if the name exists, so a link left by an earlier run goes first.
    unlink(link.c_str());
    if (symlink(path.c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "zqsim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
      return 1;
    }
    name = link;
  }
  std::printf("READY bus1=%s requests=%zu\n", name.c_str(), recording.size());
  // Into a pipe the line would otherwise sit in the buffer while the reader waits for it.
  std::fflush(stdout);

  std::size_t next = 0;   // the recorded request expected next
  std::size_t served = 0; // requests matched
  std::size_t departures = 0;
  std::size_t heard = 0; // requests the host sent
  std::vector<std::uint8_t> input;
  std::deque<Due> due;
  const auto depart = [&](const std::string &what) {
    ++departures;
    std::printf("DEPARTED request %zu: %s\n", heard, what.c_str());
    std::fflush(stdout);
  };
  const auto take_request = [&](const std::vector<std::uint8_t> &request) {
    ++heard;
    // The search only goes forward. With next at 3 and a match at 5, two requests are reported as
    // skipped and next becomes 6; with no match next stays, so one foreign request does not lose
    // the place.
    std::size_t match = next;
    while (match < recording.size() && recording[match].request != request)
      ++match;
    if (match == recording.size()) {
      depart(hex(request) + (next < recording.size() ? " is not in the recording (next there: " +
                                                           hex(recording[next].request) + ")"
                                                     : " comes after the recording's end"));
      return;
    }
    if (match != next)
      depart(hex(request) + " skips " + std::to_string(match - next) +
             " recorded request(s) from " + hex(recording[next].request));
    const double t0 = now_s();
    for (const auto &r : recording[match].replies)
      due.push_back({t0 + r.after, &r.bytes});
    // Replies to an earlier request may still be queued and due later than the new ones. Sorting
    // by time interleaves them; the stable sort keeps chunks due at the same moment in recorded
    // order.
    std::stable_sort(due.begin(), due.end(),
                     [](const Due &a, const Due &b) { return a.at < b.at; });
    next = match + 1;
    ++served;
  };

  while (!*stop) {
    const double now = now_s();
    while (!due.empty() && due.front().at <= now) {
      const auto &bytes = *due.front().bytes;
      std::size_t done = 0;
      while (done < bytes.size()) {
        // A short write moves `done` on; EINTR and EAGAIN try the same bytes again, and another
        // error drops the rest of the chunk.
        const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0)
          done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
          break;
      }
      due.pop_front();
    }
    timespec wait{0, 100 * 1000000}; // at most 100 ms between looks at the stop flag
    if (!due.empty()) {
      // The clock is read again because the writes took time. A due time already past gives a zero
      // wait, not a negative one.
      const double left = std::max(0.0, due.front().at - now_s());
      if (left < 0.1) {
        wait.tv_sec = 0;
        wait.tv_nsec = static_cast<long>(left * 1e9);
      }
    }
    pollfd p{master, POLLIN, 0};
    const int ready = ppoll(&p, 1, &wait, poll_mask);
    // An interrupted wait lands here too and goes back to the loop's test of the stop flag.
    if (ready <= 0 || (p.revents & POLLIN) == 0)
      continue;
    std::uint8_t buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
      continue;
    input.insert(input.end(), buf, buf + n);
    // Whole instruction packets (FF FF ID LEN ...); bytes before a packet's
    // start are a departure of their own.
    for (;;) {
      std::size_t start = 0;
      // The scan stops at the last byte, which may be the first FF of a pair still arriving. 00 FF
      // FF 01 reports 00 and keeps the rest; 00 01 alone reports nothing until more comes.
      while (start + 1 < input.size() && !(input[start] == 0xFF && input[start + 1] == 0xFF))
        ++start;
      if (start > 0 && start + 1 < input.size()) {
        ++heard;
        depart("stray bytes " + hex(std::vector<std::uint8_t>(
                                    input.begin(), input.begin() + static_cast<long>(start))));
        input.erase(input.begin(), input.begin() + static_cast<long>(start));
      }
      if (input.size() < 4 || input[0] != 0xFF || input[1] != 0xFF)
        break;
      const std::size_t size = static_cast<std::size_t>(input[3]) + 4;
      // A packet still incomplete stays in `input` for the next read.
      if (input.size() < size)
        break;
      take_request(
          std::vector<std::uint8_t>(input.begin(), input.begin() + static_cast<long>(size)));
      input.erase(input.begin(), input.begin() + static_cast<long>(size));
    }
  }
  std::printf("REPLAYED %zu of %zu requests, %zu departures\n", served, recording.size(),
              departures);
  std::fflush(stdout);
  if (!link.empty())
    unlink(link.c_str());
  close(master);
  close(slave);
  return 0;
}

} // namespace zqsim
