// SPDX-License-Identifier: MIT
// zqbench --baseline: the library's exchanges against the machine's own limit,
// measured in the same run on the same pseudo-terminal.
//
// A responder thread owns the pty's master and answers through the
// simulator's device model (devices 1 to 5), each reply in one write: a word
// read of device 1 with an 8-byte reply (5-byte header, 3-byte body), a ping
// of device 1 with 6 bytes, a ping of any other ID with nothing, and a
// broadcast ping with one 6-byte reply per scan device (the time the last
// one was written is kept).
//
// The slave is opened twice: first with a plain open() for the raw side, then
// with ZQ_OpenPort, which makes the terminal exclusive (after that a plain
// open is refused unless the caller is root). The two sides then take turns,
// one exchange each, so that both see the same machine. The raw side sends
// the same request bytes and reads the reply the way the library must
// (header, then the body it announces) with the fewest system calls:
// write, poll, read of the header, read of the body. For the word reads,
// three more raw exchanges take their turns, adding the library's other
// calls one by one (the input purge, the wait before the body), so the
// table can say where the library's extra time goes.
//
// Also measured: the CPU time of a thread waiting for an absent device, how
// far past its deadline a timed-out ping ends (against one raw ppoll of the
// same length), heap allocations per library call (alloc_count.c), and how
// soon a scan returns after the responder wrote its last reply.
//
// Every thread runs on one CPU: on a small virtual machine a pty round trip
// that wakes a thread on the other CPU varies from run to run by more than
// anything measured here.
#include "baseline.h"

#include "alloc_count.h"
#include "device.h"
#include "zqlib.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

namespace zqbench {
namespace {

constexpr std::int32_t kBaud = 1000000;
constexpr std::uint8_t kDevice = 1;  // answers reads and pings
constexpr std::uint8_t kAbsent = 77; // never answers
constexpr std::uint8_t kBroadcast = 0xFE;
constexpr std::uint8_t kScanIds[] = {1, 2, 3, 4, 5};
constexpr std::uint32_t kScanDevices = sizeof kScanIds;
constexpr std::uint8_t kReadAddress = 0x24;
constexpr std::uint8_t kWordLow = 0x34;
constexpr std::uint8_t kWordHigh = 0x12;
constexpr std::uint8_t kInstPing = 0x01;
constexpr std::uint8_t kInstRead = 0x02;
// The library's reply budget for a ping at 1 Mbit/s with the default offset:
// 20 ms + 12 bytes x 10 us, truncated; a reception ends 1 ms past it.
constexpr std::int64_t kPingBudgetMs = 20;
constexpr std::int64_t kSlackMs = 1;
// The raw side gives up on a reply after this long (never reached normally).
constexpr int kRawGiveUpMs = 1000;

constexpr double kNsPerUs = 1e3;
constexpr double kNsPerMs = 1e6;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- Statistics -------------------------------------------------------------

double quantile(std::vector<double> v, double q) {
  if (v.empty()) {
    return 0.0;
  }
  std::sort(v.begin(), v.end());
  if (q == 0.5 && v.size() % 2 == 0) {
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
  }
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}
double median(const std::vector<double> &v) {
  return quantile(v, 0.5);
}

// ---- The responder ----------------------------------------------------------

class Responder {
public:
  explicit Responder(int master) : master_(master) {}

  bool start() {
    if (pipe2(stop_, O_CLOEXEC) != 0) {
      return false;
    }
    return pthread_create(&thread_, nullptr, &Responder::entry, this) == 0;
  }

  void stop() {
    const char byte = 0;
    if (write(stop_[1], &byte, 1) != 1) {
      std::perror("responder stop");
    }
    pthread_join(thread_, nullptr);
    close(stop_[0]);
    close(stop_[1]);
  }

  // Scans answered so far, and when the last reply of the latest was
  // written (CLOCK_MONOTONIC, ns). The time is stored before the count.
  std::uint32_t scans() const { return scans_.load(std::memory_order_acquire); }
  std::int64_t last_scan_write() const { return last_scan_write_.load(std::memory_order_relaxed); }

private:
  static void *entry(void *self) {
    static_cast<Responder *>(self)->run();
    return nullptr;
  }

