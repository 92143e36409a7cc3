// SPDX-License-Identifier: MIT
// zqsim: serves simulated devices on virtual serial buses (pseudo-terminals).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <sys/prctl.h>

#include "replay.h"
#include "simulator.h"

namespace {

// Turns the command line into options, sets up signals and then serves either a recorded capture
// or simulated devices until told to stop. The signals must be blocked before either loop starts,
// because both get the mask that lets them in while sleeping. The handler and the loops share
// g_stop, which is volatile sig_atomic_t so that a handler may set it. Exit status 2 stands for
// bad arguments or an unreadable capture, 1 for a simulator that could not start.
volatile std::sig_atomic_t g_stop = 0;

// Just sets the flag, since little else is allowed inside a signal handler; the loop does the
// actual stopping.
extern "C" void on_signal(int) {
  g_stop = 1;
}

// Printed with fputs, so the %d in the text is output as it stands and not taken as a conversion.
const char kHelp[] =
    "usage: zqsim [options]\n"
    "Simulated devices on virtual serial buses (pseudo-terminals), steered\n"
    "through a line-based control channel on 127.0.0.1 (see sim/PROTOCOL.md).\n"
    "\n"
    "  --buses N              number of buses at start (default 1)\n"
    "  --control PORT         control port on 127.0.0.1 (default 0: any free port)\n"
    "  --link PATTERN         put a symlink to each bus's pty at PATTERN, %d = bus\n"
    "                         number from 1 (e.g. /tmp/zq/ttyZQ%d or\n"
    "                         $WINEPREFIX/dosdevices/com%d)\n"
    "  --name PATTERN         name reported for each bus (e.g. COM%d); default: the\n"
    "                         symlink if --link is given, else the pty path\n"
    "  --device ID[@BAUD][:MODEL]  put a device with this ID on every bus\n"
    "                         (repeatable); with @BAUD it answers only a host at\n"
    "                         that speed; with :MODEL it reports that model number\n"
    "                         (0x0B20: the ZQ-2 layout, REGISTERS.md)\n"
    "  --devices ID[@BAUD],...  several at once (e.g. 1@57600,2@1000000); an ID\n"
    "                         given twice puts two devices on it, whose replies\n"
    "                         both go out, one after the other (1,1,2)\n"
    "  --baud N               line speed of the devices given none (without it,\n"
    "                         they answer a host at any speed)\n"
    "  --line-timing          line timing on every bus: requests and replies take\n"
    "                         their wire time, replies come after the return delay\n"
    "  --echo                 every bus sends the host's bytes straight back, as a\n"
    "                         line with transmit and receive tied together does\n"
    "  --adapter-latency MS   every bus reaches the host through a USB serial\n"
    "                         bridge: bytes from the devices are held until MS\n"
    "                         milliseconds after the last one came in, or until 62\n"
    "                         are held, then delivered together (0: none)\n"
    "  --without-group-read ID,...  devices with these IDs do not support the\n"
    "                         group reads; every other device answers both:\n"
    "                         SYNC_READ (0x82 to 0xFE: address, length, IDs...)\n"
    "                         and BULK_READ (0x92 to 0xFE: 0x00, then length, ID,\n"
    "                         address per device), one reply per listed device\n"
    "                         in list order, an absent or silent one skipped\n"
    "  --exit-on-stdin-eof    stop when standard input ends\n"
    "  --help                 this text\n"
    "\n"
    "Prints one line when ready:\n"
    "  READY control=127.0.0.1:PORT bus1=NAME bus2=NAME ... tap1=PTY tap2=PTY ...\n"
    "\n"
    "  --replay FILE          instead of devices, one bus that answers as the capture\n"
    "                         FILE (recorded by the library: ZQLIB_CAPTURE or zqtool\n"
    "                         --capture) shows the line did: each request matched to\n"
    "                         the recorded one in turn, what came back after it sent\n"
    "                         with its recorded delays (late, broken or no reply);\n"
    "                         prints READY bus1=NAME requests=N, DEPARTED request K:\n"
    "                         ... for each request the recording does not have there,\n"
    "                         and REPLAYED n of m requests, d departures at the end\n"
    "                         (docs/capture.md). Only --link is used with it.\n"
    "and serves until SIGTERM or SIGINT. tapK is bus K's tap: a listen-only pty\n"
    "carrying every byte on the line, the host's and the devices', in line order\n"
    "(at the line's pace with --line-timing); a listener that falls behind loses\n"
    "the oldest bytes, never holds up the bus (zqtool trace decodes it).\n"
    "\n"
    "Example: zqsim --devices 1@57600,2@115200,3 --baud 1000000 --link /tmp/zq/ttyZQ%d\n";

// Base 0 lets strtol take decimal, hex and octal: 0x0B20 is 2848 and 010 is 8. Empty text and
// trailing characters, as in 12x, are refused. Values too large for a long come back as its limit
// and fail the range check. `out` is written only on success, so a default in it survives a
// failure.
bool parse_number(const char *s, int lo, int hi, int &out) {
  char *end = nullptr;
  const long v = std::strtol(s, &end, 0);
  if (!end || *end || end == s || v < lo || v > hi)
    return false;
  out = static_cast<int>(v);
  return true;
}

// Returns the exit status, so that main can report and leave in one statement.
int usage_error(const std::string &what) {
  std::fprintf(stderr, "zqsim: %s (see --help)\n", what.c_str());
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  zqsim::Options opt;
  std::string replay; // a capture to serve instead of devices
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps i past the value so that the loop does not read it as an option. The next argument is
    // taken whatever it looks like, even with leading dashes; null means there was none.
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--exit-on-stdin-eof") {
      opt.exit_on_stdin_eof = true;
    } else if (a == "--line-timing") {
      opt.line_timing = true;
    } else if (a == "--echo") {
      opt.echo = true;
    } else if (a == "--replay") {
      const char *v = value();
      if (!v)
        return usage_error(a + " needs a value");
      replay = v;
    } else if (a == "--buses" || a == "--control" || a == "--device" || a == "--link" ||
               a == "--name" || a == "--devices" || a == "--baud" || a == "--adapter-latency" ||
               a == "--without-group-read") {
      const char *v = value();
      if (!v)
        return usage_error(a + " needs a value");
      if (a == "--link") {
        opt.link_pattern = v;
      } else if (a == "--name") {
        opt.name_pattern = v;
      } else if (a == "--buses") {
        if (!parse_number(v, 1, 64, opt.buses))
          return usage_error("bad bus count " + std::string(v));
      } else if (a == "--control") {
        // Port 0 is allowed and asks for any free port; the READY line tells which one was taken.
        if (!parse_number(v, 0, 65535, opt.control_port))
          return usage_error("bad port " + std::string(v));
      } else if (a == "--adapter-latency") {
        if (!parse_number(v, 0, zqsim::kMaxAdapterLatencyMs, opt.adapter_latency_ms))
          return usage_error("bad latency " + std::string(v));
      } else if (a == "--without-group-read") {
        std::stringstream list(v);
        // An empty item between commas, as in 1,,2, is refused by parse_number(), while a comma at
        // the very end adds no item. Repeating the option adds to the list.
        for (std::string item; std::getline(list, item, ',');) {
          int id = 0;
          if (!parse_number(item.c_str(), 0, zqsim::kMaxDeviceId, id))
            return usage_error("bad device ID " + item);
          opt.without_group_read.push_back(id);
        }
      } else if (a == "--baud") {
        if (!parse_number(v, 1, zqsim::kMaxBaud, opt.baud))
          return usage_error("bad line speed " + std::string(v));
      } else {
        // --device goes through the same list code, so it takes several devices too, and repeated
        // options add up.
        std::stringstream list(v);
        for (std::string item; std::getline(list, item, ',');) {
          zqsim::DeviceSpec d;
          // The model is cut off first so that the speed ends where its number does. For
          // 1@57600:0x0B20 the head is 1@57600, giving ID 1 and speed 57600, and the model is read
          // after the colon. The order is fixed: in 1:2848@57600 the model text would be
          // 2848@57600, which is refused.
          const auto colon = item.find(':');
          const std::string head = item.substr(0, colon);
          const auto at = head.find('@');
          // Without an @, `at` is npos and substr() takes the whole head as the ID. A part that is
          // absent leaves its DeviceSpec field at the default.
          if (!parse_number(head.substr(0, at).c_str(), 0, zqsim::kMaxDeviceId, d.id))
            return usage_error("bad device ID " + item);
          if (at != std::string::npos &&
              !parse_number(head.c_str() + at + 1, 1, zqsim::kMaxBaud, d.baud))
            return usage_error("bad line speed in " + item);
          if (colon != std::string::npos &&
              !parse_number(item.c_str() + colon + 1, 1, 0xFFFF, d.model))
            return usage_error("bad model number in " + item);
          opt.devices.push_back(d);
        }
      }
    } else {
      return usage_error("unknown option " + a);
    }
  }

  // The signals are let in only while the loop sleeps in ppoll.
  sigset_t block, poll_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // Blocking closes the gap between the loop's look at g_stop and its sleep: a signal arriving
  // there would set the flag and the sleep would go on regardless. Blocked, it stays pending until
  // ppoll swaps the mask in. One that arrives during startup waits in the same way.
  sigprocmask(SIG_BLOCK, &block, &poll_mask);
  // poll_mask starts as the mask inherited from the parent process. Removing both signals lets
  // them through during the sleep even if the parent had them blocked.
  sigdelset(&poll_mask, SIGTERM);
  sigdelset(&poll_mask, SIGINT);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a control client that has gone then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Line timing and the adapter's timer wake the loop at exact times: let
  // the kernel wake it then, not up to its default slack (50 us) later.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  // Replay takes over before a Simulator is made, so the device and bus options play no part in
  // it.
  if (!replay.empty()) {
    std::vector<zqsim::RecordedExchange> recording;
    try {
      // A capture that cannot be loaded is reported by exception, which is turned into a message
      // and status 2 here.
      recording = zqsim::load_recording(replay);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "zqsim: %s: %s\n", replay.c_str(), e.what());
      return 2;
    }
    std::string link = opt.link_pattern; // bus 1's
    // The first %d becomes the bus number, so /tmp/zq/ttyZQ%d turns into /tmp/zq/ttyZQ1. A pattern
    // without %d is used as it is.
    if (const auto at = link.find("%d"); at != std::string::npos)
      link.replace(at, 2, "1");
    return zqsim::run_replay(recording, link, &g_stop, &poll_mask);
  }

  zqsim::Simulator sim(opt);
  std::string error;
  // start() must succeed before the READY line, since a program waiting for that line takes the
  // names and the port in it as usable.
  if (!sim.start(error)) {
    std::fprintf(stderr, "zqsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", sim.ready_line().c_str());
  // Output to a pipe is buffered in full, so without the flush a parent process waiting for READY
  // would see nothing while the loop runs.
  std::fflush(stdout);
  sim.run(&g_stop, &poll_mask);
  return 0;
}
