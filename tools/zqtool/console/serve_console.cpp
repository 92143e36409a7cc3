// SPDX-License-Identifier: MIT
#include "serve_console.h"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "journal.h"

namespace zqtool::serve {

namespace {

// Talks to the devices on the bus for the web console and turns what they answer into JSON replies
// and hub events. Request methods (scan, registers, write, set_plot) and the poll loop share one
// port, guarded by bus_mutex_, and one set of remembered devices, faults, health counts and plot
// choices, guarded by state_mutex_. Where both are held, bus_mutex_ is taken first; keep that
// order or two threads can deadlock. Each answer goes through the fault bookkeeping, which gathers
// events under the state lock and publishes them after releasing it. The poll loop merges the
// pages' choices into group reads and publishes samples.
constexpr int kMaxRead = 143;     // data bytes in one reply
// Checked against the list in one set_plot request: 64 entries pass, 65 are refused with status
// 400.
constexpr size_t kMaxSeries = 64; // plotted registers at once

// Two digits a byte with single spaces between: the bytes 1 and 255 give "01 FF", and an empty
// span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes)
    out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

// The ID and the line speed: their own commands check the device at its
// new ID or speed, which a plain write cannot.
bool changed_by_own_command(const Register &r) {
  return r.name == "id" || r.name == "baud_code";
}

} // namespace

// Takes over the port; bus traffic then goes through port_ under bus_mutex_. `rate` must be above
// 0, since poll divides by it.
Console::Console(zq::Port port, const Settings &settings, RegisterMap map, Hub &hub, double rate)
    : port_(std::move(port)), settings_(settings), map_(std::move(map)), hub_(hub), rate_(rate) {}

// Seconds since start_ on the steady clock, so a change of the wall clock cannot move them.
// Traces, samples and fault events share this origin and can be compared.
double Console::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

json Console::bus() const {
  return {{"baud", port_.baudrate()},
          {"model", map_.model},
          {"rate", rate_},
          {"tap", tap_.empty() ? json(nullptr) : json(tap_)}};
}

// Lists the registers that lie wholly within the bytes read from `address`. For 4 bytes at 100, a
// two-byte register at 102 is included and one at 103 is left out. Two-byte values have their low
// byte first: E8 03 is 1000.
json Console::decode(int address, std::span<const std::uint8_t> bytes) const {
  json regs = json::array();
  for (const Register &r : map_.registers) {
    if (r.address < address || r.end() > address + static_cast<int>(bytes.size()))
      continue;
    const std::uint8_t *d = bytes.data() + (r.address - address);
    regs.push_back({{"name", r.name}, {"value", r.size == 2 ? d[0] | d[1] << 8 : d[0]}});
  }
  return regs;
}

void Console::trace(const char *instruction, int id, std::span<const std::uint8_t> params,
                    zq::Status status, std::span<const std::uint8_t> reply) {
  // Publishing here as well would show each packet twice.
  if (!tap_.empty())
    return; // the tap hears it on the line
  json sent = {{"time", now()},       {"kind", "instruction"},      {"id", id},
               {"checksum_ok", true}, {"instruction", instruction}, {"params", hex(params)}};
  const std::string_view name(instruction);
  // A WRITE's first parameter is the start address and the rest is the data, hence the subspan.
  if (name == "WRITE" && !params.empty())
    sent["registers"] = decode(params[0], params.subspan(1));
  else if (name == "READ" && params.size() == 2) {
    // A READ's parameters are address and length. Decoding that many zero bytes finds which
    // registers the range covers; the made-up values are erased below.
    json regs = decode(params[0], std::vector<std::uint8_t>(params[1]));
    for (json &r : regs)
      r.erase("value"); // asked for, not yet known
    sent["registers"] = regs;
  }
  hub_.publish("trace", sent.dump());
  // A plain timeout with no bytes means that nothing came back, so only the instruction is shown.
  // The address goes along for a READ alone, as only then does the reply hold register bytes.
  if (!status.timeout() || !reply.empty())
    trace_reply(id, status, name == "READ" && !params.empty() ? params[0] : -1, reply);
}

// Publishes one reply. `address` is where its data starts in the register table, or -1 when it
// carries no registers to decode.
void Console::trace_reply(int id, zq::Status status, int address,
                          std::span<const std::uint8_t> reply) {
  if (!tap_.empty())
    return;
  // A bad checksum alone does not make a reply garbage: it stays a "status" with checksum_ok
  // false.
  const bool garbled = status.invalid() || status.length() || status.id_mismatch();
  json back = {{"time", now()},
               {"kind", garbled ? "garbage" : "status"},
               {"id", id},
               {"checksum_ok", !status.checksum()},
               {"params", hex(reply)}};
  json errors = json::array();
  for (int bit = 0; bit < 8; ++bit)
    if (status.device_error() & (1 << bit))
      errors.push_back(map_.error_bits[static_cast<size_t>(bit)]);
  back["errors"] = errors;
  if (address >= 0)
    back["registers"] = decode(address, reply);
  hub_.publish("trace", back.dump());
}

// The map chosen for the device's model by the last scan, else the common one. An ID that was not
// found gets the common map too, which lets set_plot take devices that no scan has seen.
const RegisterMap &Console::map_of(int id) const {
  std::lock_guard lock(state_mutex_);
  const auto d = devices_.find(id);
  return d != devices_.end() && d->second.map ? *d->second.map : map_;
}

// Throws 404 for an ID the last scan did not find. It takes state_mutex_ itself, so call it
// without the lock.
void Console::known(int id) const {
  std::lock_guard lock(state_mutex_);
  if (!devices_.count(id))
    throw ApiError(404, fmt::format("no device {} was found on the bus (scan first)", id));
}

// An answer of the device's own, sound or failed for its error bits: the
// error byte it carries tells the device's faults.
static bool answered(zq::Status status) {
  // An invalid status still counts when it carries error bits, because those came from the device.
  // Timeouts and damaged or foreign replies say nothing about its faults and must not clear them.
  return !status.timeout() && !status.checksum() && !status.length() && !status.id_mismatch() &&
         !status.port() && !status.not_ready() && !status.bad_id() &&
         (!status.invalid() || status.device_error() != 0);
}

// Pings the bus, reads each device's model, firmware and limit registers, then replaces the device
// list with what was found. The bus part works on local variables only; the shared state is
// updated in one step afterwards, so other threads see the old list or the new one, never half of
// each.
json Console::scan() {
  std::map<int, Device> found;
  // Each device's limit and present registers, as its map places them:
  // one read when they fit one, else one each. [id] -> [(address, bytes)]
  std::map<int, std::vector<std::pair<int, std::vector<std::uint8_t>>>> heard;
  {
    std::lock_guard bus(bus_mutex_);
    const std::vector<std::uint8_t> ids = port_.scan();
    // One broadcast ping has many replies, so it is traced with a timeout status to show the
    // instruction alone; the replies follow one by one in the loop.
    trace("PING", BROADCAST_ID, {}, zq::Status{ZQ_STATUS_TIMEOUT}, {});
    const Register &model = map_.require("model_number");
    const Register &firmware = map_.require("firmware_version");
    // One block read covers both registers and whatever lies between them. With the model in bytes
    // 0-1 and the firmware in byte 2, this reads 3 bytes from 0.
    const int from = std::min(model.address, firmware.address);
    const int length = std::max(model.end(), firmware.end()) - from;
    for (std::uint8_t id : ids) {
      trace_reply(id, {}, -1, {}); // its reply to the broadcast ping
      std::vector<std::uint8_t> bytes(static_cast<size_t>(length));
      const auto r = port_.read_block(id, static_cast<std::uint8_t>(from), bytes);
      const std::uint8_t params[] = {static_cast<std::uint8_t>(from),
                                     static_cast<std::uint8_t>(length)};
      trace("READ", id, params, r.status(),
            r.ok() ? std::span<const std::uint8_t>(bytes) : std::span<const std::uint8_t>{});
      // A device that answered the ping but failed this read is still listed, with the failed
      // status and without a map of its own.
      Device d{id};
      d.status = r.status().bits;
      if (r.ok()) {
        const std::uint8_t *m = bytes.data() + (model.address - from);
        d.model = model.size == 2 ? m[0] | m[1] << 8 : m[0];
        d.firmware = bytes[static_cast<size_t>(firmware.address - from)];
        if (models_)
          d.map = models_->find(d.model);
      }
      std::vector<std::pair<int, int>> pieces; // (address, length)
      for (const LimitCheck &c : limit_checks(d.map ? *d.map : map_))
        for (const Register *reg : {c.limit, c.present})
          pieces.emplace_back(reg->address, reg->size);
      if (!pieces.empty()) {
        // Finds the span from the lowest address to the highest end. Pieces (10, 2) and (100, 2)
        // give 10 to 102, which is 92 bytes and fits one read; (0, 2) and (200, 2) span 202 and
        // stay two reads.
        int lo = 255, hi = 0;
        for (const auto &[at, n] : pieces) {
          lo = std::min(lo, at);
          hi = std::max(hi, at + n);
        }
        if (hi - lo <= kMaxRead)
          pieces = {{lo, hi - lo}};
        std::sort(pieces.begin(), pieces.end());
        // Several checks may name the same register. Sorting first is required, since std::unique
        // drops only neighbours that are equal.
        pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
      }
      for (const auto &[at, n] : pieces) {
        std::vector<std::uint8_t> got(static_cast<size_t>(n));
        const auto l = port_.read_block(id, static_cast<std::uint8_t>(at), got);
        const std::uint8_t asked[] = {static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(n)};
        trace("READ", id, asked, l.status(),
              l.ok() ? std::span<const std::uint8_t>(got) : std::span<const std::uint8_t>{});
        // A failed piece is left out, so its checks keep what they last heard.
        if (l.ok())
          heard[id].emplace_back(at, std::move(got));
      }
      found[id] = d;
    }
  }
  std::vector<json> events;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto &[id, d] : found) {
      if (answered(zq::Status{d.status}))
        set_faults(id, zq::Status{d.status}.device_error(), events);
      // A device now served by another map (another model at its ID): its
      // old checks' faults have cleared.
      const RegisterMap *map = d.map ? d.map : &map_;
      auto l = limits_.find(id);
      // The maps are compared by address, not content. The watch refers to its map's checks, so a
      // new map needs a new watch, and forget() supplies the "cleared" events for faults the old
      // one still held.
      if (l != limits_.end() && l->second.map != map) {
        limit_events(id, l->second.watch.forget(), events);
        limits_.erase(l);
        l = limits_.end();
      }
      if (l == limits_.end())
        l = limits_.emplace(id, Limits{map, LimitWatch(*map)}).first;
      for (const auto &[at, bytes] : heard[id])
        hear(id, at, bytes, events);
    }
    // Devices that did not answer this time drop out of the list, while their entries in faults_
    // and limits_ stay.
    devices_ = std::move(found);
  }
  // The state lock is released by now, which devices() below depends on, as it takes the lock
  // itself.
  publish_faults(events);
  json list = devices();
  hub_.publish("devices", list.dump());
  return list;
}