  void run() {
    std::uint8_t in[512];
    for (;;) {
      pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (p[1].revents != 0) {
        return;
      }
      if ((p[0].revents & POLLIN) == 0) {
        continue; // a hang-up while no slave is open: wait for the stop
      }
      const ssize_t rc = read(master_, in, sizeof in);
      for (ssize_t i = 0; i < rc; ++i) {
        if (const auto frame = frames_.push(in[i])) {
          answer(*frame);
        }
      }
    }
  }

  void put(const std::vector<std::uint8_t> &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t rc = write(master_, bytes.data() + done, bytes.size() - done);
      if (rc > 0) {
        done += static_cast<std::size_t>(rc);
      } else if (rc < 0 && errno != EINTR) {
        return;
      }
    }
  }

  // The devices carry the request out; each reply goes in one write. A ping
  // of an absent ID, like anything else no device answers, gets nothing.
  void answer(const zqsim::Bytes &frame) {
    for (const zqsim::Reply &reply : zqsim::respond(devices_, frame, {})) {
      reply_.clear();
      for (const zqsim::Piece &piece : reply.pieces) {
        reply_.insert(reply_.end(), piece.bytes.begin(), piece.bytes.end());
      }
      put(reply_);
    }
    if (frame[2] == kBroadcast && frame[4] == kInstPing) {
      last_scan_write_.store(now_ns(), std::memory_order_relaxed);
      scans_.fetch_add(1, std::memory_order_release);
    }
  }

  static std::vector<zqsim::Device> scan_devices() {
    static_assert(kScanIds[0] == kDevice);
    std::vector<zqsim::Device> devices(std::begin(kScanIds), std::end(kScanIds));
    // The word read's value, as goal and present position (which follows
    // the goal when read).
    devices[0].poke(zqsim::kRegGoalPosition, {kWordLow, kWordHigh});
    devices[0].poke(kReadAddress, {kWordLow, kWordHigh});
    return devices;
  }

