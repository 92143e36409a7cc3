// SPDX-License-Identifier: MIT
#include "trace_decode.h"

#include <algorithm>

#include <fmt/format.h>

namespace zqtool::trace {

namespace {

constexpr std::uint8_t kSync = 0xFF;
constexpr int kBroadcast = 0xFE;
constexpr int kPing = 0x01, kRead = 0x02, kWrite = 0x03, kReset = 0x06, kSyncRead = 0x82,
              kSyncWrite = 0x83, kBulkRead = 0x92;
// The longest packet: 143 parameters (LEN 145). A longer LEN is no packet.
constexpr int kMaxLen = 145;
// A run of garbage comes out in pieces of at most this many bytes.
constexpr std::size_t kMaxGarbage = 256;

std::uint8_t checksum(const std::uint8_t *from, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += from[i];
  return static_cast<std::uint8_t>(~sum);
}

std::string hex(const std::vector<std::uint8_t> &bytes) {
  std::string s;
  for (std::uint8_t b : bytes)
    s += fmt::format("{}{:02X}", s.empty() ? "" : " ", b);
  return s;
}

// The registers of a span, by the map: each mapped register wholly inside,
// each other byte on its own (name null).
struct Field {
  std::optional<int> id;
  int address;
  int size;
  const Register *reg; // null: not in the map
  std::optional<int> value;
};

std::vector<Field> fields(const Span &span, const RegisterMap &map) {
  std::vector<Field> out;
  const int end = span.address + span.length;
  for (int a = span.address; a < end;) {
    const Register *r = map.at(a);
    const int size = r && r->end() <= end ? r->size : 1;
    if (size == 1)
      r = r && r->size == 1 ? r : nullptr;
    Field f{span.id, a, size, r, std::nullopt};
    const auto at = static_cast<std::size_t>(a - span.address);
    if (span.data.size() >= at + static_cast<std::size_t>(size))
      f.value = size == 2 ? span.data[at] | span.data[at + 1] << 8 : span.data[at];
    out.push_back(f);
    a += size;
  }
  return out;
}

std::vector<std::string> error_names(int error, const RegisterMap &map) {
  std::vector<std::string> names;
  for (int bit = 0; bit < 8; ++bit)
    if (error & (1 << bit))
      names.push_back(map.error_bits[static_cast<std::size_t>(bit)]);
  return names;
}

// A whole packet with the right checksum at the start of the n bytes at p.
bool sound_packet_at(const std::uint8_t *p, std::size_t n) {
  if (n < 5 || p[0] != kSync || p[1] != kSync || p[2] == kSync || p[3] < 1 || p[3] > kMaxLen)
    return false;
  const std::size_t total = p[3] + 4u;
  return n >= total && checksum(p + 2, p[3] + 1u) == p[total - 1];
}

} // namespace

std::string instruction_name(int code) {
  switch (code) {
  case kPing:
    return "ping";
  case kRead:
    return "read";
  case kWrite:
    return "write";
  case kReset:
    return "reset";
  case kSyncRead:
    return "sync_read";
  case kSyncWrite:
    return "sync_write";
  case kBulkRead:
    return "bulk_read";
  default:
    return fmt::format("0x{:02X}", code);
  }
}

nlohmann::ordered_json Event::to_json(const RegisterMap &map) const {
  nlohmann::ordered_json j;
  j["time"] = time;
  j["kind"] = kind;
  j["id"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
  j["checksum_ok"] = checksum_ok;
  j["partial"] = partial;
  if (kind == "garbage") {
    j["bytes"] = hex(params);
    if (!direction.empty())
      j["direction"] = direction;
    return j;
  }
  if (instruction) {
    j["instruction"] = instruction_name(*instruction);
    j["instruction_code"] = *instruction;
  }
  if (error) {
    j["error"] = *error;
    j["errors"] = error_names(*error, map);
  }
  j["params"] = hex(params);
  auto regs = nlohmann::ordered_json::array();
  for (const Span &span : spans)
    for (const Field &f : fields(span, map)) {
      nlohmann::ordered_json r;
      if (f.id)
        r["id"] = *f.id;
      r["address"] = f.address;
      r["name"] = f.reg ? nlohmann::ordered_json(f.reg->name) : nlohmann::ordered_json(nullptr);
      r["size"] = f.size;
      if (f.value)
        r["value"] = *f.value;
      regs.push_back(std::move(r));
    }
  j["registers"] = std::move(regs);
  if (!direction.empty())
    j["direction"] = direction;
  return j;
}

std::string Event::to_text(const RegisterMap &map) const {
  std::string s = fmt::format("{:12.6f}  ", time);
  if (!direction.empty())
    s += fmt::format("{:<3}  ", direction);
  s += fmt::format("{:<11}", kind);
  s += id ? fmt::format("  id {:<3}", *id) : std::string(9, ' ');
  if (instruction)
    s += "  " + instruction_name(*instruction);
  if (error) {
    const auto names = error_names(*error, map);
    s += names.empty() ? "  ok" : "  error: " + fmt::format("{}", fmt::join(names, ", "));
  }
  if (!params.empty())
    s += "  [" + hex(params) + "]";
  for (const Span &span : spans)
    for (const Field &f : fields(span, map)) {
      s += "  ";
      if (f.id && (!id || *f.id != *id))
        s += fmt::format("{}:", *f.id);
      s += f.reg ? f.reg->name : fmt::format("0x{:02X}", f.address);
      if (f.value)
        s += fmt::format("={}", *f.value);
    }
  if (partial)
    s += "  PARTIAL";
  else if (kind != "garbage" && !checksum_ok)
    s += "  CHECKSUM ERROR";
  return s;
}

std::vector<Event> Decoder::feed(const std::uint8_t *data, std::size_t n, double time,
                                 const std::string &direction) {
  std::vector<Event> out;
  if (last_time_ && time - *last_time_ > gap_)
    out = flush();
  if (n == 0)
    return out;
  last_time_ = time;
  bytes_.insert(bytes_.end(), data, data + n);
  times_.insert(times_.end(), n, time);
  dirs_.insert(dirs_.end(), n, direction);
  parse(out);
  return out;
}

std::vector<Event> Decoder::flush() {
  std::vector<Event> out;
  parse(out, true);
  // A sound packet inside what is held: what comes before it was cut short.
  while (std::size_t k = inner_packet(bytes_.size())) {
    cut_short(k, out);
    parse(out, true);
  }
  // A header that has come (FF FF ID) is a packet cut short; less is garbage.
  if (bytes_.size() >= 3 && bytes_[2] != kSync && (bytes_.size() < 4 || bytes_[3] >= 1))
    emit_packet(bytes_.size(), true, out);
  to_garbage(bytes_.size(), out);
  emit_garbage(out);
  expected_.clear();
  return out;
}

// Cuts packets off the front of the bytes held; bytes that cannot start one
// become garbage.
void Decoder::parse(std::vector<Event> &out, bool at_end) {
  std::size_t i = 0; // bytes_[0..i) are garbage
  for (;;) {
    const std::size_t left = bytes_.size() - i;
    const std::uint8_t *p = bytes_.data() + i;
    if (left >= 1 && p[0] != kSync) {
      ++i;
      continue;
    }
    if (left >= 2 && p[1] != kSync) {
      i += 2;
      continue;
    }
    // A third FF (a longer preamble), or a LEN no packet has: the first FF
    // is not the start of a packet.
    if ((left >= 3 && p[2] == kSync) || (left >= 4 && (p[3] < 1 || p[3] > kMaxLen))) {
      ++i;
      continue;
    }
    if (left < 4 || left < static_cast<std::size_t>(p[3]) + 4)
      break;
    to_garbage(i, out);
    i = 0;
    const std::size_t total = static_cast<std::size_t>(bytes_[3]) + 4;
    // A wrong checksum, and a sound packet starting inside: this one was cut
    // short by it (a reply cut off by the next request, a false start in
    // noise), not a packet that swallows the next.
    if (!sound_packet_at(bytes_.data(), total)) {
      if (const std::size_t k = inner_packet(total)) {
        cut_short(k, out);
        continue;
      }
      if (!at_end && inner_start(total))
        break; // wait: it may be one
    }
    emit_packet(total, false, out);
  }
  to_garbage(i, out);
  if (garbage_.size() >= kMaxGarbage)
    emit_garbage(out);
}

std::size_t Decoder::inner_packet(std::size_t n) const {
  for (std::size_t k = 1; k < n; ++k)
    if (sound_packet_at(bytes_.data() + k, bytes_.size() - k))
      return k;
  return 0;
}

bool Decoder::inner_start(std::size_t n) const {
  for (std::size_t k = 1; k < n; ++k) {
    const std::uint8_t *p = bytes_.data() + k;
    const std::size_t left = bytes_.size() - k;
    if (p[0] == kSync && (left < 2 || p[1] == kSync) && (left < 3 || p[2] != kSync) &&
        (left < 4 || (p[3] >= 1 && p[3] <= kMaxLen && left < p[3] + 4u)))
      return true;
  }
  return false;
}

void Decoder::cut_short(std::size_t n, std::vector<Event> &out) {
  if (n >= 5) // instruction or error byte come: a packet
    emit_packet(n, true, out);
  else
    to_garbage(n, out);
}

void Decoder::to_garbage(std::size_t n, std::vector<Event> &out) {
  if (n == 0)
    return;
  if (garbage_.empty()) {
    garbage_time_ = times_.front();
    garbage_dir_ = dirs_.front();
  }
  garbage_.insert(garbage_.end(), bytes_.begin(), bytes_.begin() + static_cast<long>(n));
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(n));
  times_.erase(times_.begin(), times_.begin() + static_cast<long>(n));
  dirs_.erase(dirs_.begin(), dirs_.begin() + static_cast<long>(n));
  if (garbage_.size() >= kMaxGarbage)
    emit_garbage(out);
}

void Decoder::emit_garbage(std::vector<Event> &out) {
  if (garbage_.empty())
    return;
  Event e;
  e.time = garbage_time_;
  e.direction = garbage_dir_;
  e.kind = "garbage";
  e.raw = garbage_;
  e.params = std::move(garbage_);
  garbage_.clear();
  out.push_back(std::move(e));
}

// The first n bytes held, a whole packet or (partial) the start of one.
void Decoder::emit_packet(std::size_t n, bool partial, std::vector<Event> &out) {
  emit_garbage(out); // what came before it
  const std::uint8_t *p = bytes_.data();
  Event e;
  e.time = times_.front();
  e.direction = dirs_.front();
  e.raw.assign(p, p + n);
  e.id = p[2];
  e.partial = partial;
  const std::size_t len = n >= 4 ? p[3] : 0;
  // LEN 1 carries no instruction or error byte, only the checksum.
  const bool has_code = n >= 5 && len >= 2;
  if (has_code) {
    const std::size_t params_end = std::min(n, len + 3);
    e.params.assign(p + 5, p + std::max<std::size_t>(params_end, 5));
  }
  if (!partial)
    e.checksum_ok = checksum(p + 2, len + 1) == p[len + 3];
  classify(e);
  if (has_code)
    (e.kind == "status" ? e.error : e.instruction) = p[4];
  if (e.kind == "instruction" && !partial)
    expect_replies(e);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(n));
  times_.erase(times_.begin(), times_.begin() + static_cast<long>(n));
  dirs_.erase(dirs_.begin(), dirs_.begin() + static_cast<long>(n));
  out.push_back(std::move(e));
}