// The names of the error bits in `bits`, lowest first.
json Console::fault_names(std::uint8_t bits) const {
  json names = json::array();
  for (unsigned k = 0; k < 8; ++k)
    if ((bits >> k & 1u) != 0)
      names.push_back(error_bit_label(map_, k));
  return names;
}

// Records a device's error bits and makes one event for each bit that differs. From 0x05 to 0x04
// the XOR is 0x01, so only that bit gets a "cleared" event; unchanged bits give none, however
// often they are reported. The caller holds state_mutex_.
void Console::set_faults(int id, std::uint8_t bits, std::vector<json> &events) {
  std::uint8_t &had = faults_[id];
  const std::uint8_t changed = had ^ bits;
  for (unsigned k = 0; k < 8; ++k) {
    const auto bit = static_cast<std::uint8_t>(1u << k);
    if ((changed & bit) == 0)
      continue;
    // `bit` has a single bit set, so fault_names returns exactly one name and [0] is valid.
    add_event({{"time", now()},
               {"id", id},
               {"bit", bit},
               {"fault", fault_names(bit)[0]},
               {"event", (bits & bit) != 0 ? "started" : "cleared"}},
              events);
  }
  had = bits;
}

// Keeps the event in the history, from which the oldest is dropped beyond kMaxFaultEvents, and
// hands it to the caller to publish. The caller holds state_mutex_.
void Console::add_event(json e, std::vector<json> &events) {
  fault_events_.push_back(e);
  if (fault_events_.size() > kMaxFaultEvents)
    fault_events_.pop_front();
  events.push_back(std::move(e));
}

