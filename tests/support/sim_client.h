// Test-side client of the device simulator (zqsim), over its control channel.
// See sim/PROTOCOL.md for the requests behind each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zqtest {

class Sim {
public:
  // The simulator the suite talks to. With ZQSIM_CONTROL=host:port set, the
  // running zqsim there. Otherwise (POSIX only) a private zqsim child started
  // from ZQSIM_EXECUTABLE with --control 0, stopped (SIGTERM + waitpid) at
  // exit. If neither works every request fails the current test.
  static Sim &instance();

  // A raw request line; returns the reply line. An "ERR ..." reply fails the
  // current test (ADD_FAILURE) and is returned as it is.
  std::string command(const std::string &line);
  // Same, without failing the test on ERR.
  std::string try_command(const std::string &line);

  // All buses: devices removed; faults, scripts, logs, queued replies and
  // line timing cleared. Buses added at run time stay.
  void reset();
  // What the host passes to ZQ_OpenPort for bus `bus` (from 1).
  std::string port_name(int bus = 1);
  int bus_count();
  int add_bus(); // returns the new bus number
  void add_device(int bus, int id);
  void remove_device(int bus, int id);

  // Fault kinds, one per device at a time (the device still carries out the
  // instruction; only its reply is affected):
  //   "none"                    normal replies again
  //   "silent"                  no reply
  //   "delay",    arg = ms      reply arg ms late
  //   "badsum"                  checksum off by one
  //   "wrongid",  arg = ID      reply carries ID arg
  //   "length",   arg = +-n     n more (filler bytes) or fewer parameter
  //                             bytes, LEN and checksum consistent with them
  //   "slowbody", arg = ms      first 5 bytes on time, the rest arg ms later
  //   "garbage",  bytes         these bytes instead of the reply
  //   "len0"                    FF FF ID 00 ERR CHK
  void set_fault(int bus, int id, const std::string &kind, int arg = 0,
                 const std::vector<uint8_t> &bytes = {});
  // ORed into the error byte of every reply of the device.
  void set_error(int bus, int id, uint8_t forced_error_byte);
  std::vector<uint8_t> registers(int bus, int id, int address, int count);
  // No read-only check here; writing address 3 changes the device's ID.
  void set_registers(int bus, int id, int address, const std::vector<uint8_t> &bytes);
  // One shot: the next complete instruction packet on the bus (whoever it
  // addresses) is answered with exactly `bytes`, delay_ms after it; with
  // split_at > 0, bytes [0, split_at) then, the rest split_delay_ms later.
  void script_reply(int bus, const std::vector<uint8_t> &bytes, int delay_ms = 0, int split_at = 0,
                    int split_delay_ms = 0);
  // Puts bytes on the line towards the host now.
  void send_raw(int bus, const std::vector<uint8_t> &bytes);
  // Line timing on: requests take their wire time, replies start after the
  // device's return delay and come at line speed. fixed_baud 0 = the speed the
  // host set on the port.
  void set_timing(int bus, bool on, int fixed_baud = 0);
  // The speed in effect: the fixed one, else what the host set on the pty.
  int line_speed(int bus);
  // Every byte the host wrote on the bus since the last clear; waits up to
  // wait_ms for at least wait_for_at_least bytes.
  std::vector<uint8_t> host_bytes(int bus, size_t wait_for_at_least = 0, int wait_ms = 200);
  void clear_log(int bus);

  static std::string hex(const std::vector<uint8_t> &bytes);
  static std::vector<uint8_t> unhex(const std::string &text);

  Sim(const Sim &) = delete;
  Sim &operator=(const Sim &) = delete;

private:
  Sim();
  ~Sim();
  bool connect_to(const std::string &host, const std::string &port);
  bool spawn_child();
  std::string request(const std::string &line);

  std::mutex mutex_;
  std::string failure_; // why there is no simulator, if there is none
  std::string pending_; // received bytes past the last reply line
  intptr_t socket_ = -1;
  long child_ = -1;
  int child_stdin_ = -1;
};

} // namespace zqtest
