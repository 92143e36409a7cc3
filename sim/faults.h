// SPDX-License-Identifier: MIT
// What a test can do to the replies: a fault per device that reshapes each
// of its replies, and a one-shot scripted reply per bus. Pure code, no I/O:
// the result says which bytes go out and how late.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"

namespace zqsim {

struct FaultKind; // a name and how it shapes a reply (faults.cpp)

struct Fault {
  const FaultKind *kind = nullptr; // null: replies as normal
  int arg = 0;
  Bytes bytes;
  // The fault shapes one reply in `every` (the every-th, 2*every-th, ...
  // since it was set); the others go out as normal.
  int every = 1;
  int replies = 0; // replies since the fault was set
};

// Whether `fault` shapes the device's next reply (counts the reply).
bool fault_due(Fault &fault);

// The fault called `name` ("none", "silent", "delay", ...) with its argument
// and bytes; nothing if there is no fault of that name.
std::optional<Fault> make_fault(const std::string &name, int arg, Bytes bytes);

// Bytes that go out `delay` after the reply is due.
struct Piece {
  Bytes bytes;
  std::chrono::milliseconds delay{0};
};

// The pieces a device's reply {id, error, params} becomes under `fault`, in
// order; none when the fault silences it.
std::vector<Piece> shape_reply(const Fault &fault, uint8_t id, uint8_t error, const Bytes &params);

// A bus's one-shot reply to the next instruction packet, whoever it
// addresses: exactly `bytes`, delay_ms late; with split_at K > 0 the first K
// bytes then and the rest split_delay_ms after them.
struct Script {
  Bytes bytes;
  int delay_ms = 0;
  int split_at = 0;
  int split_delay_ms = 0;
};

std::vector<Piece> script_pieces(const Script &script);

} // namespace zqsim