// Feeds register bytes just read to the device's limit checks. Without a watch, which scan
// creates, the bytes are ignored. The caller holds state_mutex_.
void Console::hear(int id, int address, std::span<const std::uint8_t> bytes,
                   std::vector<json> &events) {
  const auto l = limits_.find(id);
  if (l != limits_.end())
    limit_events(id, l->second.watch.hear(address, bytes), events);
}

// Turns the changes a limit watch reports into the same kind of events as error bits, so both
// share one history and one hub channel.
void Console::limit_events(int id, const std::vector<LimitWatch::Change> &changes,
                           std::vector<json> &events) {
  for (const LimitWatch::Change &c : changes) {
    json e = fault_json(c.fault);
    e["time"] = now();
    e["id"] = id;
    e["event"] = c.started ? "started" : "cleared";
    add_event(std::move(e), events);
  }
}

// addresses[k] is the start address of groups[k]; the loop ends with the shorter list. Only
// devices that answered are heard, so a missed read neither starts nor clears a limit fault.
void Console::hear_groups(const std::vector<zq::GroupRead> &groups,
                          const std::vector<int> &addresses) {
  std::vector<json> events;
  {
    std::lock_guard lock(state_mutex_);
    for (size_t k = 0; k < groups.size() && k < addresses.size(); ++k)
      for (size_t i = 0; i < groups[k].size(); ++i)
        if (groups[k].ok(i))
          hear(groups[k].id(i), addresses[k], groups[k].data(i), events);
  }
  publish_faults(events);
}