  int master_;
  int stop_[2] = {-1, -1};
  pthread_t thread_{};
  std::vector<zqsim::Device> devices_ = scan_devices();
  zqsim::FrameParser frames_;
  std::vector<std::uint8_t> reply_;
  std::atomic<std::uint32_t> scans_{0};
  std::atomic<std::int64_t> last_scan_write_{0};
};

// ---- The raw side -----------------------------------------------------------

// Reads exactly `n` bytes. With `wait_first` it polls before the first read
// (nothing can be there yet); otherwise it reads at once and polls only when
// the read comes back short. With `timed` it waits the way the library does:
// ppoll until a deadline, the time left computed from the clock.
bool raw_receive(int fd, std::uint8_t *buffer, std::size_t n, bool wait_first, int timeout_ms,
                 bool timed = false) {
  const std::int64_t deadline = timed ? now_ns() + std::int64_t{timeout_ms} * 1000000 : 0;
  std::size_t got = 0;
  bool wait = wait_first;
  while (got < n) {
    if (wait) {
      pollfd p{fd, POLLIN, 0};
      int rc = 0;
      if (timed) {
        const std::int64_t left = std::max<std::int64_t>(deadline - now_ns(), 0);
        const timespec ts{static_cast<time_t>(left / 1000000000),
                          static_cast<long>(left % 1000000000)};
        rc = ppoll(&p, 1, &ts, nullptr);
      } else {
        rc = poll(&p, 1, timeout_ms);
      }
      if (rc < 0 && errno == EINTR) {
        continue;
      }
      if (rc <= 0) {
        return false;
      }
    }
    const ssize_t rc = read(fd, buffer + got, n - got);
    if (rc > 0) {
      got += static_cast<std::size_t>(rc);
    } else if (rc == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
    wait = true;
  }
  return true;
}

bool raw_send(int fd, const std::vector<std::uint8_t> &bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// One status packet the way the library takes it: the 5-byte header after a
// wait, then the rest it announces, read at once. With `like_library`, with
// the library's waits: ppoll to a deadline before the header and before the
// body.
bool raw_reply(int fd, std::uint8_t *buffer, std::size_t body, bool like_library = false) {
  return raw_receive(fd, buffer, 5, true, kRawGiveUpMs, like_library) &&
         raw_receive(fd, buffer + 5, body, like_library, kRawGiveUpMs, like_library);
}

// The raw exchanges: the fewest system calls, and two that add, one by one,
// the calls the library makes besides (to see where a difference goes).
enum class RawWay {
  kFewest,    // write, poll, read 5, read rest
  kFlush,     // ioctl(TCFLSH, TCIFLUSH) first
  kFlushWait, // the library's calls: TCFLSH, write, ppoll, read 5, ppoll, read 3
  kDrainRead, // kFewest after a read that finds nothing, instead of TCFLSH
};

bool raw_exchange(int fd, RawWay way, const std::vector<std::uint8_t> &request, std::uint8_t *reply,
                  std::size_t body) {
  if ((way == RawWay::kFlush || way == RawWay::kFlushWait) && ioctl(fd, TCFLSH, TCIFLUSH) != 0) {
    return false;
  }
  if (way == RawWay::kDrainRead) {
    std::uint8_t stale[64];
    while (read(fd, stale, sizeof stale) > 0) {
    }
  }
  return raw_send(fd, request) && raw_reply(fd, reply, body, way == RawWay::kFlushWait);
}

// ---- Unit costs ---------------------------------------------------------------

// One clock read (the library reads the clock about seven times an
// exchange): the median over batches, in ns.
double clock_read_cost() {
  constexpr int kBatches = 31;
  constexpr int kPerBatch = 1000;
  std::vector<double> per_call;
  for (int b = 0; b < kBatches; ++b) {
    const std::int64_t t0 = now_ns();
    for (int i = 0; i < kPerBatch; ++i) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      asm volatile("" : : "r"(&ts) : "memory");
    }
    per_call.push_back(static_cast<double>(now_ns() - t0) / kPerBatch);
  }
  return median(per_call);
}

// ---- The run ----------------------------------------------------------------

struct Options {
  long exchanges = 20000; // word reads and pings, each side
  int waits = 50;         // timed-out pings (and raw waits)
  int scans = 50;         // scans (and raw scans)
  int cpu = -1;           // -1: the CPU the program starts on
  bool pin = true;        // --no-pin: threads go where the scheduler puts them
};

bool parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char *name, long &out) {
      const std::string prefix = std::string(name) + "=";
      if (a.rfind(prefix, 0) != 0) {
        return false;
      }
      out = std::strtol(a.c_str() + prefix.size(), nullptr, 10);
      return true;
    };
    long v = 0;
    if (a == "--baseline") {
      continue;
    }
    if (a == "--no-pin") {
      o.pin = false;
      continue;
    }
    if (value("--exchanges", v) && v > 0) {
      o.exchanges = v;
    } else if (value("--waits", v) && v > 0) {
      o.waits = static_cast<int>(v);
    } else if (value("--scans", v) && v > 0) {
      o.scans = static_cast<int>(v);
    } else if (value("--cpu", v) && v >= 0) {
      o.cpu = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "usage: zqbench --baseline [--exchanges=N] [--waits=N] [--scans=N] "
                           "[--cpu=N | --no-pin]\n");
      return false;
    }
  }
  return true;
}

std::string load_average() {
  char text[128] = {};
  FILE *f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) {
    return "?";
  }
  if (std::fgets(text, sizeof text, f) == nullptr) {
    text[0] = 0;
  }
  std::fclose(f);
  std::string s = text;
  // The three averages only.
  std::size_t cut = 0;
  for (int fields = 0; fields < 3 && cut != std::string::npos; ++fields) {
    cut = s.find(' ', cut + 1);
  }
  return cut == std::string::npos ? s : s.substr(0, cut);
}

bool make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    return false;
  }
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

struct Row {
  std::string figure;
  std::string library;
  std::string raw;
  std::string compared;
  std::string goal;
  std::string met;
};

