// SPDX-License-Identifier: MIT
// Client of the device simulator (zqsim) over its control channel: the other
// half of sim/PROTOCOL.md, which describes the request behind each call.
// Builds for POSIX and Windows (where it needs a running zqsim: ZQSIM_CONTROL
// or ZQSIM_READY_FILE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zqsim {

class SimClient {
public:
  // Told of every request refused with "ERR ..." (or not answered at all)
  // by command() and the calls built on it.
  using ErrorHandler = std::function<void(const std::string &request, const std::string &reply)>;

  // The zqsim to talk to, the first of:
  //  - ZQSIM_CONTROL=host:port, a running zqsim's control address;
  //  - ZQSIM_READY_FILE=path, a file holding a running zqsim's READY line
  //    ("READY control=host:port ..."; the test fixture writes one);
  //  - (POSIX only) a private zqsim child started from ZQSIM_EXECUTABLE with
  //    --control 0, stopped (SIGTERM + waitpid) when the client goes.
  // If none works, failure() says why and every request is answered
  // "ERR <why>".
  explicit SimClient(ErrorHandler on_error = nullptr);
  // A private zqsim child started with these options besides --control 0
  // (e.g. {"--baud", "57600", "--echo"}), whatever ZQSIM_CONTROL says.
  // POSIX only.
  SimClient(ErrorHandler on_error, std::vector<std::string> zqsim_options);
  ~SimClient();

  // Why there is no simulator; empty if there is one.
  const std::string &failure() const { return failure_; }

  // A raw request line; returns the reply line. An "ERR ..." reply goes to
  // the error handler too and is returned as it is.
  std::string command(const std::string &line);
  // Same, without the error handler.
  std::string try_command(const std::string &line);

  // The calls below send one request each through command(); those without
  // a result return whether the reply was OK.

  // All buses: devices removed; faults, scripts, logs, queued replies and
  // line timing cleared. Buses added at run time stay.
  bool reset();
  // What the host passes to ZQ_OpenPort for bus `bus` (from 1).
  std::string port_name(int bus = 1);
  int bus_count();
  int add_bus(); // returns the new bus number
  // A device with default registers (at a taken ID: a second device there,
  // both answering). With baud > 0 it hears and answers a
  // host at that speed only; with 0, at the simulator's default speed (its
  // --baud, else any speed).
  bool add_device(int bus, int id, int baud = 0);
  // Fixes a device's line speed (0: any speed again); the baud code register
  // gets the nearest code.
  bool set_device_speed(int bus, int id, int baud);
  // A device's line speed; 0 if it answers at any speed.
  int device_speed(int bus, int id);
  bool remove_device(int bus, int id);

  // One fault per device at a time, "none" to end it; the kinds and their
  // arguments are listed in sim/PROTOCOL.md. The device still carries out
  // the instruction; only its reply is affected.
  bool set_fault(int bus, int id, const std::string &kind, int arg = 0,
                 const std::vector<uint8_t> &bytes = {});
  // The device's fault shapes one reply in k from now (1: every reply).
  bool set_fault_every(int bus, int id, int k);
  // ORed into the error byte of every reply of the device.
  bool set_error(int bus, int id, uint8_t forced_error_byte);
  std::vector<uint8_t> registers(int bus, int id, int address, int count);
  // No read-only check here; writing address 3 changes the device's ID.
  bool set_registers(int bus, int id, int address, const std::vector<uint8_t> &bytes);
  // One shot: the next complete instruction packet on the bus (whoever it
  // addresses) is answered with exactly `bytes`, delay_ms after it; with
  // split_at > 0, bytes [0, split_at) then, the rest split_delay_ms later.
  bool script_reply(int bus, const std::vector<uint8_t> &bytes, int delay_ms = 0, int split_at = 0,
                    int split_delay_ms = 0);
  // Puts bytes on the line towards the host now.
  bool send_raw(int bus, const std::vector<uint8_t> &bytes);
  // Line timing on: requests take their wire time, replies start after the
  // device's return delay and come at line speed. fixed_baud 0 = the speed the
  // host set on the port.
  bool set_timing(int bus, bool on, int fixed_baud = 0);
  // The speed in effect: the fixed one, else what the host set on the pty.
  int line_speed(int bus);
  // Echo on: every byte the host writes comes straight back to it, ahead of
  // any reply (at line speed when line timing is on).
  bool set_echo(int bus, bool on);
  // Whether the device answers SYNC_READ and BULK_READ (it keeps silent in
  // them when not).
  bool set_group_read(int bus, int id, bool on);
  // A USB serial bridge between the bus and the host: bytes towards the host
  // are held until latency_ms after the last one, or until 62 are held. 0:
  // none.
  bool set_adapter_latency(int bus, int latency_ms);
  // Watching how long the machine holds the simulator up (off: -1 from
  // longest_stall_us); turning it on starts from zero.
  bool watch_stalls(bool on);
  // The longest the simulator went without a look at its lines since the
  // watching began, in µs; -1 when not watching or on failure.
  long long longest_stall_us();
  // The control requests with their arguments ("SPEED bus [id [baud|auto]]").
  std::vector<std::string> requests();
  // Every byte the host wrote on the bus since the last clear; waits up to
  // wait_ms for at least wait_for_at_least bytes.
  std::vector<uint8_t> host_bytes(int bus, size_t wait_for_at_least = 0, int wait_ms = 200);
  bool clear_log(int bus);

  static std::string hex(const std::vector<uint8_t> &bytes);
  static std::vector<uint8_t> unhex(const std::string &text);

  SimClient(const SimClient &) = delete;
  SimClient &operator=(const SimClient &) = delete;

private:
  bool connect_to(const std::string &address); // host:port
  // Connects to the control address of a READY line; `source` names where
  // the line came from, for failure().
  bool connect_ready_line(const std::string &line, const std::string &source);
  bool spawn_child(const std::vector<std::string> &options);
  std::string request(const std::string &line);

  ErrorHandler on_error_;
  std::mutex mutex_;
  std::string failure_; // why there is no simulator, if there is none
  std::string pending_; // received bytes past the last reply line
  intptr_t socket_ = -1;
  long child_ = -1;
  int child_stdin_ = -1;
};

} // namespace zqsim