// Joins the names of the error bits and of the limit faults now present. It takes no lock itself:
// call it with state_mutex_ held, as faults() and devices() do.
json Console::faults_of(int id) const {
  json names = fault_names(faults_.count(id) ? faults_.at(id) : 0);
  if (const auto l = limits_.find(id); l != limits_.end())
    for (const std::string &name : l->second.watch.present())
      names.push_back(name);
  return names;
}

// Call it after releasing state_mutex_, so that sending to the pages does not hold up threads that
// need the state.
void Console::publish_faults(const std::vector<json> &events) {
  for (const json &e : events)
    hub_.publish("fault", e.dump());
}

json Console::faults() const {
  std::lock_guard lock(state_mutex_);
  // A device may be known by its error bits, by its limit watch or by both; the set lists it once.
  // Those without a present fault are left out below.
  std::set<int> ids;
  for (const auto &[id, bits] : faults_)
    ids.insert(id);
  for (const auto &[id, l] : limits_)
    ids.insert(id);
  json present = json::array();
  for (int id : ids)
    if (json names = faults_of(id); !names.empty())
      present.push_back({{"id", id}, {"faults", std::move(names)}});
  json events = json::array();
  for (const json &e : fault_events_)
    events.push_back(e);
  return {{"present", present}, {"events", events}};
}

// Builds the list from remembered state without reading the bus. It takes state_mutex_, so no
// caller may hold it.
json Console::devices() const {
  std::lock_guard lock(state_mutex_);
  json list = json::array();
  for (const auto &[id, d] : devices_) {
    json errors = json::array();
    for (const std::string &name : status_names(d.status, map_))
      errors.push_back(name);
    // Health is counted by the plot's group reads, so a device that was never plotted shows zeros.
    const auto h = health_.count(id) ? health_.at(id) : zq::DeviceHealth{};
    list.push_back({{"id", id},
                    {"model", d.model},
                    {"map", (d.map ? *d.map : map_).model},
                    {"model_known", d.map != nullptr || !models_},
                    {"firmware", d.firmware},
                    {"baud", port_.baudrate()},
                    {"errors", errors},
                    {"faults", faults_of(id)},
                    {"health",
                     {{"successes", h.successes},
                      {"timeouts", h.timeouts},
                      {"checksum_errors", h.checksum_errors},
                      {"device_errors", h.device_errors},
                      {"other_errors", h.other_errors},
                      {"last_ms", h.last_ms},
                      {"worst_ms", h.worst_ms}}}});
  }
  return list;
}

