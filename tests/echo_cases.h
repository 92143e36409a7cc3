// SPDX-License-Identifier: MIT
// The cases of a line that echoes every byte the host sends, written once
// and run on two back ends: the in-memory platform (echo_test.cpp) and the
// simulator on a pseudo-terminal (echo_line_test.cpp). Each back end gives
// the cases a bus through EchoBus.
#pragma once

#include "packet_bytes.h"
#include "zqlib.h"

#include <cstddef>
#include <cstdint>

namespace zqtest::echo_cases {

// A bus with devices 1, 2 and 3, whose registers 0x34 and 0x35 hold 0x34
// and 0x12 + ID; ID 9 is absent.
class EchoBus {
public:
  virtual ~EchoBus() = default;
  // A fresh bus, echoing or not, and a fresh port on it. The port is closed
  // by close() or at the end of the test.
  virtual ComPort *fresh(bool echo) = 0;
  virtual void close(ComPort *port) = 0;
  virtual void set_echo(bool on) = 0;
  // The error byte device `id` adds to its replies.
  virtual void set_error(int id, std::uint8_t error) = 0;
  // Device `id` answers with a bad checksum.
  virtual void set_bad_checksum(int id) = 0;
  // The next request is answered with exactly `bytes` in place of the
  // devices' replies (after its echo, if the line echoes).
  virtual void script_reply(const Bytes &bytes) = 0;
  // The bytes the host wrote since the last call (waiting for at least
  // `expected` of them where they travel).
  virtual Bytes wire(std::size_t expected) = 0;
  // Device registers as the device holds them.
  virtual Bytes registers(int id, int address, int count) = 0;
};

// The question a port may put to its line: a broadcast sync write with no
// device entries.
Bytes probe();

// Every exchange, as the first of a fresh port and after the port has
// learnt, gives on an echoing line what it gives on a clean one.
void every_exchange_as_on_a_clean_line(EchoBus &bus);
// Exchanges that teach a port the wrong thing about its line: the next
// exchange gives the device's value again, and so do the ones after it.
void wrong_learning_recovers_within_one_exchange(EchoBus &bus);
// A clean line whose device answers a ping with the ping's own bytes: the
// ping succeeds after one question to the line, which is never asked again.
void a_reply_like_the_request_asks_the_line_once(EchoBus &bus);
// The request coming back a second time after its echo is a fault of the
// line, never a reply.
void a_second_echo_is_invalid(EchoBus &bus);

} // namespace zqtest::echo_cases
