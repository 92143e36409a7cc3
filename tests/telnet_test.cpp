// SPDX-License-Identifier: MIT
// The telnet framing of a remote serial port, over byte tables: 0xFF
// doubled and undoubled, commands taken out of the data wherever they fall
// (also split across reads), the option negotiation and the com-port
// commands and answers, and network port names.
#include "telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace tn = zq::telnet;
using Bytes = std::vector<std::uint8_t>;

// What a decoder took out of a stream: the data and the commands, each as
// its bytes after IAC (a subnegotiation as SB plus its bytes).
struct Decoded {
  Bytes data;
  std::vector<Bytes> commands;
};

void collect(void *context, const tn::Command &c) {
  auto *d = static_cast<Decoded *>(context);
  Bytes bytes{c.verb};
  if (c.kind == tn::Command::Kind::kNegotiation) {
    bytes.push_back(c.option);
  } else if (c.kind == tn::Command::Kind::kSubnegotiation) {
    bytes.insert(bytes.end(), c.sub, c.sub + c.subSize);
  }
  d->commands.push_back(bytes);
}

// Decodes `stream` fed in pieces of `piece` bytes.
Decoded decode(const Bytes &stream, std::size_t piece) {
  tn::Decoder decoder;
  Decoded d;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    Bytes out(n);
    const std::size_t k = tn::decode(decoder, stream.data() + at, n, out.data(), collect, &d);
    d.data.insert(d.data.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return d;
}

TEST(Telnet, EscapeDoublesEveryFF) {
  const struct {
    Bytes in, out;
  } cases[] = {
      {{}, {}},
      {{0x01, 0x02}, {0x01, 0x02}},
      {{0xFF}, {0xFF, 0xFF}},
      // A packet whose header, ID, parameter and checksum are all 0xFF.
      {{0xFF, 0xFF, 0xFF, 0x03, 0xFF, 0x00},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0x00}},
      {{0xFE, 0xFF, 0xF0}, {0xFE, 0xFF, 0xFF, 0xF0}},
  };
  for (const auto &c : cases) {
    Bytes out(2 * c.in.size() + 1);
    out.resize(tn::escape(c.in.data(), c.in.size(), out.data()));
    EXPECT_EQ(out, c.out);
  }
}

TEST(Telnet, DecodeTakesCommandsOutOfTheDataWhereverTheyFallAndHoweverSplit) {
  const Bytes sub_speed = {tn::kSb, 44, 101, 0x00, 0x0F, 0x42, 0x40};
  const struct {
    const char *what;
    Bytes stream;
    Bytes data;
    std::vector<Bytes> commands;
  } cases[] = {
      {"plain data", {1, 2, 3}, {1, 2, 3}, {}},
      {"doubled FF", {0xFF, 0xFF, 0xFF, 0xFF, 0x05}, {0xFF, 0xFF, 0x05}, {}},
      {"negotiation mid-reply",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, tn::kDo, 0, 0x01},
       {0xFF, 0xFF, 0x01},
       {{tn::kDo, 0}}},
      {"speed answer mid-reply",
       {0xFF, 0xFF, 0x01, 0xFF, tn::kSb, 44, 101, 0x00, 0x0F, 0x42, 0x40, 0xFF, tn::kSe, 0x02},
       {0xFF, 0x01, 0x02},
       {sub_speed}},
      {"FF doubled inside a subnegotiation",
       {0xFF, tn::kSb, 44, 101, 0x00, 0x00, 0xFF, 0xFF, 0xFF, tn::kSe, 0x07},
       {0x07},
       {{tn::kSb, 44, 101, 0x00, 0x00, 0xFF}}},
      {"NOP and go-ahead", {0x01, 0xFF, 241, 0x02, 0xFF, 249}, {0x01, 0x02}, {{241}, {249}}},
      {"overlong subnegotiation dropped whole",
       Bytes{0xFF, tn::kSb, 44, 200, 1,  2,  3,  4,  5,  6,    7,       8,
             9,    10,      11, 12,  13, 14, 15, 16, 17, 0xFF, tn::kSe, 0x09},
       {0x09},
       {}},
  };
  for (const auto &c : cases) {
    for (std::size_t piece = 1; piece <= c.stream.size(); ++piece) {
      const Decoded d = decode(c.stream, piece);
      EXPECT_EQ(d.data, c.data) << c.what << ", pieces of " << piece;
      EXPECT_EQ(d.commands, c.commands) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(Telnet, EscapedFFHeavyPacketsRoundTripExactly) {
  // Every byte value, and runs of 0xFF of every length up to 9.
  Bytes all;
  for (int v = 0; v < 256; ++v) {
    all.push_back(static_cast<std::uint8_t>(v));
  }
  for (int run = 1; run <= 9; ++run) {
    all.insert(all.end(), static_cast<std::size_t>(run), 0xFF);
    all.push_back(static_cast<std::uint8_t>(run));
  }
  Bytes wire(2 * all.size());
  wire.resize(tn::escape(all.data(), all.size(), wire.data()));
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, wire.size()}) {
    const Decoded d = decode(wire, piece);
    EXPECT_EQ(d.data, all) << "pieces of " << piece;
    EXPECT_TRUE(d.commands.empty());
  }
}