// Reads the device's whole register table and lists it by its map. With `traced` false the reads
// stay out of the packet trace, but their status and limits are still recorded.
json Console::registers(int id, bool traced) {
  known(id);
  const RegisterMap &map = map_of(id);
  std::vector<std::uint8_t> table(static_cast<size_t>(map.table_end()));
  {
    std::lock_guard bus(bus_mutex_);
    // The table is read in pieces of at most kMaxRead: 200 bytes take 143 at address 0 and 57 at
    // address 143. The bus stays locked throughout, so no other command comes in between.
    for (size_t at = 0; at < table.size(); at += kMaxRead) {
      const size_t n = std::min<size_t>(kMaxRead, table.size() - at);
      const std::span<std::uint8_t> chunk(table.data() + at, n);
      const auto r =
          port_.read_block(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(at), chunk);
      const std::uint8_t params[] = {static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(n)};
      if (traced)
        trace("READ", id, params, r.status(),
              r.ok() ? std::span<const std::uint8_t>(chunk) : std::span<const std::uint8_t>{});
      note(id, r.status());
      // One failed piece ends the whole request, since the rows below would otherwise show zeros
      // as if they had been read. The status has been noted by then.
      if (!r)
        throw ApiError(502, fmt::format("device {}: {}", id, status_text(r.status().bits, map_)));
    }
  }
  std::vector<json> events;
  {
    std::lock_guard lock(state_mutex_);
    hear(id, 0, table, events);
  }
  publish_faults(events);
  json rows = json::array();
  for (const Register &r : map.registers) {
    const std::uint8_t *d = table.data() + r.address;
    rows.push_back({{"name", r.name},
                    {"label", r.label},
                    {"address", r.address},
                    {"size", r.size},
                    {"writable", r.writable},
                    {"editable", r.writable && !changed_by_own_command(r)},
                    {"persistent", is_persistent(r.address, r.size)},
                    {"unit", r.unit},
                    {"value", r.size == 2 ? d[0] | d[1] << 8 : d[0]}});
  }
  return {{"id", id}, {"map", map.model}, {"registers", rows}};
}

// Finds the register in the device's own map or throws: 404 for an unknown name, 400 for one that
// cannot be written here. The reference points into the map and stays usable after map_of has
// released its lock.
const Register &Console::writable(int id, const std::string &name) const {
  const Register *reg = map_of(id).find(name);
  if (!reg)
    throw ApiError(404, fmt::format("no register named {}", name));
  if (!reg->writable)
    throw ApiError(400, fmt::format("{} is read-only", reg->name));
  if (changed_by_own_command(*reg))
    throw ApiError(400, fmt::format("{} is changed with zqtool set-id or set-baud, which check "
                                    "the device at its new ID or speed",
                                    reg->name));
  return *reg;
}

// Writes one register and reads it back, so success means that the device holds the value. Range
// and confirmation are checked before the bus is touched.
json Console::write(int id, const std::string &name, long long value, bool confirmed) {
  known(id);
  const Register &reg = writable(id, name);
  if (value < reg.minimum || value > reg.maximum)
    throw ApiError(
        400, fmt::format("{} takes {}..{}, not {}", reg.name, reg.minimum, reg.maximum, value));
  const bool persistent = is_persistent(reg.address, reg.size);
  // Status 409 asks the caller to repeat the request with `confirmed` set; nothing has been
  // written yet.
  if (persistent && !confirmed)
    throw ApiError(409,
                   fmt::format("{} is kept in persistent memory: confirm the write", reg.name));

  const auto addr = static_cast<std::uint8_t>(reg.address);
  const auto dev = static_cast<std::uint8_t>(id);
  // Address, then low and high byte. For 1000 these are E8 and 03; `sent` cuts the last one off
  // for a one-byte register.
  const std::uint8_t bytes[] = {addr, static_cast<std::uint8_t>(value & 0xFF),
                                static_cast<std::uint8_t>(value >> 8)};
  const auto sent = std::span<const std::uint8_t>(bytes, 1 + static_cast<size_t>(reg.size));
  // Held from the write to the end of the read-back, so neither the poll loop nor another request
  // can change the register in between.
  std::lock_guard bus(bus_mutex_);
  // A persistent register's old and new bytes go to the journal, as the
  // other commands' writes do (zqtool journal, zqtool undo).
  const auto w = [&] {
    if (!persistent)
      return reg.size == 2 ? port_.write_word(dev, addr, static_cast<std::uint16_t>(value))
                           : port_.write_byte(dev, addr, static_cast<std::uint8_t>(value));
    try {
      // The old bytes are an argument and so are read before the write starts. `sent` begins with
      // the address, which the journal takes separately, hence the + 1.
      return write_recorded(settings_, port_, id, reg.address, {sent.begin() + 1, sent.end()},
                            read_bytes(port_, id, reg.address, reg.size), "serve");
    } catch (const ToolError &e) {
      throw ApiError(500, e.what());
    }
  }();
  trace("WRITE", id, sent, w.status(), {});
  note(id, w.status());
  if (!w)
    throw ApiError(502, fmt::format("writing {} of device {}: {}", reg.name, id,
                                    status_text(w.status().bits, map_)));
  std::uint8_t back[2] = {};
  const auto r = port_.read_block(dev, addr, std::span(back, static_cast<size_t>(reg.size)));
  const std::uint8_t asked[] = {addr, static_cast<std::uint8_t>(reg.size)};
  trace("READ", id, asked, r.status(),
        r.ok() ? std::span<const std::uint8_t>(back, static_cast<size_t>(reg.size))
               : std::span<const std::uint8_t>{});
  note(id, r.status());
  if (!r)
    throw ApiError(502, fmt::format("reading {} of device {} back: {}", reg.name, id,
                                    status_text(r.status().bits, map_)));
  std::vector<json> events;
  {
    std::lock_guard lock(state_mutex_);
    hear(id, reg.address, std::span(back, static_cast<size_t>(reg.size)), events);
  }
  publish_faults(events);
  const int read_back = reg.size == 2 ? back[0] | back[1] << 8 : back[0];
  // The device may accept a write and still hold another value; that is reported as a failure and
  // not as a verified write.
  if (read_back != value)
    throw ApiError(
        502, fmt::format("device {} read {} back as {}, not {}", id, reg.name, read_back, value));
  return {{"id", id}, {"register", reg.name}, {"value", value}, {"verified", true}};
}

