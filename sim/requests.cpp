// SPDX-License-Identifier: MIT
#include "requests.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <sstream>

#include "simulator.h"

namespace zqsim {

namespace {

using std::chrono::milliseconds;

// Accepts decimal, or hex after "0x" or "0X", and only if the whole word is used up: "12a" fails
// because strtol stops at the 'a', and a value too big for long fails through errno. A leading
// zero does not mean octal, so "010" is 10. On failure `out` may already have been written, so
// callers must test the result before using it.
bool parse_int(const std::string &s, long &out) {
  if (s.empty())
    return false;
  char *end = nullptr;
  // strtol sets errno only on failure and never clears it, so an old ERANGE would make a good
  // number look bad.
  errno = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    out = std::strtol(s.c_str() + 2, &end, 16);
  else
    out = std::strtol(s.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// A byte string: "-" for none; else hex digits, two a byte, optionally after
// "0x" (FFFF0102, 0xFFFF0102); or bytes separated by commas, each with an
// optional "0x" and one or two hex digits or a run of pairs (0xFF,0xFF,1,2).
bool parse_hex(const std::string &s, Bytes &out) {
  // `out` is filled item by item, so after a false return it may hold the items before the bad
  // one.
  out.clear();
  if (s == "-")
    return true;
  const bool list = s.find(',') != std::string::npos;
  size_t from = 0;
  for (;;) {
    const size_t comma = std::min(s.find(',', from), s.size());
    std::string item = s.substr(from, comma - from);
    if (item.size() >= 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X'))
      item.erase(0, 2);
    // Only in a list may a byte be a single digit: "1,2" becomes 01 02, while a lone "1" goes to
    // from_hex as it stands.
    if (item.size() == 1 && list)
      item.insert(item.begin(), '0');
    // An empty item is refused here, so an empty string, "1,,2" and a trailing comma all fail; "-"
    // is the way to write no bytes.
    const auto bytes = item.empty() ? std::nullopt : from_hex(item);
    if (!bytes)
      return false;
    out.insert(out.end(), bytes->begin(), bytes->end());
    if (comma == s.size())
      return true;
    from = comma + 1;
  }
}

// Declared ahead because Call points to its Request while Request's handler takes a Call.
struct Request;

// An error byte as a number (0..255), or as the names of its bits joined
// by '+' ("overheating+overload"); none for anything else.
std::optional<uint8_t> error_bits_of(const std::string &word) {
  // The order is the encoding: a name's index is its bit number, so "overheating+overload" gives
  // 1<<2 | 1<<5 = 36. Moving an entry changes the byte sent for it.
  static const char *const names[] = {"input_voltage", "angle_limit", "overheating", "range",
                                      "checksum",      "overload",    "instruction"};
  long number = 0;
  if (parse_int(word, number))
    return number >= 0 && number <= 255 ? std::optional<uint8_t>(static_cast<uint8_t>(number))
                                        : std::nullopt;
  uint8_t bits = 0;
  size_t at = 0;
  // `<=` gives a trailing '+' one more round with an empty name, which is not in the table, so
  // "range+" is refused. An empty word is refused the same way.
  while (at <= word.size()) {
    const size_t end = std::min(word.find('+', at), word.size());
    const std::string name = word.substr(at, end - at);
    const auto *found = std::find(std::begin(names), std::end(names), name);
    if (found == std::end(names))
      return std::nullopt;
    bits = static_cast<uint8_t>(bits | 1u << (found - std::begin(names)));
    at = end + 1;
  }
  return bits;
}

// One request being carried out: its words, and the bus and device it
// addresses once they are looked up.
struct Call {
  Call(Simulator &s, const std::string &l) : sim(s), line(l) {}

  Simulator &sim;
  const std::string &line;
  std::vector<std::string> t; // t[0] is the request name as written
  size_t argc = 0;            // words after the name
  const Request *request = nullptr;
  Client *from = nullptr;
  Bus *bus = nullptr;
  Device *dev = nullptr;
  // Stays empty until a number is refused, which lets a handler that tests several things in one
  // condition tell a bad number from a wrong count of words.
  std::string err;

  // Counts the words after the name, the bus and device included: "bus id address count" is
  // need(4, 4).
  bool need(size_t lo, size_t hi) const { return argc >= lo && argc <= hi; }
  // Word i as a number in [lo, hi]; else false with err set.
  bool num(size_t i, long lo, long hi, long &out) { return num_in(t[i], lo, hi, out); }
  bool num_in(const std::string &word, long lo, long hi, long &out) {
    if (!parse_int(word, out) || out < lo || out > hi) {
      err = "ERR bad number " + word;
      return false;
    }
    return true;
  }
  std::string usage() const;
};

// A control request. The arguments say what it addresses: a first word
// "bus" makes the bus the first argument (checked before the handler runs),
// "bus id" a device on it as well. To add a request: one row here, one row
// in the request table of PROTOCOL.md, a call in sim/client if tests need it.
struct Request {
  const char *name;
  const char *arguments;
  std::string (*handler)(Call &);
};

// Defined after Request because it reads its fields. `request` must be set by then, as
// execute_request does before it runs a handler.
std::string Call::usage() const {
  return std::string("ERR usage: ") + request->name + " " + request->arguments;
}

// Declared ahead because the HELP row calls it and it walks the table in turn.
std::string help();

// Handlers may rely on execute_request: `bus` is set when the arguments begin with the word "bus",
// `dev` as well when they begin with "bus id". They check the remaining words themselves. The
// argument text is therefore parsed, not just shown by HELP, and rewording its start changes what
// is looked up.
const Request kRequests[] = {
    {"HELP", "", [](Call &) -> std::string { return help(); }},
    {"PING", "", [](Call &) -> std::string { return "OK zqsim"; }},
    {"RESET", "",
     [](Call &c) -> std::string {
       c.sim.reset_all();
       return "OK";
     }},
    {"BUSES", "",
     [](Call &c) -> std::string {
       std::string s = "OK " + std::to_string(c.sim.buses().size());
       for (auto &b : c.sim.buses())
         s += " " + b->name;
       return s;
     }},
    {"ADDBUS", "",
     [](Call &c) -> std::string {
       if (!c.sim.add_bus(c.err))
         return "ERR " + c.err;
       // add_bus appends, so the new bus is the last one, and its number is its position counted
       // from 1.
       const Bus &b = *c.sim.buses().back();
       return "OK " + std::to_string(b.number) + " " + b.name;
     }},
    {"NAME", "bus", [](Call &c) -> std::string { return "OK " + c.bus->name; }},
    {"PATH", "bus", [](Call &c) -> std::string { return "OK " + c.bus->slave_path; }},
    {"TAP", "bus",
     [](Call &c) -> std::string {
       return "OK " + c.bus->tap.path() + " " + std::to_string(c.bus->tap.dropped());
     }},
    {"DEVICES", "bus",
     [](Call &c) -> std::string {
       std::vector<int> ids;
       for (auto &d : c.bus->devices)
         ids.push_back(d.id());
       // Sorted for a steady reply whatever the order of adding; an ID shared by two devices is
       // listed twice.
       std::sort(ids.begin(), ids.end());
       std::string s = "OK";
       for (int id : ids)
         s += " " + std::to_string(id);
       return s;
     }},
    {"ADD", "bus id[@baud][:model]...",
     [](Call &c) -> std::string {
       if (c.argc < 2)
         return c.usage();
       struct Add {
         // Zero stands for "not given", which add_device turns into the default speed or the
         // common model. That is why a written baud or model must be at least 1.
         long id = 0, baud = 0, model = 0;
       };
       std::vector<Add> adds; // all checked before any is added; an ID
                              // already there gets a second device
       for (size_t i = 2; i <= c.argc; ++i) {
         const auto colon = c.t[i].find(':');
         const std::string head = c.t[i].substr(0, colon);
         const auto at = head.find('@');
         Add a;
         // For "5@9600:12" the head is "5@9600", giving ID 5, baud 9600 and model 12. Without '@'
         // or ':' the position is npos, and substr then takes the whole word.
         if (!c.num_in(head.substr(0, at), 0, kMaxDeviceId, a.id) ||
             (at != std::string::npos && !c.num_in(head.substr(at + 1), 1, kMaxBaud, a.baud)) ||
             (colon != std::string::npos &&
              !c.num_in(c.t[i].substr(colon + 1), 1, 0xFFFF, a.model)))
           return c.err;
         adds.push_back(a);
       }
       for (const Add &a : adds)
         c.sim.add_device(*c.bus, static_cast<int>(a.id), static_cast<int>(a.baud),
                          static_cast<int>(a.model));
       return "OK";
     }},
    {"SPEED", "bus [id [baud|auto]]",
     [](Call &c) -> std::string {
       if (!c.need(1, 3))
         return c.usage();
       if (c.argc == 1)
         return "OK " + std::to_string(c.bus->baud());
       long id = 0;
       if (!c.num(2, 0, kMaxDeviceId, id))
         return c.err;
       Device *d = c.bus->find(static_cast<int>(id));
       if (!d)
         return "ERR no device " + c.t[2] + " on bus " + c.t[1];
       if (c.argc == 3) {
         long baud = 0;
         // "auto" leaves baud at 0, which goes to the device as it is and reads back as "auto". In
         // ADD, by contrast, a speed not given becomes the simulator's default.
         if (c.t[3] != "auto" && !c.num(3, 1, kMaxBaud, baud))
           return c.err;
         d->set_baud(static_cast<int>(baud));
       }
       return d->baud() ? "OK " + std::to_string(d->baud()) : "OK auto";
     }},
    {"ECHO", "bus [on|off]",
     [](Call &c) -> std::string {
       if (!c.need(1, 2) || (c.argc == 2 && c.t[2] != "on" && c.t[2] != "off"))
         return c.usage();
       if (c.argc == 2)
         c.bus->echo = c.t[2] == "on";
       return c.bus->echo ? "OK on" : "OK off";
     }},
    {"CLEAR", "bus",
     [](Call &c) -> std::string {
       c.bus->log.clear();
       return "OK";
     }},
    {"LOG", "bus [min_bytes [wait_ms]]",
     [](Call &c) -> std::string {
       long min = 0, wait = 0;
       // The argc tests come before each num() so that no missing word is read.
       if (!c.need(1, 3) || (c.argc >= 2 && !c.num(2, 0, 1 << 30, min)) ||
           (c.argc >= 3 && !c.num(3, 0, 600000, wait)))
         return c.err.empty() ? c.usage() : c.err;
       // A wait needs a client to answer later; without one, or with no wait time, the log is
       // returned at once however short it is. The kept bus pointer stays good when ADDBUS grows
       // the list, since the list owns buses through unique_ptr and they do not move.
       if (c.from && c.bus->log.size() < static_cast<size_t>(min) && wait > 0) {
         c.from->waiting = true;
         c.from->wait_bus = c.bus;
         c.from->wait_min = static_cast<size_t>(min);
         c.from->wait_until = Clock::now() + milliseconds(wait);
         return {};
       }
       return ok_hex(c.bus->log);
     }},
    {"SEND", "bus hex",
     [](Call &c) -> std::string {
       Bytes bytes;
       if (!c.need(2, 2) || !parse_hex(c.t[2], bytes))
         return c.usage();
       // Queued as due now, straight to the bus's output, without passing through any device.
       c.bus->out.push_back({bytes, Clock::now()});
       return "OK";
     }},
    {"SCRIPT", "bus hex [delay_ms [split_at [split_delay_ms]]]",
     [](Call &c) -> std::string {
       Script s;
       long v[3] = {0, 0, 0};
       if (!c.need(2, 5) || !parse_hex(c.t[2], s.bytes))
         return c.usage();
       // Word 3 goes to v[0], word 4 to v[1] and word 5 to v[2]; those left out stay 0.
       for (size_t i = 3; i <= c.argc; ++i)
         if (!c.num(i, 0, 600000, v[i - 3]))
           return c.err;
       s.delay_ms = static_cast<int>(v[0]);
       s.split_at = static_cast<int>(v[1]);
       s.split_delay_ms = static_cast<int>(v[2]);
       // Replaces a script not yet used. serve_frame takes it for one frame: the devices still
       // carry that frame out, but the script is sent in place of their replies.
       c.bus->script = s;
       return "OK";
     }},
    {"TIMING", "bus on|off [baud]",
     [](Call &c) -> std::string {
       long baud = 0;
       if (!c.need(2, 3) || (c.t[2] != "on" && c.t[2] != "off"))
         return c.usage();
       if (c.argc == 3 && !c.num(3, 0, 100000000, baud))
         return c.err;
       c.bus->timing = c.t[2] == "on";
       // Written on every call, so a TIMING without a baud puts an earlier fixed speed back to 0.
       c.bus->fixed_baud = static_cast<int>(baud);
       return "OK";
     }},
    {"STALLS", "[on|off]",
     [](Call &c) -> std::string {
       if (!c.need(0, 1) || (c.argc == 1 && c.t[1] != "on" && c.t[1] != "off"))
         return c.usage();
       // Both "on" and "off" set the longest stall back to zero; the form without an argument only
       // reads it, in microseconds.
       if (c.argc == 1)
         c.sim.watch_stalls(c.t[1] == "on");
       if (!c.sim.watching_stalls())
         return "OK off";
       const auto us =
           std::chrono::duration_cast<std::chrono::microseconds>(c.sim.longest_stall()).count();
       return "OK " + std::to_string(us);
     }},
    {"LATENCY", "bus [ms]",
     [](Call &c) -> std::string {
       long ms = 0;
       if (!c.need(1, 2))
         return c.usage();
       if (c.argc == 2) {
         if (!c.num(2, 0, kMaxAdapterLatencyMs, ms))
           return c.err;
         c.bus->adapter_latency = milliseconds(ms);
       }
       return "OK " + std::to_string(c.bus->adapter_latency.count());
     }},
    {"REMOVE", "bus id",
     [](Call &c) -> std::string {
       // The pointer's distance from data() is the device's index. This picks out the very device
       // looked up, even if another has the same ID; c.dev must not be used after the erase.
       c.bus->devices.erase(c.bus->devices.begin() + (c.dev - c.bus->devices.data()));
       return "OK";
     }},
    {"FAULT", "bus id kind [arg [hex]]",
     [](Call &c) -> std::string {
       if (!c.need(3, 5))
         return c.usage();
       // Built first with no argument to check the kind, then completed in a local copy, so a bad
       // number or bad hex leaves the device's present fault untouched.
       auto fault = make_fault(c.t[3], 0, {});
       if (!fault)
         return "ERR unknown fault " + c.t[3];
       long arg = 0;
       if (c.argc >= 4 && !c.num(4, -100000, 100000, arg))
         return c.err;
       fault->arg = static_cast<int>(arg);
       if (c.argc >= 5 && !parse_hex(c.t[5], fault->bytes))
         return "ERR bad hex " + c.t[5];
       // Replaces the whole fault, its `every` and `replies` included, so FAULTEVERY has to come
       // after FAULT to have effect.
       c.dev->fault = *fault;
       return "OK";
     }},
    {"FAULTEVERY", "bus id k",
     [](Call &c) -> std::string {
       long k = 0;
       if (!c.need(3, 3) || !c.num(3, 1, 1000000, k))
         return c.err.empty() ? c.usage() : c.err;
       c.dev->fault.every = static_cast<int>(k);
       c.dev->fault.replies = 0;
       return "OK";
     }},
    {"ERROR", "bus id byte|name[+name...]",
     [](Call &c) -> std::string {
       if (!c.need(3, 3))
         return c.usage();
       const auto bits = error_bits_of(c.t[3]);
       if (!bits)
         return "ERR bad error byte " + c.t[3];
       c.dev->forced_error = *bits;
       return "OK";
     }},
    {"GROUPREAD", "bus id [on|off]",
     [](Call &c) -> std::string {
       if (!c.need(2, 3) || (c.argc == 3 && c.t[3] != "on" && c.t[3] != "off"))
         return c.usage();
       if (c.argc == 3)
         c.dev->group_read = c.t[3] == "on";
       return c.dev->group_read ? "OK on" : "OK off";
     }},
    {"GET", "bus id address count",
     [](Call &c) -> std::string {
       long addr = 0, count = 0;
       if (!c.need(4, 4))
         return c.usage();
       // The address is checked first because it bounds the count: from 250 at most 6 bytes may be
       // read. A count of 0 is allowed and answers a bare "OK".
       if (!c.num(3, 0, 255, addr) || !c.num(4, 0, 256 - addr, count))
         return c.err;
       c.dev->advance(Clock::now());
       const auto &tab = c.dev->table();
       return ok_hex({tab.begin() + addr, tab.begin() + addr + count});
     }},
    {"SET", "bus id address hex",
     [](Call &c) -> std::string {
       long addr = 0;
       Bytes bytes;
       if (!c.need(4, 4) || !parse_hex(c.t[4], bytes))
         return c.usage();
       if (!c.num(3, 0, 255, addr))
         return c.err;
       // A write may end exactly at the last byte: 2 bytes at 254 fit, 3 do not.
       if (addr + bytes.size() > 256)
         return "ERR past the end of the table";
       // The first two tests establish that the write covers the ID register, which keeps the
       // index in range: for a write that starts two below kRegId, the new ID is bytes[2]. They
       // must stay ahead of the lookup.
       if (addr <= kRegId && addr + bytes.size() > kRegId && bytes[kRegId - addr] > kMaxDeviceId)
         return "ERR bad ID";
       c.dev->advance(Clock::now());
       c.dev->poke(static_cast<int>(addr), bytes);
       return "OK";
     }},
};

// "OK NAME args; NAME args; ..." over the whole table.
std::string help() {
  std::string s = "OK";
  for (const auto &r : kRequests) {
    // Only the first entry finds s still at the two characters of "OK", so it gets a space and the
    // others "; ".
    s += s.size() > 2 ? "; " : " ";
    s += r.name;
    if (*r.arguments)
      s += std::string(" ") + r.arguments;
  }
  return s;
}

// A name not in the table is refused once its bus and device check out.
const Request kUnknown = {"", "bus id",
                          [](Call &c) -> std::string { return "ERR unknown request: " + c.t[0]; }};

bool takes_bus(const Request &r) {
  // Only the whole word counts: after "bus" must come a space or the end of the text.
  return std::strncmp(r.arguments, "bus", 3) == 0 && (r.arguments[3] == ' ' || !r.arguments[3]);
}

bool takes_device(const Request &r) {
  // ADD's "bus id[@baud]..." has '[' after "bus id", so it does not match. ADD thus gets only its
  // bus looked up, as it must, since its IDs need not exist yet.
  return std::strncmp(r.arguments, "bus id", 6) == 0 && (r.arguments[6] == ' ' || !r.arguments[6]);
}

} // namespace

std::string ok_hex(const Bytes &v) {
  return v.empty() ? "OK" : "OK " + to_hex(v);
}

std::string execute_request(Simulator &sim, const std::string &line, Client *from) {
  Call c(sim, line);
  c.from = from;
  std::istringstream in(line);
  for (std::string w; in >> w;)
    c.t.push_back(w);
  if (c.t.empty())
    return "ERR empty request";
  std::string name = c.t[0];
  // Only this copy of the name is put in capitals, so "ping" works as PING while words such as
  // "on" must be written as shown. toupper needs the unsigned char cast, as a negative char is
  // undefined behaviour for it.
  for (auto &ch : name)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.argc = c.t.size() - 1;
  c.request = &kUnknown;
  for (const auto &r : kRequests)
    if (name == r.name)
      c.request = &r;

  if (takes_bus(*c.request)) {
    if (c.argc < 1)
      return "ERR unknown request or missing bus: " + line;
    long n = 0;
    const auto &buses = sim.buses();
    // Buses count from 1, so with two of them "0" and "3" are both refused before n - 1 is used as
    // an index.
    if (!parse_int(c.t[1], n) || n < 1 || n > static_cast<long>(buses.size()))
      return "ERR no bus " + c.t[1];
    c.bus = buses[static_cast<size_t>(n - 1)].get();
  }
  // Text that passes takes_device also passes takes_bus, so c.bus is already set here.
  if (takes_device(*c.request)) {
    if (c.argc < 2)
      return "ERR unknown request or missing device: " + line;
    long id = 0;
    if (!c.num(2, 0, 255, id))
      return c.err;
    c.dev = c.bus->find(static_cast<int>(id));
    if (!c.dev)
      return "ERR no device " + c.t[2] + " on bus " + c.t[1];
  }
  return c.request->handler(c);
}

} // namespace zqsim