// Feeds the server's commands to a negotiation; the answers this side sent.
Bytes answer(tn::Options &o, const std::vector<std::pair<std::uint8_t, std::uint8_t>> &commands) {
  Bytes sent;
  for (const auto &[verb, option] : commands) {
    std::uint8_t out[3];
    const std::size_t k = tn::negotiate(o, verb, option, out);
    sent.insert(sent.end(), out, out + k);
  }
  return sent;
}

TEST(Telnet, NegotiationAgreesOnceAndNeverLoops) {
  tn::Options o;
  std::uint8_t opening[32];
  const std::size_t k = tn::start(o, opening);
  EXPECT_EQ(Bytes(opening, opening + k),
            (Bytes{0xFF, tn::kWill, 0, 0xFF, tn::kDo, 0, 0xFF, tn::kWill, 3, 0xFF, tn::kDo, 3, 0xFF,
                   tn::kWill, 44}));
  EXPECT_FALSE(tn::ready(o));
  // The server agrees to what was asked (no answer due), repeats itself
  // (no answer due), asks for an option nobody knows (refused), and asks
  // this side to echo (refused).
  const Bytes sent = answer(o, {{tn::kDo, 0},
                                {tn::kWill, 0},
                                {tn::kDo, 3},
                                {tn::kWill, 3},
                                {tn::kDo, 44},
                                {tn::kDo, 44},
                                {tn::kWill, 0},
                                {tn::kDo, 24},
                                {tn::kWill, 1}});
  EXPECT_EQ(sent, (Bytes{0xFF, tn::kWont, 24, 0xFF, tn::kDont, 1}));
  EXPECT_TRUE(tn::ready(o));
  EXPECT_FALSE(tn::refused(o));
  // The server offering com-port control itself is refused; switching
  // binary off is acknowledged once.
  EXPECT_EQ(answer(o, {{tn::kWill, 44}}), (Bytes{0xFF, tn::kDont, 44}));
  EXPECT_EQ(answer(o, {{tn::kDont, 0}, {tn::kDont, 0}}), (Bytes{0xFF, tn::kWont, 0}));
  EXPECT_FALSE(tn::ready(o));
  EXPECT_TRUE(tn::refused(o));
}

TEST(Telnet, ServerThatRefusesComPortControlIsARefusal) {
  tn::Options o;
  std::uint8_t opening[32];
  tn::start(o, opening);
  EXPECT_TRUE(answer(o, {{tn::kDo, 0}, {tn::kWill, 0}, {tn::kDont, 44}}).empty());
  EXPECT_FALSE(tn::ready(o));
  EXPECT_TRUE(tn::refused(o));
  // A plain binary link needs no com-port control.
  tn::Options plain;
  plain.wantComPort = false;
  const std::size_t k = tn::start(plain, opening);
  EXPECT_EQ(k, 12u);
  answer(plain, {{tn::kDo, 0}, {tn::kWill, 0}});
  EXPECT_TRUE(tn::ready(plain));
}