// Sets what one page plots. The whole list is checked before anything is stored, so a bad entry
// leaves the page's earlier choice in place. Sending the same list again renews the page's lease,
// and an empty list removes the page.
json Console::set_plot(const json &series, const std::string &page) {
  if (!series.is_array() || series.size() > kMaxSeries)
    throw ApiError(400, fmt::format("series must be a list of at most {} entries", kMaxSeries));
  std::vector<Series> chosen;
  for (const json &s : series) {
    if (!s.is_object() || !s.contains("id") || !s["id"].is_number_integer() ||
        !s.contains("register") || !s["register"].is_string())
      throw ApiError(400, "each series needs an integer id and a register name");
    // Any ID of the bus, found by a scan or not: a device that does not
    // answer is plotted as gaps.
    if (s["id"].get<long long>() < 0 || s["id"].get<long long>() > 253 ||
        (s["id"].is_number_unsigned() && s["id"].get<unsigned long long>() > 253))
      throw ApiError(400, "each series' id must be a whole number in 0..253");
    const int id = static_cast<int>(s["id"].get<long long>());
    // Resolved before the state lock is taken below, because map_of takes it too. The register is
    // copied into the series, so the poll loop needs no map later.
    const Register *reg = map_of(id).find(s["register"].get<std::string>());
    if (!reg)
      throw ApiError(404, fmt::format("no register named {}", s["register"].get<std::string>()));
    chosen.push_back({id, *reg});
  }
  json shown;
  {
    std::lock_guard lock(state_mutex_);
    if (chosen.empty())
      choices_.erase(page);
    else
      choices_[page] = {std::move(chosen), std::chrono::steady_clock::now()};
    merge_choices();
    // Read under the same lock as the merge, so the reply matches this change even if another page
    // sends its own right after.
    shown = plot_locked(page);
  }
  publish_series();
  return shown;
}

// Joins the pages' choices into the one list that is polled. Two pages plotting the same register
// of the same device share one entry, compared by ID and address. The caller holds state_mutex_.
void Console::merge_choices() {
  std::vector<Series> all;
  for (const auto &[page, choice] : choices_)
    for (const Series &s : choice.series)
      if (std::none_of(all.begin(), all.end(), [&](const Series &a) {
            return a.id == s.id && a.reg.address == s.reg.address;
          }))
        all.push_back(s);
  // An unchanged list keeps its version, so a page that merely renews its lease does not make the
  // poller drop its groups and probe again.
  const bool same = all.size() == series_.size() &&
                    std::equal(all.begin(), all.end(), series_.begin(), [](auto &a, auto &b) {
                      return a.id == b.id && a.reg.address == b.reg.address;
                    });
  if (same)
    return;
  series_ = std::move(all);
  ++plot_version_;
  // The mode is unknown until probe_groups has tried the new list. Raising the version tells poll
  // to rebuild; the notification wakes it if it was idle.
  mode_ = "none";
  plot_changed_.notify_all();
}

void Console::expire_choices() {
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = choices_.begin(); it != choices_.end();)
      if (!it->first.empty() && now - it->second.renewed > kPageLease) {
        it = choices_.erase(it);
        changed = true;
      } else
        ++it;
    if (changed)
      merge_choices();
  }
  // Published after the lock is released, since publish_series takes it again through plot().
  if (changed)
    publish_series();
}

json Console::plot(const std::string &page) const {
  std::lock_guard lock(state_mutex_);
  return plot_locked(page);
}

