// SPDX-License-Identifier: MIT
// The console's sweep (the one of scan --sweep), with progress as events.
#include <fmt/format.h>

#include "commands.h"
#include "os.h"
#include "serve_console.h"
#include "sweep.h"

namespace zqtool::serve {

namespace {

// Turns a page's JSON request into a sweep plan, runs it on the console's port and returns the
// devices found as a JSON array. The input is checked before the bus is locked, so a bad list ends
// as a 400 error with the port untouched. During the sweep the hooks share the done count and the
// found list with the progress events.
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
    // An unsigned number too big for long long turns negative and fails the lower test; the upper
    // bound fits an int, so the narrowing below loses nothing.
    if (!b.is_number_integer() || b.get<long long>() < 1 || b.get<long long>() > 100000000)
      throw ApiError(400, "each speed must be a whole number of bit/s in 1..100000000");
    out.push_back(b.get<int>());
  }
  return out;
}

} // namespace

json Console::sweep(const json &ids_text, const json &bauds_list, bool every_id) {
  SweepPlan plan;
  plan.ids = sweep_ids(ids_text);
  plan.bauds = sweep_bauds(bauds_list);
  plan.every_id = every_id;
  json found = json::array();
  std::size_t done = 0, total = plan.ids.size() * plan.bauds.size();
  auto progress = [&](bool last) {
    hub_.publish("sweep",
                 json{{"done", done}, {"total", total}, {"found", found}, {"end", last}}.dump());
  };
  SweepHooks hooks;
  hooks.stop = [] { return os::interrupted(); };
  // An event per speed and every 8 IDs.
  int speed_shown = 0;
  hooks.progress = [&](const SweepStep &s) {
    // Compared before done is overwritten: going from 15 to 16 moves the quotient from 1 to 2 and
    // publishes, 16 to 17 does not.
    const bool step = s.done / 8 != done / 8 || s.baud != speed_shown;
    done = s.done;
    speed_shown = s.baud;
    if (step)
      progress(false);
  };
  auto entry = [&](const SweepDevice &d) {
    return json{{"id", d.id},
                {"baud", d.baud},
                {"status", status_text(d.probe.status.bits, map_)},
                {"duplicate", d.probe.duplicate}};
  };
  hooks.found = [&](const SweepDevice &d) { found.push_back(entry(d)); };
  hooks.pinged = [&](int id, zq::Status status) { trace("PING", id, {}, status, {}); };
  std::lock_guard bus(bus_mutex_);
  // Read under the lock and put back after the sweep, so that later bus work finds the port at the
  // speed it had.
  const std::int32_t speed = port_.baudrate();
  const SweepResult result = zqtool::sweep(port_, plan, hooks);
  port_.set_baudrate(speed);
  // Stopped early, the devices found since the last speed's end as well.
  found = json::array();
  for (const SweepDevice &d : result.devices)
    found.push_back(entry(d));
  // A sweep stopped early keeps the last count reported, so the closing event shows how far it
  // got.
  done = result.complete ? total : done;
  progress(true);
  return found;
}

} // namespace zqtool::serve
