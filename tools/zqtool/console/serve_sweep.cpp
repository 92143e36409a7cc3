// SPDX-License-Identifier: MIT
// The console's sweep: every ID at each speed, with progress as events.
#include <fmt/format.h>

#include "commands.h"
#include "os.h"
#include "serve_console.h"

namespace zqtool::serve {

namespace {

// Pings the chosen IDs at each chosen speed and returns the answers found. Console::sweep() checks
// both lists through the helpers before it takes the bus lock, so bad input fails without touching
// the port. It then holds the lock to the end, publishing progress to the hub as it goes.
constexpr std::size_t kMaxBauds = 16;

std::vector<int> sweep_ids(const json &ids) {
  if (ids.is_null())
    return parse_list("0-253", 0, 253, "ID");
  if (!ids.is_string())
    throw ApiError(400, "ids must be a list such as \"1-20,100\"");
  try {
    return parse_list(ids.get<std::string>(), 0, 253, "ID");
  } catch (const ToolError &e) {
    throw ApiError(400, e.what());
  }
}

std::vector<int> sweep_bauds(const json &bauds) {
  if (bauds.is_null())
    return common_bauds();
  if (!bauds.is_array() || bauds.empty() || bauds.size() > kMaxBauds)
    throw ApiError(400, fmt::format("bauds must be a list of 1 to {} speeds", kMaxBauds));
  std::vector<int> out;
  for (const json &b : bauds) {
    if (!b.is_number_integer() || b.get<long long>() < 1 || b.get<long long>() > 100000000)
      throw ApiError(400, "each speed must be a whole number of bit/s in 1..100000000");
    out.push_back(b.get<int>());
  }
  return out;
}

} // namespace

json Console::sweep(const json &ids_text, const json &bauds_list) {
  const std::vector<int> ids = sweep_ids(ids_text);
  const std::vector<int> bauds = sweep_bauds(bauds_list);
  const std::size_t total = ids.size() * bauds.size();
  json found = json::array();
  std::size_t done = 0;
  auto progress = [&](bool last) {
    hub_.publish("sweep",
                 json{{"done", done}, {"total", total}, {"found", found}, {"end", last}}.dump());
  };
  std::lock_guard bus(bus_mutex_);
  const std::int32_t speed = port_.baudrate();
  for (const int baud : bauds) {
    if (!port_.set_baudrate(baud)) {
      // A refused speed still counts as done, so that done can reach total: with 254 IDs it adds
      // 254.
      done += ids.size(); // the port does not take this speed
      continue;
    }
    for (const int id : ids) {
      if (os::interrupted())
        break;
      const auto r = port_.ping(static_cast<std::uint8_t>(id));
      trace("PING", id, {}, r.status(), {});
      // Only a timeout counts as silence; other failed pings are listed too, with their status.
      if (r.ok() || !r.status().timeout())
        found.push_back(
            {{"id", id}, {"baud", baud}, {"status", status_text(r.status().bits, map_)}});
      if (++done % 8 == 0)
        progress(false);
    }
  }
  // The earlier speed comes back while the lock is still held, so the next user of the bus does
  // not meet a sweep speed.
  port_.set_baudrate(speed);
  progress(true);
  return found;
}

} // namespace zqtool::serve
