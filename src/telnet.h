// SPDX-License-Identifier: MIT
// The bytes of a serial line carried over TCP: the telnet framing of a
// remote serial port (RFC 854 telnet, RFC 856 binary transmission, RFC 858
// suppress-go-ahead, RFC 2217 com-port control) and the address in a
// network port's name. Pure functions over byte buffers: no socket, no
// clock, no allocation, so every rule is tested over byte tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::telnet {

// Telnet commands.
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

// Options this side asks for.
inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPort = 44;

// Com-port commands from the client; the server answers a command with the
// same number plus kServerOffset and the value it now has.
inline constexpr std::uint8_t kSetBaudrate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerOffset = 100;
inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kStopOne = 1;
// The purge of the server's buffer of bytes received from the device and
// not yet sent on.
inline constexpr std::uint8_t kPurgeReceived = 1;

// Doubles every 0xFF of `in` into `out`, which holds 2 * n bytes; the count
// written.
std::size_t escape(const std::uint8_t *in, std::size_t n, std::uint8_t *out) noexcept;

// A subnegotiation longer than this is dropped whole (com-port answers carry
// at most a four-byte value).
inline constexpr std::size_t kMaxSub = 16;

// A command taken out of the received bytes.
struct Command {
  enum class Kind : std::uint8_t { kNegotiation, kSubnegotiation, kOther } kind;
  std::uint8_t verb;       // kDo, kDont, kWill, kWont (negotiation), the command (other)
  std::uint8_t option;     // negotiation
  const std::uint8_t *sub; // subnegotiation: its bytes, option first, unescaped
  std::size_t subSize;
};

// The receiving side's state between reads: a command may be split across
// any two reads, anywhere.
struct Decoder {
  enum class State : std::uint8_t { kData, kIac, kOption, kSub, kSubIac } state = State::kData;
  std::uint8_t verb = 0;
  bool subTooLong = false;
  std::size_t subSize = 0;
  std::uint8_t sub[kMaxSub] = {};
};

using CommandSink = void (*)(void *context, const Command &command);

// Takes the telnet framing out of `n` received bytes: data bytes (a doubled
// 0xFF as one) go to `out`, which holds n bytes; each complete command goes
// to `sink`. The count of data bytes written.
std::size_t decode(Decoder &d, const std::uint8_t *in, std::size_t n, std::uint8_t *out,
                   CommandSink sink, void *context) noexcept;

// Where one option stands for one side of the connection (RFC 1143's
// states, without the queue: this side never changes its mind).
enum class Agreed : std::uint8_t { kNo, kAsked, kYes };

// The negotiation of the three options this side wants, both ways:
// `local`: this side performs the option (WILL), `remote`: the server does
// (DO).
struct Options {
  Agreed local[3] = {};
  Agreed remote[3] = {};
  bool wantComPort = true; // false: a plain binary telnet link
};

// The index of an option this side wants, or -1.
int option_index(std::uint8_t option) noexcept;

// This side's opening requests into `out` (at least 15 bytes); the count.
std::size_t start(Options &o, std::uint8_t *out) noexcept;

// Answers a negotiation command from the server into `out` (3 bytes); the
// count (0: nothing to answer, so that agreement never loops).
std::size_t negotiate(Options &o, std::uint8_t verb, std::uint8_t option,
                      std::uint8_t *out) noexcept;

// Both directions binary and, when wanted, the server takes com-port
// commands.
bool ready(const Options &o) noexcept;
// The server refused something the link cannot do without.
bool refused(const Options &o) noexcept;

// A com-port command with a value of `size` bytes (big-endian), escaped,
// into `out` (at least 6 + 2 * size bytes); the count.
std::size_t com_port(std::uint8_t command, std::uint32_t value, std::size_t size,
                     std::uint8_t *out) noexcept;

// A server's com-port answer, from a subnegotiation's bytes.
struct ComPortAnswer {
  bool valid;
  std::uint8_t command; // the client command it answers (kSetBaudrate ...)
  std::uint32_t value;  // its value, big-endian on the wire
};
ComPortAnswer com_port_answer(const std::uint8_t *sub, std::size_t n) noexcept;

// A network port's name: "rfc2217://HOST:PORT" or "tcp://HOST:PORT", HOST a
// name, an IPv4 address or an IPv6 address in brackets; PORT 1-65535.
enum class Scheme : std::uint8_t { kNone, kTcp, kRfc2217 };
struct Address {
  Scheme scheme;
  char host[256];
  char port[6];
};
// kNone in `scheme`: not a network name (a device path). False: a network
// scheme with a malformed address.
bool parse_address(const char *name, Address &a) noexcept;

} // namespace zq::telnet
