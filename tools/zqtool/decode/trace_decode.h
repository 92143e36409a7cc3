// SPDX-License-Identifier: MIT
// Decoding the bytes heard on a bus into packets, for `zqtool trace` and the
// console's trace view. Pure code, no I/O: bytes go in with the time they
// were heard, events come out once complete.
//
// The byte stream is cut into packets (FF FF ID LEN ... checksum); whatever
// lies between packets comes out as "garbage", a packet cut short as
// "partial", a packet whose checksum is wrong with checksum_ok false:
// nothing heard is ever dropped. A packet is an instruction or a status by
// its place in the exchange: after an instruction to one ID, the next packet
// is its status; after a broadcast ping, every packet until the line falls
// silent; after a sync or bulk read, one status per listed ID, in list order
// (a listed device that does not answer is passed over when a later one
// does). A packet with a wrong checksum inside which a sound one starts was
// cut short by it (shown partial, or garbage before its fifth byte). A
// silence longer than the gap ends the exchange: a partial packet
// comes out as such and the next packet is taken for an instruction (so a
// reply later than the gap is shown as an instruction). Where the bytes'
// direction is known (a capture the library recorded), it decides instead:
// what the host sent is an instruction, what it received a status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "register_map.h"

namespace zqtool::trace {

// Registers a packet names: `length` bytes from `address` of device `id`,
// with their values when the packet carries them (a write, or the status
// answering a read).
struct Span {
  std::optional<int> id;
  int address = 0;
  int length = 0;
  std::vector<std::uint8_t> data; // empty, or `length` bytes
};

// One packet, or one run of garbage.
struct Event {
  double time = 0;  // seconds since the trace started, of the first byte
  std::string kind; // "instruction", "status" or "garbage"
  std::optional<int> id;
  std::optional<int> instruction;   // for instructions
  std::optional<int> error;         // for statuses: the error byte
  std::vector<std::uint8_t> params; // the parameters (for garbage: its bytes)
  bool checksum_ok = false;         // false for garbage and partial packets
  bool partial = false;             // cut short: the line fell silent
  std::string direction;            // "in", "out", or empty when unknown (a tap)
  std::vector<std::uint8_t> raw;    // every byte as heard (not in to_json)
  std::vector<Span> spans;          // registers named, by the exchange

  // {"time", "kind", "id" (null for garbage), "checksum_ok", "partial",
  //  "instruction" (name) and "instruction_code", or "error" and "errors"
  //  (the bits' names by the map), "params" (hex, "FF 01"; "bytes" for
  //  garbage), "registers": [{"id", "address", "name" (null where the map
  //  has none), "size", "value" (where carried)}], "direction" ("in" or
  //  "out", of its first byte: only where known, from a capture the
  //  library recorded)}
  nlohmann::ordered_json to_json(const RegisterMap &map) const;
  // One line: time, kind, ID, what it says, the registers, the verdict.
  std::string to_text(const RegisterMap &map) const;
};

// "ping", "read", "write", "reset", "sync_read", "sync_write", "bulk_read",
// else "0xNN".
std::string instruction_name(int code);

class Decoder {
public:
  // gap: seconds of silence that end an exchange.
  explicit Decoder(double gap = 0.010) : gap_(gap) {}

  // Bytes heard at `time` (seconds, not decreasing); the events they
  // complete. Bytes coming more than the gap after the last ones first end
  // the exchange, as flush() does.
  // `direction`: "in", "out", or empty when unknown.
  std::vector<Event> feed(const std::uint8_t *data, std::size_t n, double time,
                          const std::string &direction = {});
  // The line is silent (or the trace ends): what is held comes out, a packet
  // cut short as partial; the next packet starts a new exchange.
  std::vector<Event> flush();

private:
  // A status the exchange expects: from `id` (any ID if none), answering
  // `spans`; `many`: any number of them (a broadcast ping).
  struct Expected {
    std::optional<int> id;
    std::vector<Span> spans;
    bool many = false;
  };

  // at_end: no more bytes will come before the exchange ends.
  void parse(std::vector<Event> &out, bool at_end = false);
  // Where a packet with the right checksum starts among the first n bytes
  // held (after the first); 0 if nowhere.
  std::size_t inner_packet(std::size_t n) const;
  // Whether a packet may be starting among the first n bytes held (after
  // the first), not complete yet.
  bool inner_start(std::size_t n) const;
  // The first n bytes held, the start of a packet cut short by another:
  // partial if its instruction or error byte came, else garbage.
  void cut_short(std::size_t n, std::vector<Event> &out);
  void to_garbage(std::size_t n, std::vector<Event> &out);
  void emit_garbage(std::vector<Event> &out);
  void emit_packet(std::size_t n, bool partial, std::vector<Event> &out);
  void classify(Event &e);
  void expect_replies(Event &instruction);

  double gap_;
  std::vector<std::uint8_t> bytes_; // not yet decoded
  std::vector<double> times_;       // when each of them was heard
  std::vector<std::string> dirs_;   // and which way each went
  std::vector<std::uint8_t> garbage_;
  double garbage_time_ = 0;
  std::string garbage_dir_;
  std::deque<Expected> expected_;
  std::optional<double> last_time_;
};

} // namespace zqtool::trace
