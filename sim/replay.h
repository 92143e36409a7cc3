// SPDX-License-Identifier: MIT
// zqsim --replay FILE: a bus whose devices answer as a capture of the line
// (recorded by the library) shows they did. Each request the host sends is
// matched to the recorded one in turn; what the line brought back after it
// in the recording (replies, late, broken or none at all, and echoes) is
// sent again with the recorded delays. A request the recording does not
// have at that point is a departure, reported on standard output.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace zqsim {

// One recorded exchange: a request, and what came back after it (each
// chunk `after` seconds after the request).
struct RecordedExchange {
  struct Reply {
    double after = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> request;
  double time = 0;
  std::vector<Reply> replies;
};

// The exchanges of the first port of a capture that holds requests. Throws
// std::runtime_error when the file is no capture, or has no directions (a
// tap's, which cannot tell requests from replies).
std::vector<RecordedExchange> load_recording(const std::string &path);

// Serves the recording on a new pty until *stop; prints
// "READY bus1=PATH" when the host may open it, "DEPARTED ..." for each
// departure, and "REPLAYED n of m requests, d departures" at the end.
// `link`: a symlink to the pty, if not empty. Returns the exit status.
int run_replay(const std::vector<RecordedExchange> &recording, const std::string &link,
               volatile std::sig_atomic_t *stop, const sigset_t *poll_mask);

} // namespace zqsim