std::string fmt(const char *format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

void print_table(const std::vector<Row> &rows) {
  std::printf("%-42s %10s %10s %12s %14s %5s\n", "figure", "library", "raw", "lib vs raw", "goal",
              "met");
  for (const Row &r : rows) {
    std::printf("%-42s %10s %10s %12s %14s %5s\n", r.figure.c_str(), r.library.c_str(),
                r.raw.c_str(), r.compared.c_str(), r.goal.c_str(), r.met.c_str());
  }
}

class Baseline {
public:
  Baseline(const Options &o, int raw_fd, ComPort *port, Responder &responder)
      : o_(o), fd_(raw_fd), port_(port), responder_(responder) {}

  // Word reads (or pings of the present device), library and raw in turns.
  // With `attribute`, the raw exchanges with the library's extra calls take
  // their turns too.
  void exchanges(bool word, bool attribute, std::vector<double> &lib_us,
                 std::vector<double> &raw_us, std::vector<double> &flush_us,
                 std::vector<double> &flush_wait_us, std::vector<double> &drain_us) {
    const auto request = word ? zqsim::make_packet(kDevice, kInstRead, {kReadAddress, 2})
                              : zqsim::make_packet(kDevice, kInstPing, {});
    const std::size_t body = word ? 3 : 1;
    const long warm_up = std::min<long>(o_.exchanges / 10, 1000);
    for (auto *v : {&lib_us, &raw_us, &flush_us, &flush_wait_us, &drain_us}) {
      v->reserve(static_cast<std::size_t>(o_.exchanges));
    }
    std::uint8_t reply[16];
    auto raw_turn = [&](RawWay way, std::vector<double> &out, bool keep) {
      const std::int64_t c = now_ns();
      const bool ok = raw_exchange(fd_, way, request, reply, body);
      const std::int64_t d = now_ns();
      if (!ok || reply[2] != kDevice) {
        fail("raw exchange (way %d) failed after %.3f ms", static_cast<int>(way),
             static_cast<double>(d - c) / kNsPerMs);
        resync();
      } else if (keep) {
        out.push_back(static_cast<double>(d - c) / kNsPerUs);
      }
    };
    for (long i = -warm_up; i < o_.exchanges; ++i) {
      std::uint16_t value = 0;
      std::uint16_t status = 0;
      zqbench_alloc_begin();
      const std::int64_t a = now_ns();
      const ZQ_BOOL ok = word ? ZQ_ReadWordData(port_, kDevice, kReadAddress, &value, &status)
                              : ZQ_Ping(port_, kDevice, &status);
      const std::int64_t b = now_ns();
      zqbench_alloc_end();
      allocs_exchanges_ += 1;
      if (ok != 1 || (word && value != (kWordHigh << 8 | kWordLow))) {
        fail("library exchange failed after %.3f ms: result %d, status 0x%04x",
             static_cast<double>(b - a) / kNsPerMs, ok, status);
        resync();
      } else if (i >= 0) {
        lib_us.push_back(static_cast<double>(b - a) / kNsPerUs);
      }
      raw_turn(RawWay::kFewest, raw_us, i >= 0);
      if (attribute) {
        raw_turn(RawWay::kFlush, flush_us, i >= 0);
        raw_turn(RawWay::kFlushWait, flush_wait_us, i >= 0);
        raw_turn(RawWay::kDrainRead, drain_us, i >= 0);
      }
    }
  }

  // Pings of an absent ID, and raw waits as long as the library's: the
  // overshoot past budget + slack of each, and the library's CPU time.
  // A third side waits with the library's calls made raw: the input purge,
  // the write, ppoll to the deadline, then one more look without waiting.
  void timeouts(std::vector<double> &lib_ms, std::vector<double> &raw_ms,
                std::vector<double> &like_ms, double &cpu_percent, double &raw_cpu_percent) {
    const auto request = zqsim::make_packet(kAbsent, kInstPing, {});
    const std::int64_t wait_ns = (kPingBudgetMs + kSlackMs) * 1000000;
    std::int64_t cpu = 0;
    std::int64_t wall = 0;
    std::int64_t raw_cpu = 0;
    std::int64_t raw_wall = 0;
    for (int i = 0; i < o_.waits; ++i) {
      std::uint16_t status = 0;
      zqbench_alloc_begin();
      const std::int64_t cpu0 = thread_cpu_ns();
      const std::int64_t a = now_ns();
      const ZQ_BOOL ok = ZQ_Ping(port_, kAbsent, &status);
      const std::int64_t b = now_ns();
      const std::int64_t cpu1 = thread_cpu_ns();
      zqbench_alloc_end();
      if (ok != 0 || (status & STATUS_TIMEOUT) == 0) {
        fail("library ping of an absent ID: result %d, status 0x%04x", ok, status);
      } else {
        lib_ms.push_back(static_cast<double>(b - a - wait_ns) / kNsPerMs);
      }
      cpu += cpu1 - cpu0;
      wall += b - a;
      allocs_timeouts_ += 1;

      // Raw: the same request, then one ppoll for the same total time.
      const std::int64_t raw_cpu0 = thread_cpu_ns();
      const std::int64_t c = now_ns();
      raw_send(fd_, request);
      pollfd p{fd_, POLLIN, 0};
      const timespec ts{static_cast<time_t>(wait_ns / 1000000000),
                        static_cast<long>(wait_ns % 1000000000)};
      const int rc = ppoll(&p, 1, &ts, nullptr);
      const std::int64_t d = now_ns();
      raw_cpu += thread_cpu_ns() - raw_cpu0;
      raw_wall += d - c;
      if (rc != 0) {
        fail("raw wait ended with %d", rc);
        resync();
      } else {
        raw_ms.push_back(static_cast<double>(d - c - wait_ns) / kNsPerMs);
      }

      const std::int64_t e = now_ns();
      tcflush(fd_, TCIFLUSH);
      raw_send(fd_, request);
      const std::int64_t deadline = now_ns() + wait_ns;
      const std::int64_t left = deadline - now_ns();
      const timespec until{static_cast<time_t>(left / 1000000000),
                           static_cast<long>(left % 1000000000)};
      const timespec zero{0, 0};
      const int rc1 = ppoll(&p, 1, &until, nullptr);
      const int rc2 = ppoll(&p, 1, &zero, nullptr);
      const std::int64_t f = now_ns();
      if (rc1 != 0 || rc2 != 0) {
        fail("raw wait ended with %d, %d", rc1, rc2);
        resync();
      } else {
        like_ms.push_back(static_cast<double>(f - e - wait_ns) / kNsPerMs);
      }
    }
    cpu_percent = wall > 0 ? 100.0 * static_cast<double>(cpu) / static_cast<double>(wall) : 0.0;
    raw_cpu_percent =
        raw_wall > 0 ? 100.0 * static_cast<double>(raw_cpu) / static_cast<double>(raw_wall) : 0.0;
  }

  // Pings of an absent ID back to back, as a program polling a device that
  // is gone: the whole time of each call. The library hears out a late reply
  // before it asks the same device again; the raw side sends and waits its
  // budget plus slack, nothing more.
  void polled(std::vector<double> &lib_ms, std::vector<double> &raw_ms) {
    const auto request = zqsim::make_packet(kAbsent, kInstPing, {});
    const std::int64_t wait_ns = (kPingBudgetMs + kSlackMs) * 1000000;
    for (int i = 0; i < o_.waits; ++i) {
      std::uint16_t status = 0;
      const std::int64_t a = now_ns();
      ZQ_Ping(port_, kAbsent, &status);
      lib_ms.push_back(static_cast<double>(now_ns() - a) / kNsPerMs);
    }
    for (int i = 0; i < o_.waits; ++i) {
      const std::int64_t c = now_ns();
      tcflush(fd_, TCIFLUSH);
      raw_send(fd_, request);
      pollfd p{fd_, POLLIN, 0};
      const timespec ts{static_cast<time_t>(wait_ns / 1000000000),
                        static_cast<long>(wait_ns % 1000000000)};
      ppoll(&p, 1, &ts, nullptr);
      raw_ms.push_back(static_cast<double>(now_ns() - c) / kNsPerMs);
    }
  }

  // Scans whose results block holds exactly the devices that answer: the
  // time from the responder's last write to the call's return. The raw side
  // sends the same broadcast and reads the replies the same way.
  void scans(std::vector<double> &lib_ms, std::vector<double> &raw_ms) {
    const auto request = zqsim::make_packet(kBroadcast, kInstPing, {});
    std::uint8_t results[kScanDevices * ZQ_SCAN_ENTRY_SIZE];
    std::uint8_t reply[8];
    for (int i = 0; i < o_.scans; ++i) {
      std::uint32_t count = kScanDevices;
      std::uint16_t status = 0;
      std::uint32_t before = responder_.scans();
      zqbench_alloc_begin();
      const ZQ_BOOL ok = ZQ_Ping2(port_, &count, results, &status);
      const std::int64_t b = now_ns();
      zqbench_alloc_end();
      allocs_scans_ += 1;
      if (ok != 1 || count != kScanDevices) {
        fail("library scan: result %d, %u found, status 0x%04x", ok, count, status);
      } else if (!written_after(before)) {
        fail("library scan: the responder noted no scan");
      } else {
        lib_ms.push_back(static_cast<double>(b - responder_.last_scan_write()) / kNsPerMs);
      }

      before = responder_.scans();
      bool raw_ok = raw_send(fd_, request);
      for (std::uint32_t k = 0; raw_ok && k < kScanDevices; ++k) {
        raw_ok = raw_reply(fd_, reply, 1);
      }
      const std::int64_t d = now_ns();
      if (!raw_ok) {
        fail("raw scan failed");
      } else if (!written_after(before)) {
        fail("raw scan: the responder noted no scan");
      } else {
        raw_ms.push_back(static_cast<double>(d - responder_.last_scan_write()) / kNsPerMs);
      }
    }
  }

  long failures() const { return failures_; }

  // After a failed exchange (a reply later than its budget: the machine
  // stalled), lets late bytes arrive and drops them, so that the next
  // exchange starts clean. The failed exchange is left out of the figures.
  void resync() {
    const timespec pause{0, 50000000};
    nanosleep(&pause, nullptr);
    tcflush(fd_, TCIFLUSH);
  }

  // Counts a failed exchange and keeps what it was (the first few).
  template <typename... Args> void fail(const char *format, Args... args) {
    if (++failures_ <= 10) {
      char text[160];
      std::snprintf(text, sizeof text, format, args...);
      failure_notes_.push_back(text);
    }
  }
  const std::vector<std::string> &failure_notes() const { return failure_notes_; }

  long counted_calls() const { return allocs_exchanges_ + allocs_timeouts_ + allocs_scans_; }

private:
  // Waits (briefly) until the responder has noted the scan that started
  // when its count was `before`.
  bool written_after(std::uint32_t before) {
    const timespec pause{0, 100000};
    for (int i = 0; i < 1000 && responder_.scans() == before; ++i) {
      nanosleep(&pause, nullptr);
    }
    return responder_.scans() != before;
  }

  const Options &o_;
  int fd_;
  ComPort *port_;
  Responder &responder_;
  long failures_ = 0;
  std::vector<std::string> failure_notes_;
  long allocs_exchanges_ = 0;
  long allocs_timeouts_ = 0;
  long allocs_scans_ = 0;
};

} // namespace