// Gives the page's own series, the merged list in the order of the sample values, and each page's
// choice. It expects state_mutex_ to be held; plot() is the form that takes it.
json Console::plot_locked(const std::string &page) const {
  const auto list = [](const std::vector<Series> &series) {
    json out = json::array();
    for (const Series &s : series)
      out.push_back({{"id", s.id}, {"register", s.reg.name}, {"label", s.reg.label}});
    return out;
  };
  json pages = json::object();
  for (const auto &[name, choice] : choices_)
    pages[name] = list(choice.series);
  const auto own = choices_.find(page);
  return {{"series", own == choices_.end() ? json::array() : list(own->second.series)},
          {"all", list(series_)},
          {"pages", pages},
          {"mode", mode_},
          {"rate", rate_}};
}

void Console::publish_series() {
  hub_.publish("series", plot().dump());
}

// Records how a command to the device ended. The status is kept only for devices in the list,
// while fault bits are taken from any ID that truly answered.
void Console::note(int id, zq::Status status) {
  std::vector<json> events;
  {
    std::lock_guard lock(state_mutex_);
    if (devices_.count(id))
      devices_[id].status = status.bits;
    if (answered(status))
      set_faults(id, status.device_error(), events);
  }
  publish_faults(events);
}

// Pass `last` true exactly once for a set of groups, just before they are dropped: their counts
// are then added for good, and a second time would double them.
void Console::take_health(std::vector<zq::GroupRead> &groups, bool last) {
  std::vector<json> events;
  take_health_locked(groups, last, events);
  publish_faults(events);
}

// Despite its name it takes state_mutex_ itself, so call it without the lock. Events are only
// collected here, for the caller to publish.
void Console::take_health_locked(std::vector<zq::GroupRead> &groups, bool last,
                                 std::vector<json> &events) {
  std::lock_guard lock(state_mutex_);
  // The group reads' fault events: each group reports a device's bits of
  // its own answers; one device's faults are one state, whichever group
  // saw them first.
  zq::FaultEvent seen[32];
  // Takes events in batches of up to 32 until a group has none left.
  for (zq::GroupRead &g : groups)
    while (const size_t n = g.take_events(seen))
      for (size_t e = 0; e < n; ++e) {
        const int id = seen[e].id;
        // Read anew for each event, because the one before may have changed it. With 0x04 present,
        // a started 0x20 gives 0x24, and clearing 0x04 then leaves 0x20.
        const std::uint8_t had = faults_.count(id) ? faults_.at(id) : 0;
        set_faults(
            id, static_cast<std::uint8_t>(seen[e].started ? had | seen[e].bit : had & ~seen[e].bit),
            events);
      }
  // Starts from the counts of groups already dropped, not from health_, because a group's counters
  // are running totals. With 100 from the past and two groups at 20, the sum is 140 on each pass
  // until they grow.
  std::map<int, zq::DeviceHealth> now = past_health_;
  for (const zq::GroupRead &g : groups)
    for (size_t i = 0; i < g.size(); ++i) {
      const zq::DeviceHealth &h = g.health(i);
      zq::DeviceHealth &t = now[g.id(i)];
      t.successes += h.successes;
      t.timeouts += h.timeouts;
      t.checksum_errors += h.checksum_errors;
      t.device_errors += h.device_errors;
      t.other_errors += h.other_errors;
      t.last_ms = h.last_ms;
      t.worst_ms = std::max(t.worst_ms, h.worst_ms);
      if (devices_.count(g.id(i)))
        devices_[g.id(i)].status = g.status(i).bits;
    }
  health_ = now;
  if (last) // these groups are done with: their counts stay
    past_health_ = std::move(now);
}

// One group read per plotted register, in the first mode that every device
// answers (sync, then bulk), else one read per device. The probe's reads
// are the first sample.
std::vector<zq::GroupRead> Console::probe_groups(const std::vector<Series> &series,
                                                 std::vector<int> &addresses) {
  std::vector<Register> regs;
  for (const Series &s : series)
    if (std::none_of(regs.begin(), regs.end(),
                     [&](const Register &r) { return r.address == s.reg.address; }))
      regs.push_back(s.reg);
  // The modes are tried in order, and groups from a mode that failed are thrown away. It runs on
  // the port, so the caller holds bus_mutex_.
  for (const zq::GroupMode mode : {zq::GroupMode::sync, zq::GroupMode::bulk, zq::GroupMode::each}) {
    std::vector<zq::GroupRead> groups;
    bool all = true;
    for (const Register &r : regs) {
      std::vector<int> ids;
      for (const Series &s : series)
        if (s.reg.address == r.address)
          ids.push_back(s.id);
      auto g = make_group_read(mode, ids, r.address, r.size);
      if (!g) {
        all = false;
        break;
      }
      // run() stands on the left so that it is called even after an earlier group failed; the
      // other way round, && would skip it and leave that group without a sample.
      all = g->run(port_) && all;
      groups.push_back(std::move(*g));
    }
    // The last mode is taken even with failed reads, so one silent device shows as gaps and does
    // not stop the plot for the others.
    if (all || mode == zq::GroupMode::each) {
      addresses.clear();
      for (const Register &r : regs)
        addresses.push_back(r.address);
      std::lock_guard lock(state_mutex_);
      mode_ = group_name(mode);
      return groups;
    }
  }
  return {};
}

