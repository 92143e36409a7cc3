// SPDX-License-Identifier: MIT
#include "faults.h"

#include <algorithm>

namespace zqsim {

using std::chrono::milliseconds;

// To add a fault: one row here, one row in the fault table of PROTOCOL.md,
// one row in the reply-shaping table of tests/sim/faults_test.cpp.
struct FaultKind {
  const char *name;
  // A plain function pointer, so a row's lambda can capture nothing: what it needs beyond the
  // reply itself comes in through f.
  std::vector<Piece> (*shape)(const Fault &f, uint8_t id, uint8_t err, const Bytes &params);
};

namespace {

// Row 0 must stay the one that leaves replies alone: shape_reply falls back to it by index when a
// Fault has no kind. make_fault hands out pointers into this table.
const FaultKind kKinds[] = {
    {"none",
     [](const Fault &, uint8_t id, uint8_t err, const Bytes &params) -> std::vector<Piece> {
       return {{make_packet(id, err, params)}};
     }},
    {"silent",
     [](const Fault &, uint8_t, uint8_t, const Bytes &) -> std::vector<Piece> { return {}; }},
    {"delay",
     [](const Fault &f, uint8_t id, uint8_t err, const Bytes &params) -> std::vector<Piece> {
       return {{make_packet(id, err, params), milliseconds(f.arg)}};
     }},
    {"badsum",
     [](const Fault &, uint8_t id, uint8_t err, const Bytes &params) -> std::vector<Piece> {
       Bytes pkt = make_packet(id, err, params);
       // Adding 1 modulo 256 never gives the old value back, so the checksum always changes (0xFF
       // becomes 0x00).
       pkt.back() = static_cast<uint8_t>(pkt.back() + 1);
       return {{pkt}};
     }},
    {"wrongid",
     [](const Fault &f, uint8_t, uint8_t err, const Bytes &params) -> std::vector<Piece> {
       return {{make_packet(static_cast<uint8_t>(f.arg), err, params)}};
     }},
    {"length",
     [](const Fault &f, uint8_t id, uint8_t err, const Bytes &params) -> std::vector<Piece> {
       Bytes p = params;
       // LEN counts two more than the parameters and must fit in a byte, hence 253. With 2
       // parameters, arg 3 gives n = 5 and filler bytes 2, 3, 4; arg -5 gives n = 0.
       const long n = std::clamp<long>(static_cast<long>(p.size()) + f.arg, 0, 253);
       for (size_t i = p.size(); i < static_cast<size_t>(n); ++i)
         p.push_back(static_cast<uint8_t>(i));
       p.resize(static_cast<size_t>(n));
       return {{make_packet(id, err, p)}};
     }},
    {"slowbody",
     [](const Fault &f, uint8_t id, uint8_t err, const Bytes &params) -> std::vector<Piece> {
       const Bytes pkt = make_packet(id, err, params);
       // FF FF id LEN err go out first; a reply without parameters leaves just its checksum for
       // the second piece.
       return {{{pkt.begin(), pkt.begin() + 5}},
               {{pkt.begin() + 5, pkt.end()}, milliseconds(f.arg)}};
     }},
    {"garbage",
     [](const Fault &f, uint8_t, uint8_t, const Bytes &) -> std::vector<Piece> {
       return {{f.bytes}};
     }},
    {"len0",
     [](const Fault &, uint8_t id, uint8_t err, const Bytes &) -> std::vector<Piece> {
       const uint8_t body[] = {id, 0, err};
       // Built by hand with a checksum that covers the zero LEN, so the length is what the host
       // has to trip over.
       return {{{0xFF, 0xFF, id, 0, err, checksum(body, 3)}}};
     }},
};

} // namespace

std::optional<Fault> make_fault(const std::string &name, int arg, Bytes bytes) {
  for (const auto &k : kKinds)
    if (name == k.name)
      return Fault{&k, arg, std::move(bytes)};
  return std::nullopt;
}

bool fault_due(Fault &fault) {
  // With every = 3 the count runs 1, 2, 3 and the third call returns true. An every of 1 or less
  // returns before the count and the modulo, so 0 never divides.
  return fault.every <= 1 || ++fault.replies % fault.every == 0;
}

std::vector<Piece> shape_reply(const Fault &fault, uint8_t id, uint8_t error, const Bytes &params) {
  const FaultKind &kind = fault.kind ? *fault.kind : kKinds[0];
  return kind.shape(fault, id, error, params);
}

std::vector<Piece> script_pieces(const Script &s) {
  const size_t split =
      s.split_at > 0 ? std::min(static_cast<size_t>(s.split_at), s.bytes.size()) : s.bytes.size();
  std::vector<Piece> pieces{{{s.bytes.begin(), s.bytes.begin() + split}, milliseconds(s.delay_ms)}};
  // The second delay also counts from when the reply is due, hence the sum: delay_ms 5 and
  // split_delay_ms 20 send the rest at 25 ms. A split_at of 0, or past the end, leaves one piece.
  if (split < s.bytes.size())
    pieces.push_back(
        {{s.bytes.begin() + split, s.bytes.end()}, milliseconds(s.delay_ms + s.split_delay_ms)});
  return pieces;
}

} // namespace zqsim
