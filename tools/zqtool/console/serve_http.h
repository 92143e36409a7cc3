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

inline constexpr const char *kForeignHost =
    "this console answers only to localhost and this machine's own addresses and names "
    "(see --allow-host)";
inline constexpr const char *kNeedToken =
    "a token is needed: open the URL that zqtool serve printed";

// Whether a Host header ("name", "name:port", "[v6]:port") names one of the
// guard's hosts (names compared without case) or a loopback address.
bool host_allowed(const Guard &guard, const std::string &host);
// Compares two secrets in a time that does not tell where they differ.
bool same_secret(const std::string &a, const std::string &b);

void install_routes(httplib::Server &server, Console &console, Hub &hub, const Guard &guard);

} // namespace zqtool::serve