// The sampling loop, run by its own thread until `stop` is set. Each turn notes a changed series
// list, reads the groups under the bus lock, publishes one sample and sleeps until the next is
// due.
void Console::poll(const std::atomic<bool> &stop) {
  using clock = std::chrono::steady_clock;
  const auto period =
      std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate_));
  std::uint64_t version = 0;
  std::vector<Series> series;
  std::vector<zq::GroupRead> groups;
  std::vector<int> addresses; // of each group's register
  auto next = clock::now();
  auto next_health = next;
  auto next_expiry = next;
  while (!stop) {
    if (clock::now() >= next_expiry) { // pages that went without a word
      expire_choices();
      next_expiry = clock::now() + std::chrono::seconds(1);
    }
    bool changed = false;
    {
      std::unique_lock lock(state_mutex_);
      // While idle the bus is left alone. The wait gives up the state lock and ends after 100 ms
      // at the latest, so `stop` and new listeners are noticed even without a notification.
      if (series_.empty() || hub_.listeners() == 0) { // nothing to plot, or nobody looking
        plot_changed_.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      if (plot_version_ != version) {
        version = plot_version_;
        // A copy, so that the bus can be read without holding the state lock while pages change
        // their choices.
        series = series_;
        changed = true;
      }
    }
    if (changed) { // the old groups' health counts stay with their devices
      take_health(groups, true);
      groups.clear();
    }
    json values = json::array();
    double read_at = 0;
    bool probed = false;
    {
      std::lock_guard bus(bus_mutex_);
      // Groups are empty after a change, or when the last probe found none. A probe has already
      // read each group, so running them again would waste a turn on the bus.
      probed = groups.empty();
      if (probed)
        groups = probe_groups(series, addresses);
      if (!probed)
        for (zq::GroupRead &g : groups)
          g.run(port_);
      take_health(groups, false);
      hear_groups(groups, addresses);
      for (const Series &s : series) {
        // Stays null if the device did not answer, which makes a gap. One value is pushed for each
        // series, answered or not, so positions in `v` match the merged list.
        json v = nullptr;
        for (size_t k = 0; k < groups.size(); ++k) {
          const zq::GroupRead &g = groups[k];
          if (addresses[k] != s.reg.address)
            continue;
          for (size_t i = 0; i < g.size(); ++i)
            if (g.id(i) == s.id && g.ok(i))
              v = s.reg.size == 2 ? g.word(i) : g.data(i)[0];
        }
        values.push_back(v);
      }
      // Taken after the reads, while the bus is still held, so waiting for the lock does not count
      // as sample time.
      read_at = now();
    }
    if (groups.empty()) { // no mode takes these devices: try again later
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (probed)
      publish_series(); // with the mode found
    hub_.publish("sample", json{{"seq", sample_++}, {"t", read_at}, {"v", values}}.dump());
    if (clock::now() >= next_health) { // the devices' health counters, once a second
      hub_.publish("devices", devices().dump());
      next_health = clock::now() + std::chrono::seconds(1);
    }
    // Counting from the planned time and not from now keeps the average rate exact: at 50 Hz the
    // turns are planned 20 ms apart. After a turn of 50 ms, or an idle pause, the missed ones are
    // skipped.
    next += period;
    const auto t = clock::now();
    if (next < t)
      next = t; // late: no burst to catch up
    // Sleeps at most 50 ms at a time, because at a low rate one period can last many seconds and
    // `stop` must be seen long before it ends.
    while (!stop && clock::now() < next)
      std::this_thread::sleep_until(std::min(next, clock::now() + std::chrono::milliseconds(50)));
  }
}

} // namespace zqtool::serve