// Instruction or status, by the replies the exchange still expects; a
// status takes over the registers its request named, with their values.
void Decoder::classify(Event &e) {
  // Where the capture gives the direction, it decides: what the host sent
  // is an instruction (whatever replies the last one still expected), what
  // it received a status.
  if (e.direction == "out")
    expected_.clear();
  if (expected_.empty()) {
    e.kind = e.direction == "in" ? "status" : "instruction";
    return;
  }
  e.kind = "status";
  if (expected_.front().many)
    return;
  auto match = std::find_if(expected_.begin(), expected_.end(),
                            [&](const Expected &x) { return !x.id || x.id == e.id; });
  if (match == expected_.end()) { // not the ID expected: it takes that turn
    expected_.pop_front();
    return;
  }
  e.spans = std::move(match->spans);
  if (!e.partial) // the values of a cut reply are not known
    for (Span &s : e.spans) {
      s.length = std::min<int>(s.length, static_cast<int>(e.params.size()));
      s.data.assign(e.params.begin(), e.params.begin() + s.length);
    }
  expected_.erase(expected_.begin(), match + 1);
}

// What an instruction names, and the statuses that will answer it.
void Decoder::expect_replies(Event &e) {
  const auto &p = e.params;
  const int code = e.instruction.value_or(-1);
  const int id = e.id.value_or(0);
  auto span = [](int of, int address, int length, std::vector<std::uint8_t> data = {}) {
    return Span{of, address, length, std::move(data)};
  };
  auto &spans = e.spans;
  if (code == kWrite && p.size() >= 2)
    spans.push_back(span(id, p[0], static_cast<int>(p.size()) - 1, {p.begin() + 1, p.end()}));
  if (id != kBroadcast) {
    if (code == kRead && p.size() == 2)
      spans.push_back(span(id, p[0], p[1]));
    expected_.push_back({id, code == kRead ? spans : std::vector<Span>{}, false});
    return;
  }
  if (code == kPing) {
    expected_.push_back({std::nullopt, {}, true});
  } else if (code == kSyncWrite && p.size() >= 3 && p[1] >= 1 &&
             (p.size() - 2) % (p[1] + 1u) == 0) {
    for (std::size_t k = 2; k < p.size(); k += p[1] + 1u)
      spans.push_back(span(
          p[k], p[0], p[1],
          {p.begin() + static_cast<long>(k) + 1, p.begin() + static_cast<long>(k) + 1 + p[1]}));
  } else if (code == kSyncRead && p.size() >= 3) {
    for (std::size_t k = 2; k < p.size(); ++k) {
      spans.push_back(span(p[k], p[0], p[1]));
      expected_.push_back({p[k], {span(p[k], p[0], p[1])}, false});
    }
  } else if (code == kBulkRead && p.size() >= 4 && p[0] == 0 && (p.size() - 1) % 3 == 0) {
    for (std::size_t k = 1; k < p.size(); k += 3) {
      spans.push_back(span(p[k + 1], p[k + 2], p[k]));
      expected_.push_back({p[k + 1], {span(p[k + 1], p[k + 2], p[k])}, false});
    }
  }
}

} // namespace zqtool::trace
