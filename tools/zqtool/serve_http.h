// SPDX-License-Identifier: MIT
// The console's HTTP side: the page, the JSON API and the live event
// stream, behind the token, the Host check and the cross-origin check.
#pragma once

#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace zqtool::serve {

class Console;
class Hub;

struct Guard {
  std::string token;              // every request carries it
  std::vector<std::string> hosts; // the names a Host header may give
  bool read_only = false;         // refuse every write to a device
};

// The largest request body taken; a larger one gets 413.
inline constexpr std::size_t kMaxBody = 16 * 1024;
// Connections served at once (each open page holds one for its events).
inline constexpr std::size_t kWorkers = 24;

void install_routes(httplib::Server &server, Console &console, Hub &hub, const Guard &guard);

} // namespace zqtool::serve
