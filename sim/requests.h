// SPDX-License-Identifier: MIT
// The control channel's requests: one line in ("FAULT 1 3 delay 40"), one
// reply line out ("OK ...", "ERR ..."), carried out on the simulator. The
// table of requests is in requests.cpp; the listener and its clients in
// control.cpp.
#pragma once

#include <string>

#include "control.h"

namespace zqsim {

class Simulator;

// Carries out one request line from `from` (null: from no client). A
// request that must wait (LOG with a minimum) marks `from` waiting and
// returns nothing; the control loop answers it when it is due.
std::string execute_request(Simulator &sim, const std::string &line, Client *from);

// "OK" and the bytes in hex: the reply that carries bytes.
std::string ok_hex(const Bytes &bytes);

} // namespace zqsim
