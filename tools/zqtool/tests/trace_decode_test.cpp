// SPDX-License-Identifier: MIT
// The trace decoder over tables of bytes heard on a line: what comes out,
// in order, and that it does not depend on how the bytes are cut into reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "trace_decode.h"

namespace {

using zqtool::trace::Decoder;
using zqtool::trace::Event;
using Bytes = std::vector<std::uint8_t>;

// FF FF id len code params... checksum
Bytes packet(int id, int code, Bytes params = {}) {
  // The length byte counts the code and the checksum besides the parameters: two parameters give
  // 4.
  Bytes p{0xFF, 0xFF, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(params.size() + 2),
          static_cast<std::uint8_t>(code)};
  for (std::uint8_t b : params)
    p.push_back(b);
  unsigned sum = 0;
  // Starts at the ID, as the two FF bytes are not summed. For ID 1, code 2 and parameters 24 02
  // the sum is 1+4+2+0x24+2 = 0x2D, so the checksum is 0xD2.
  for (std::size_t i = 2; i < p.size(); ++i)
    sum += p[i];
  p.push_back(static_cast<std::uint8_t>(~sum));
  return p;
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes bad_checksum(Bytes p) {
  // Flipping one bit guarantees a wrong checksum and leaves the length and the parameters intact.
  p.back() ^= 0x01;
  return p;
}

Bytes cut(Bytes p, std::size_t keep) {
  // Keeping 6 bytes of a reply with two parameters leaves the header, ID, length, error and first
  // parameter. A count above the size would pad with zeros instead.
  p.resize(keep);
  return p;
}

// One event in a line: kind, ID, instruction or error, parameters, the
// registers by the built-in map, and the verdict.
std::string summary(const Event &e) {
  const auto map = zqtool::builtin_map();
  const auto j = e.to_json(map);
  std::string s = e.kind;
  if (e.id)
    s += " " + std::to_string(*e.id);
  // The optional parts are added only when present, so an expected string also fixes what must be
  // absent: a status of length 1 carries no error and reads "status 1 []".
  if (j.contains("instruction"))
    s += " " + j["instruction"].get<std::string>();
  if (e.error)
    s += " err=" + std::to_string(*e.error);
  s += " [" + (e.kind == "garbage" ? j["bytes"] : j["params"]).get<std::string>() + "]";
  for (const auto &r : j.value("registers", nlohmann::ordered_json::array())) {
    s += " ";
    // The ID is shown only where it differs from the event's own, as in a sync read sent to 254
    // that names registers of devices 1, 2 and 3.
    if (r.contains("id") && r["id"] != j["id"])
      s += std::to_string(r["id"].get<int>()) + ":";
    // A register the map cannot name is shown by its decimal address, so 0x20 appears as @32.
    s += r["name"].is_null() ? "@" + std::to_string(r["address"].get<int>())
                             : r["name"].get<std::string>();
    // A read request names registers without values, and so does a reply cut inside a value.
    if (r.contains("value"))
      s += "=" + std::to_string(r["value"].get<int>());
  }
  // Partial takes precedence, since a packet cut short has no complete checksum to judge.
  if (e.partial)
    s += " partial";
  else if (e.kind != "garbage" && !e.checksum_ok)
    s += " bad-checksum";
  return s;
}

// Bytes heard at one time; a chunk after a silence longer than the gap
// starts a new exchange.
struct Chunk {
  // In the unit of the decoder's gap; every byte of the chunk is fed with this one time.
  double time;
  Bytes bytes;
};

struct Case {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char *name;
  std::vector<Chunk> chunks;
  std::vector<std::string> events; // after a final flush
};

std::vector<std::string> run(const Case &c, bool byte_by_byte) {
  // The table is written around this gap: chunks 0.001 apart belong to one exchange, while a step
  // to 0.050 or 0.100 starts a new one.
  Decoder d(0.010);
  std::vector<Event> out;
  auto take = [&](std::vector<Event> ev) { out.insert(out.end(), ev.begin(), ev.end()); };
  for (const Chunk &ch : c.chunks) {
    if (byte_by_byte)
      for (std::uint8_t b : ch.bytes)
        take(d.feed(&b, 1, ch.time));
    else
      take(d.feed(ch.bytes.data(), ch.bytes.size(), ch.time));
  }
  // Brings out what is still held back at the end, such as a trailing garbage byte or a cut
  // header.
  take(d.flush());
  std::vector<std::string> s;
  for (const Event &e : out)
    s.push_back(summary(e));
  return s;
}

const Bytes kReadPosition = packet(1, 0x02, {0x24, 0x02});
// Values are sent low byte first: 0xBC + 0x02 * 256 = 188 + 512 = 700.
const Bytes kPosition700 = packet(1, 0x00, {0xBC, 0x02});

// Must stay below the two packets above: these are built at run time, in order of definition
// within the file. A packet's place in the exchange decides how it is read. After a request that
// expects a reply it is a status, while after a sync write or a silence longer than the gap it is
// an instruction. That is why the ping to device 10 in NoReplyWithinTheGap is not taken for a late
// answer from device 9.
const Case kCases[] = {
    {"ReadAndItsStatus",
     {{0.0, kReadPosition}, {0.001, kPosition700}},
     {"instruction 1 read [24 02] present_position",
      "status 1 err=0 [BC 02] present_position=700"}},
    {"WriteNamesItsRegisters",
     {{0.0, packet(2, 0x03, {0x1E, 0xBC, 0x02, 0x07})}, {0.001, packet(2, 0x20)}},
     {"instruction 2 write [1E BC 02 07] goal_position=700 @32=7", "status 2 err=32 []"}},
    {"ChecksumErrorInAStatus",
     {{0.0, kReadPosition}, {0.001, bad_checksum(kPosition700)}},
     {"instruction 1 read [24 02] present_position",
      "status 1 err=0 [BC 02] present_position=700 bad-checksum"}},
    {"GarbageBetweenPackets",
     {{0.0, Bytes{0x00, 0x11} + kReadPosition + Bytes{0xFF, 0x22} + kPosition700 + Bytes{0x33}}},
     {"garbage [00 11]", "instruction 1 read [24 02] present_position", "garbage [FF 22]",
      "status 1 err=0 [BC 02] present_position=700", "garbage [33]"}},
    {"CutReplyEndsAtTheSilence",
     {{0.0, kReadPosition}, {0.001, cut(kPosition700, 6)}, {0.100, kReadPosition}},
     {"instruction 1 read [24 02] present_position", "status 1 err=0 [BC] present_position partial",
      "instruction 1 read [24 02] present_position"}},
    {"CutHeaderIsPartialTooShorterIsGarbage",
     {{0.0, cut(kPosition700, 3)}, {0.100, Bytes{0xFF, 0xFF}}},
     {"instruction 1 [] partial", "garbage [FF FF]"}},
    {"ReplyCutOffByTheNextRequest",
     {{0.0, kReadPosition}, {0.001, cut(kPosition700, 6) + kReadPosition}, {0.002, kPosition700}},
     {"instruction 1 read [24 02] present_position", "status 1 err=0 [BC] present_position partial",
      "instruction 1 read [24 02] present_position",
      "status 1 err=0 [BC 02] present_position=700"}},
    {"FalseStartInNoiseSwallowsNothing",
     {{0.0, Bytes{0x00, 0xFF, 0xFF, 0x05, 0x90} + kReadPosition + kPosition700}},
     {"garbage [00 FF FF 05 90]", "instruction 1 read [24 02] present_position",
      "status 1 err=0 [BC 02] present_position=700"}},
    {"NoReplyWithinTheGap",
     {{0.0, packet(9, 0x01)}, {0.050, packet(10, 0x01)}, {0.051, packet(10, 0x00)}},
     {"instruction 9 ping []", "instruction 10 ping []", "status 10 err=0 []"}},
    {"BroadcastPingTakesEveryReply",
     {{0.0, packet(0xFE, 0x01)},
      {0.001, packet(1, 0x00) + packet(2, 0x00) + packet(3, 0x04)},
      {0.100, packet(1, 0x01)}},
     {"instruction 254 ping []", "status 1 err=0 []", "status 2 err=0 []", "status 3 err=4 []",
      "instruction 1 ping []"}},
    {"SyncReadOneStatusPerIdAMissingOnePassedOver",
     {{0.0, packet(0xFE, 0x82, {0x2B, 0x01, 1, 2, 3})},
      {0.001, packet(1, 0x00, {45}) + packet(3, 0x00, {50})},
      {0.002, packet(1, 0x01)}},
     {"instruction 254 sync_read [2B 01 01 02 03] 1:present_temperature "
      "2:present_temperature 3:present_temperature",
      "status 1 err=0 [2D] present_temperature=45", "status 3 err=0 [32] present_temperature=50",
      "instruction 1 ping []"}},
    {"BulkReadEachItsOwnRegisters",
     {{0.0, packet(0xFE, 0x92, {0x00, 0x02, 1, 0x24, 0x01, 2, 0x2B})},
      {0.001, packet(1, 0x00, {0x00, 0x02}) + packet(2, 0x00, {40})}},
     {"instruction 254 bulk_read [00 02 01 24 01 02 2B] 1:present_position "
      "2:present_temperature",
      "status 1 err=0 [00 02] present_position=512", "status 2 err=0 [28] present_temperature=40"}},
    {"SyncWriteExpectsNoReply",
     {{0.0, packet(0xFE, 0x83, {0x1E, 0x02, 1, 0x00, 0x01, 2, 0x00, 0x02})},
      {0.001, packet(1, 0x01)}},
     {"instruction 254 sync_write [1E 02 01 00 01 02 00 02] 1:goal_position=256 "
      "2:goal_position=512",
      "instruction 1 ping []"}},
    {"WrongIdTakesTheTurnAsAStatus",
     {{0.0, kReadPosition}, {0.001, packet(7, 0x00, {0xBC, 0x02})}, {0.002, kReadPosition}},
     {"instruction 1 read [24 02] present_position", "status 7 err=0 [BC 02]",
      "instruction 1 read [24 02] present_position"}},
    {"LongerPreambleAndImpossibleLength",
     {{0.0, Bytes{0xFF} + kReadPosition + Bytes{0xFF, 0xFF, 0x01, 0x00} + kPosition700}},
     {"garbage [FF]", "instruction 1 read [24 02] present_position", "garbage [FF FF 01 00]",
      "status 1 err=0 [BC 02] present_position=700"}},
    {"ShortestStatusLen1",
     {{0.0, packet(1, 0x01)}, {0.001, Bytes{0xFF, 0xFF, 0x01, 0x01, 0xFD}}},
     {"instruction 1 ping []", "status 1 []"}},
};

class DecoderTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderTable, EventsInOrder) {
  EXPECT_EQ(run(GetParam(), false), GetParam().events);
}

// The same events whether the bytes come in one read or one by one.
TEST_P(DecoderTable, IndependentOfHowTheBytesAreCut) {
  // Feeding single bytes puts a read boundary inside every header, length and checksum, so the
  // decoder has to carry its state across calls.
  EXPECT_EQ(run(GetParam(), true), GetParam().events);
}

// The last argument names each test after its case instead of its index, so a failure shows which
// row broke.
INSTANTIATE_TEST_SUITE_P(Bytes, DecoderTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A long run of garbage comes out in pieces, every byte kept, each piece
// with the time its first byte was heard.
TEST(Decoder, LongGarbageIsKeptWhole) {
  Decoder d;
  Bytes junk(1000);
  // The values stop at 199, so 0xFF never occurs and no packet header can appear in the junk.
  for (std::size_t i = 0; i < junk.size(); ++i)
    junk[i] = static_cast<std::uint8_t>(i % 200);
  auto out = d.feed(junk.data(), 600, 1.0);
  auto rest = d.feed(junk.data() + 600, 400, 1.005);
  out.insert(out.end(), rest.begin(), rest.end());
  // The tail that neither feed gave out has to be added before the bytes are compared.
  rest = d.flush();
  out.insert(out.end(), rest.begin(), rest.end());
  Bytes seen;
  for (const Event &e : out) {
    EXPECT_EQ(e.kind, "garbage");
    seen.insert(seen.end(), e.params.begin(), e.params.end());
  }
  // Comparing the joined pieces catches bytes lost, repeated or out of order, wherever the decoder
  // chose to split.
  EXPECT_EQ(seen, junk);
  EXPECT_GT(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out.front().time, 1.0);
  // The last piece must begin within the second read, so it may not inherit the time of the first.
  EXPECT_DOUBLE_EQ(out.back().time, 1.005);
}

// The JSON of a status: every member a reader relies on.
TEST(Decoder, JsonOfAStatus) {
  Decoder d;
  // The result is dropped, but the request must be fed: it makes the next packet a status and
  // supplies the address its two bytes belong to.
  d.feed(kReadPosition.data(), kReadPosition.size(), 0.25);
  // The error 0x24 is 36, bits 2 and 5, which gives the two names expected below. The address is
  // 36 as well, but it comes from the request.
  const Bytes reply = packet(1, 0x24, {0xBC, 0x02});
  const auto events = d.feed(reply.data(), reply.size(), 0.2505);
  ASSERT_EQ(events.size(), 1u);
  // Comparing the dumped text fixes the order of the members too, not just their values.
  EXPECT_EQ(events[0].to_json(zqtool::builtin_map()).dump(),
            R"({"time":0.2505,"kind":"status","id":1,"checksum_ok":true,"partial":false,)"
            R"("error":36,"errors":["overheating","overload"],"params":"BC 02","registers":)"
            R"([{"id":1,"address":36,"name":"present_position","size":2,"value":700}]})");
}

} // namespace

namespace {

// Each event carries the direction of its first byte and its bytes as heard,
// however the directions' chunks cut it (a capture the library recorded:
// a reply's header and body read apart); a tap's events carry none.
TEST(TraceDecodeTest, EventsCarryTheirBytesAndTheDirectionOfTheirFirstByte) {
  const Bytes request = packet(1, 0x02, {0x24, 0x02});
  // The wrong checksum shows that a damaged reply still keeps its bytes as heard and its kind.
  const Bytes reply = bad_checksum(packet(1, 0x00, {0x23, 0x01}));
  const Bytes noise = {0x00, 0x11};
  Decoder d(0.010);
  std::vector<Event> got = d.feed(request.data(), request.size(), 0.0, "out");
  // The first chunk ends after the length byte and the second starts with the error, so the reply
  // is complete only after two feeds. The noise behind it must become an event of its own.
  for (const Bytes &chunk : {cut(reply, 4), Bytes(reply.begin() + 4, reply.end()), noise}) {
    auto more = d.feed(chunk.data(), chunk.size(), 0.001, "in");
    got.insert(got.end(), more.begin(), more.end());
  }
  auto rest = d.flush();
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].raw, request);
  EXPECT_EQ(got[0].direction, "out");
  EXPECT_EQ(got[1].raw, reply);
  EXPECT_EQ(got[1].direction, "in");
  EXPECT_EQ(got[1].kind, "status");
  EXPECT_EQ(got[2].raw, noise);
  EXPECT_EQ(got[2].direction, "in");
  const auto map = zqtool::builtin_map();
  EXPECT_EQ(got[1].to_json(map)["direction"], "in");
  // The bytes as heard stay on the event and are left out of its JSON.
  EXPECT_FALSE(got[1].to_json(map).contains("raw"));

  // A reply later than the gap is a status all the same where the capture
  // says the host received it (on a tap it would be taken for an
  // instruction).
  Decoder late(0.010);
  // The reply comes 0.5 after the request, fifty times the gap, so only its direction can mark it
  // as a status.
  auto after_gap = late.feed(request.data(), request.size(), 0.0, "out");
  // The elements of a braced list are evaluated left to right, so the feed is sure to run before
  // the flush.
  for (auto more : {late.feed(reply.data(), reply.size(), 0.5, "in"), late.flush()})
    after_gap.insert(after_gap.end(), more.begin(), more.end());
  ASSERT_EQ(after_gap.size(), 2u);
  EXPECT_EQ(after_gap[1].kind, "status");

  Decoder tap(0.010);
  auto heard = tap.feed(request.data(), request.size(), 0.0);
  // A complete packet comes out of feed() at once, without waiting for a flush.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].direction.empty());
  // With no direction given, the member is left out altogether, not written as an empty string.
  EXPECT_FALSE(heard[0].to_json(map).contains("direction"));
}

} // namespace