TEST(Telnet, ComPortCommandsAndAnswers) {
  const struct {
    std::uint8_t command;
    std::uint32_t value;
    std::size_t size;
    Bytes wire;
  } cases[] = {
      {tn::kSetBaudrate, 1000000, 4, {0xFF, tn::kSb, 44, 1, 0x00, 0x0F, 0x42, 0x40, 0xFF, tn::kSe}},
      // A speed with 0xFF in its value: doubled inside the subnegotiation.
      {tn::kSetBaudrate,
       0x0001FFFF,
       4,
       {0xFF, tn::kSb, 44, 1, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, tn::kSe}},
      {tn::kSetDataSize, 8, 1, {0xFF, tn::kSb, 44, 2, 8, 0xFF, tn::kSe}},
      {tn::kSetParity, tn::kParityNone, 1, {0xFF, tn::kSb, 44, 3, 1, 0xFF, tn::kSe}},
      {tn::kSetStopSize, tn::kStopOne, 1, {0xFF, tn::kSb, 44, 4, 1, 0xFF, tn::kSe}},
      {tn::kPurgeData, tn::kPurgeReceived, 1, {0xFF, tn::kSb, 44, 12, 1, 0xFF, tn::kSe}},
  };
  for (const auto &c : cases) {
    std::uint8_t out[16];
    EXPECT_EQ(Bytes(out, out + tn::com_port(c.command, c.value, c.size, out)), c.wire);
    // The server's answer is the same subnegotiation with the command + 100.
    Bytes reply = c.wire;
    reply[3] = static_cast<std::uint8_t>(reply[3] + tn::kServerOffset);
    const Decoded d = decode(reply, 1);
    ASSERT_EQ(d.commands.size(), 1u);
    const Bytes &sub = d.commands[0];
    const tn::ComPortAnswer a = tn::com_port_answer(sub.data() + 1, sub.size() - 1);
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.command, c.command);
    EXPECT_EQ(a.value, c.value);
  }
  const std::uint8_t client_side[] = {44, 1, 0, 0, 0x25, 0x80};
  EXPECT_FALSE(tn::com_port_answer(client_side, sizeof client_side).valid);
  const std::uint8_t other_option[] = {24, 101, 0};
  EXPECT_FALSE(tn::com_port_answer(other_option, sizeof other_option).valid);
}

TEST(Telnet, NetworkPortNames) {
  const struct {
    const char *name;
    bool ok;
    tn::Scheme scheme;
    const char *host;
    const char *port;
  } cases[] = {
      {"/dev/ttyUSB0", true, tn::Scheme::kNone, "", ""},
      {"COM12", true, tn::Scheme::kNone, "", ""},
      {"rfc2217://127.0.0.1:7000", true, tn::Scheme::kRfc2217, "127.0.0.1", "7000"},
      {"rfc2217://localhost:65535", true, tn::Scheme::kRfc2217, "localhost", "65535"},
      {"tcp://robot-bus.local:4001", true, tn::Scheme::kTcp, "robot-bus.local", "4001"},
      {"rfc2217://[::1]:2217", true, tn::Scheme::kRfc2217, "::1", "2217"},
      {"tcp://[fe80::1%eth0]:1", true, tn::Scheme::kTcp, "fe80::1%eth0", "1"},
      {"rfc2217://::1:2217", false, tn::Scheme::kRfc2217, "", ""},
      {"rfc2217://[::1]2217", false, tn::Scheme::kRfc2217, "", ""},
      {"rfc2217://host", false, tn::Scheme::kRfc2217, "", ""},
      {"rfc2217://:7000", false, tn::Scheme::kRfc2217, "", ""},
      {"rfc2217://host:", false, tn::Scheme::kRfc2217, "", ""},
      {"rfc2217://host:0", false, tn::Scheme::kRfc2217, "", ""},
      {"rfc2217://host:65536", false, tn::Scheme::kRfc2217, "", ""},
      {"tcp://host:70a", false, tn::Scheme::kTcp, "", ""},
      {"tcp://host:123456", false, tn::Scheme::kTcp, "", ""},
  };
  for (const auto &c : cases) {
    tn::Address a{};
    EXPECT_EQ(tn::parse_address(c.name, a), c.ok) << c.name;
    EXPECT_EQ(a.scheme, c.scheme) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::string(a.host), c.host) << c.name;
      EXPECT_EQ(std::string(a.port), c.port) << c.name;
    }
  }
  std::string long_host = "tcp://" + std::string(300, 'h') + ":1";
  tn::Address a{};
  EXPECT_FALSE(tn::parse_address(long_host.c_str(), a));
}

} // namespace