int run_baseline(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    return 2;
  }

  // One CPU for every thread, chosen before any thread exists: threads
  // created later inherit the mask.
  if (o.pin) {
    if (o.cpu < 0) {
      o.cpu = sched_getcpu();
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(o.cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
  }

  int master = -1;
  int first_slave = -1;
  char slave_path[128] = {};
  if (openpty(&master, &first_slave, slave_path, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  // The raw side's own open, before the library makes the terminal
  // exclusive; the descriptor openpty gave is not needed past it.
  const int raw_fd = open(slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (raw_fd < 0 || !make_raw(raw_fd) || !make_raw(master)) {
    std::perror("raw side");
    return 1;
  }
  close(first_slave);

  // The port record is the library's one allocation: counting it shows that
  // the counter sees the library's calls.
  zqbench_alloc_begin();
  ComPort *port = ZQ_OpenPort(slave_path, kBaud);
  zqbench_alloc_end();
  const unsigned long open_allocations = zqbench_alloc_count();
  if (port == nullptr) {
    std::fprintf(stderr, "ZQ_OpenPort(%s) failed: %s\n", slave_path, std::strerror(errno));
    return 1;
  }
  // What a plain open would meet now: the reason the raw side opens first.
  const int late = open(slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int late_errno = errno;
  if (late >= 0) {
    close(late);
  }

  Responder responder(master);
  if (!responder.start()) {
    std::fprintf(stderr, "cannot start the responder\n");
    return 1;
  }

  utsname un{};
  uname(&un);
  char date[64] = {};
  const std::time_t t = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
  std::printf("zqbench --baseline: library and raw system calls on one pty, in turns\n");
  const std::string where = o.pin ? "all threads on CPU " + std::to_string(o.cpu) : "not pinned";
  std::printf("date %s; kernel %s; %ld CPUs online; %s; uid %d\n", date, un.release,
              sysconf(_SC_NPROCESSORS_ONLN), where.c_str(), static_cast<int>(getuid()));
  std::printf("pty %s at %d bit/s; raw side opened first; a plain open after ZQ_OpenPort: %s\n",
              slave_path, kBaud, late >= 0 ? "accepted (root)" : std::strerror(late_errno));
  std::printf("load average before: %s\n", load_average().c_str());
  std::fflush(stdout);

  Baseline run(o, raw_fd, port, responder);
  std::vector<double> word_lib, word_raw, word_flush, word_flush_wait, word_drain;
  std::vector<double> ping_lib, ping_raw, unused1, unused2, unused3;
  std::vector<double> wait_lib, wait_raw, wait_like, scan_lib, scan_raw, poll_lib, poll_raw;
  double cpu_percent = 0.0;
  double raw_cpu_percent = 0.0;
  run.exchanges(true, true, word_lib, word_raw, word_flush, word_flush_wait, word_drain);
  run.exchanges(false, false, ping_lib, ping_raw, unused1, unused2, unused3);
  run.timeouts(wait_lib, wait_raw, wait_like, cpu_percent, raw_cpu_percent);
  run.scans(scan_lib, scan_raw);
  run.polled(poll_lib, poll_raw);
  const double clock_read_ns = clock_read_cost();
  const unsigned long allocations = zqbench_alloc_count() - open_allocations;

  responder.stop();
  ZQ_ClosePort(port);
  close(raw_fd);
  close(master);

  std::printf("load average after:  %s\n", load_average().c_str());
  std::printf("%ld word reads and %ld pings each side (after a warm-up), %d timed-out pings,"
              " %d scans of %u devices\n\n",
              o.exchanges, o.exchanges, o.waits, o.scans, kScanDevices);

  auto yes = [](bool met) { return std::string(met ? "yes" : "NO"); };
  std::vector<Row> rows;
  const double word_ratio = median(word_lib) / median(word_raw);
  rows.push_back({"word read, median (us)", fmt("%.2f", median(word_lib)),
                  fmt("%.2f", median(word_raw)), fmt("x %.3f", word_ratio), "<= x 1.02",
                  yes(word_ratio <= 1.02)});
  rows.push_back({"word read, p90 (us)", fmt("%.2f", quantile(word_lib, 0.9)),
                  fmt("%.2f", quantile(word_raw, 0.9)),
                  fmt("x %.3f", quantile(word_lib, 0.9) / quantile(word_raw, 0.9)), "-", ""});
  const double ping_ratio = median(ping_lib) / median(ping_raw);
  rows.push_back({"ping, median (us)", fmt("%.2f", median(ping_lib)), fmt("%.2f", median(ping_raw)),
                  fmt("x %.3f", ping_ratio), "-", ""});
  rows.push_back({"CPU while waiting (% of a core)", fmt("%.3f", cpu_percent),
                  fmt("%.3f", raw_cpu_percent), fmt("%+.3f", cpu_percent - raw_cpu_percent), "<= 1",
                  yes(cpu_percent <= 1.0)});
  const double past = median(wait_lib) - median(wait_raw);
  rows.push_back({"timeout: end past budget+1ms, median (ms)", fmt("%.3f", median(wait_lib)),
                  fmt("%.3f", median(wait_raw)), fmt("%+.3f", past), "<= +0.050",
                  yes(past <= 0.05)});
  rows.push_back({"absent ID polled back to back, per call (ms)", fmt("%.3f", median(poll_lib)),
                  fmt("%.3f", median(poll_raw)), fmt("%+.3f", median(poll_lib) - median(poll_raw)),
                  "-", ""});
  const bool counting = zqbench_alloc_counting() != 0;
  const double per_call =
      static_cast<double>(allocations) / static_cast<double>(std::max(1L, run.counted_calls()));
  rows.push_back({"heap allocations per exchange", counting ? fmt("%.3f", per_call) : "n/a", "", "",
                  "0", counting ? yes(allocations == 0) : "n/a"});
  rows.push_back({"scan: return after last reply, median (ms)", fmt("%.3f", median(scan_lib)),
                  fmt("%.3f", median(scan_raw)), fmt("%+.3f", median(scan_lib) - median(scan_raw)),
                  "<= 1", yes(median(scan_lib) <= 1.0)});
  rows.push_back({"scan: return after last reply, max (ms)", fmt("%.3f", quantile(scan_lib, 1.0)),
                  fmt("%.3f", quantile(scan_raw, 1.0)), "", "-", ""});
  print_table(rows);

  const double raw_word = median(word_raw);
  auto variant = [&](const char *what, double us) {
    std::printf("  %-60s %8.2f us  x %.3f\n", what, us, us / raw_word);
  };
  std::printf("\nwhere a word read's time goes (medians, all in the same turns):\n");
  variant("raw, fewest calls: write, poll, read 5, read 3", raw_word);
  variant("raw + ioctl(TCFLSH) before the write", median(word_flush));
  variant("raw + an empty read instead of TCFLSH", median(word_drain));
  variant("raw + TCFLSH, ppoll before header and body: library's calls", median(word_flush_wait));
  variant("library", median(word_lib));
  std::printf("  library against its own calls made raw: x %.3f\n",
              median(word_lib) / median(word_flush_wait));
  std::printf("  library minus raw: %+.2f us, of which the purge %+.2f us and the waits'"
              " difference %+.2f us\n",
              median(word_lib) - raw_word, median(word_flush) - raw_word,
              median(word_flush_wait) - median(word_flush));
  std::printf("  one clock read (vDSO): %.0f ns\n", clock_read_ns);
  std::printf("\nwhere a timed-out ping's lateness goes (medians past budget + 1 ms):\n");
  std::printf("  %-60s %8.3f ms\n", "raw: write, one ppoll", median(wait_raw));
  std::printf("  %-60s %8.3f ms\n", "raw + TCFLSH first, one more ppoll(0) after: library's calls",
              median(wait_like));
  std::printf("  %-60s %8.3f ms\n", "library", median(wait_lib));
  std::printf("\n");
  std::printf("allocations counted over %ld library calls: %lu (counter check: ZQ_OpenPort "
              "made %lu)\n",
              run.counted_calls(), allocations, open_allocations);
  if (run.failures() != 0) {
    // On a loaded machine a reply now and then misses its 20 ms budget; such
    // exchanges are left out. Many of them mean something is wrong.
    std::printf("failed exchanges, left out of the figures: %ld\n", run.failures());
    for (const std::string &note : run.failure_notes()) {
      std::printf("  %s\n", note.c_str());
    }
    if (run.failures() * 1000 > run.counted_calls()) {
      std::printf("more than 1 in 1000 failed: the figures are not trustworthy\n");
      return 1;
    }
  }
  return 0;
}

} // namespace zqbench
