// SPDX-License-Identifier: MIT
// The telnet framing of a remote serial port and network port names.
#include "telnet.h"

#include <cstring>

namespace zq::telnet {

// Output runs ahead of input after the first 0xFF, so `out` must not overlap `in`. The bytes 01 FF
// 02 become 01 FF FF 02 and the count is 4.
std::size_t escape(const std::uint8_t *in, std::size_t n, std::uint8_t *out) noexcept {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[k++] = in[i];
    if (in[i] == kIac) {
      out[k++] = kIac;
    }
  }
  return k;
}

// The whole position in the stream lives in `d`, so the same decoder must be passed for each read
// of one connection, in order. An input byte yields at most one data byte, so `k` never passes
// `i`. `sink` runs inside the loop, before the bytes that follow its command are decoded.
std::size_t decode(Decoder &d, const std::uint8_t *in, std::size_t n, std::uint8_t *out,
                   CommandSink sink, void *context) noexcept {
  using State = Decoder::State;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = in[i];
    switch (d.state) {
    case State::kData:
      if (b == kIac) {
        d.state = State::kIac;
      } else {
        out[k++] = b;
      }
      break;
    case State::kIac:
      if (b == kIac) {
        out[k++] = kIac; // a doubled 0xFF is one data byte
        d.state = State::kData;
      } else if (b >= kWill) {
        // With 255 taken above, only the four verbs 251 to 254 reach this branch. The verb is kept
        // in `d` because its option byte may come with the next read.
        d.verb = b;
        d.state = State::kOption;
      } else if (b == kSb) {
        d.subSize = 0;
        d.subTooLong = false;
        d.state = State::kSub;
      } else {
        // NOP, go-ahead, a stray SE and the rest: one byte, no data.
        sink(context, Command{Command::Kind::kOther, b, 0, nullptr, 0});
        d.state = State::kData;
      }
      break;
    case State::kOption:
      sink(context, Command{Command::Kind::kNegotiation, d.verb, b, nullptr, 0});
      d.state = State::kData;
      break;
    case State::kSub:
      if (b == kIac) {
        d.state = State::kSubIac;
      } else if (d.subSize < kMaxSub) {
        d.sub[d.subSize++] = b;
      } else {
        // The excess is still consumed up to the closing SE; leaving the state early would let the
        // rest pass as line data. Sixteen bytes fit, the seventeenth sets the flag.
        d.subTooLong = true;
      }
      break;
    case State::kSubIac:
      if (b == kSe) {
        if (!d.subTooLong) {
          // `sub` points into the decoder, whose buffer the next subnegotiation overwrites, so a
          // sink that needs the bytes later must copy them.
          sink(context, Command{Command::Kind::kSubnegotiation, kSb, 0, d.sub, d.subSize});
        }
        d.state = State::kData;
      } else {
        // A doubled 0xFF inside the subnegotiation is one byte of it; any
        // other command there is malformed and kept as its byte.
        if (d.subSize < kMaxSub) {
          d.sub[d.subSize++] = b;
        } else {
          d.subTooLong = true;
        }
        d.state = State::kSub;
      }
      break;
    }
  }
  return k;
}

// These indices address `local`, `remote` and `kOptionOf` alike, so the order here and in that
// table must change together.
int option_index(std::uint8_t option) noexcept {
  switch (option) {
  case kBinary:
    return 0;
  case kSuppressGoAhead:
    return 1;
  case kComPort:
    return 2;
  default:
    return -1;
  }
}

namespace {

constexpr std::uint8_t kOptionOf[3] = {kBinary, kSuppressGoAhead, kComPort};

std::size_t put(std::uint8_t *out, std::uint8_t verb, std::uint8_t option) noexcept {
  out[0] = kIac;
  out[1] = verb;
  out[2] = option;
  return 3;
}

// Whether this side performs (`local`) or accepts from the server the
// option at index `i`. The server performing com-port control is
// meaningless, so it is refused.
bool wanted(const Options &o, int i, bool local) noexcept {
  if (i < 0) {
    return false;
  }
  if (kOptionOf[i] == kComPort) {
    return local && o.wantComPort;
  }
  return true;
}

} // namespace

// At most five requests go out, since com-port control is asked one way only: 5 * 3 = 15 bytes, or
// 12 without it. Each request is recorded as kAsked, by which negotiate() later knows the reply as
// an answer and stays silent.
std::size_t start(Options &o, std::uint8_t *out) noexcept {
  std::size_t k = 0;
  for (int i = 0; i < 3; ++i) {
    if (wanted(o, i, true) && o.local[i] == Agreed::kNo) {
      o.local[i] = Agreed::kAsked;
      k += put(out + k, kWill, kOptionOf[i]);
    }
    if (wanted(o, i, false) && o.remote[i] == Agreed::kNo) {
      o.remote[i] = Agreed::kAsked;
      k += put(out + k, kDo, kOptionOf[i]);
    }
  }
  return k;
}

// After start(), DO 0 moves `local[0]` from kAsked to kYes and writes nothing, and a repeated DO 0
// changes nothing. An unrequested WILL 44 is answered with DONT 44 and its state stays as it was.
std::size_t negotiate(Options &o, std::uint8_t verb, std::uint8_t option,
                      std::uint8_t *out) noexcept {
  const int i = option_index(option);
  const bool about_local = verb == kDo || verb == kDont; // the server asks of this side
  const bool enable = verb == kDo || verb == kWill;
  if (i < 0) {
    // An option this side does not know: refused when asked to enable it,
    // a refusal or switch-off of one never enabled needs no answer.
    return enable ? put(out, about_local ? kWont : kDont, option) : 0;
  }
  Agreed &state = about_local ? o.local[i] : o.remote[i];
  const std::uint8_t yes = about_local ? kWill : kDo;
  const std::uint8_t no = about_local ? kWont : kDont;
  if (enable) {
    if (state == Agreed::kYes) {
      return 0;
    }
    if (state == Agreed::kAsked) {
      state = Agreed::kYes; // the answer to this side's request
      return 0;
    }
    if (wanted(o, i, about_local)) {
      state = Agreed::kYes;
      return put(out, yes, option);
    }
    return put(out, no, option);
  }
  // Disable: acknowledged when it was on, taken as a refusal when asked.
  const Agreed was = state;
  // Falling back to kNo is what refused() looks for, so a DONT 0 received while asking makes it
  // true without any bytes being sent.
  state = Agreed::kNo;
  return was == Agreed::kYes ? put(out, no, option) : 0;
}

// Suppress-go-ahead is requested but not required here or in refused(), so a server without it can
// still be used.
bool ready(const Options &o) noexcept {
  const int b = option_index(kBinary);
  const int c = option_index(kComPort);
  return o.local[b] == Agreed::kYes && o.remote[b] == Agreed::kYes &&
         (!o.wantComPort || o.local[c] == Agreed::kYes);
}

// Every state starts as kNo, so this is also true before start() has run and means a refusal only
// afterwards. While a needed option is still kAsked and none is kNo, neither this nor ready()
// holds.
bool refused(const Options &o) noexcept {
  const int b = option_index(kBinary);
  const int c = option_index(kComPort);
  return o.local[b] == Agreed::kNo || o.remote[b] == Agreed::kNo ||
         (o.wantComPort && o.local[c] == Agreed::kNo);
}

// `size` must not exceed 4, the room `raw` has for the value. Setting 57600 (0xE100) with size 4
// gives FF FA 2C 01 00 00 E1 00 FF F0.
std::size_t com_port(std::uint8_t command, std::uint32_t value, std::size_t size,
                     std::uint8_t *out) noexcept {
  std::uint8_t raw[2 + 4];
  raw[0] = kComPort;
  raw[1] = command;
  for (std::size_t i = 0; i < size; ++i) {
    raw[2 + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
  }
  std::size_t k = 0;
  out[k++] = kIac;
  out[k++] = kSb;
  // Only the payload is escaped: the IACs of the frame must stay single to be read as commands,
  // while a value byte of 0xFF must be doubled so as not to end the frame.
  k += escape(raw, 2 + size, out + k);
  out[k++] = kIac;
  out[k++] = kSe;
  return k;
}

ComPortAnswer com_port_answer(const std::uint8_t *sub, std::size_t n) noexcept {
  ComPortAnswer a{false, 0, 0};
  // Two header bytes and up to four value bytes are accepted, which keeps the value within 32
  // bits; with none the value is 0. The test against kServerOffset keeps the subtraction below
  // from wrapping. 2C 65 00 00 E1 00 gives command 1, value 57600.
  if (n < 2 || sub[0] != kComPort || sub[1] <= kServerOffset || n > 6) {
    return a;
  }
  a.valid = true;
  a.command = static_cast<std::uint8_t>(sub[1] - kServerOffset);
  for (std::size_t i = 2; i < n; ++i) {
    a.value = a.value << 8 | sub[i];
  }
  return a;
}

namespace {

bool starts_with(const char *s, const char *prefix) noexcept {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

} // namespace

// On false, `scheme` is already set while `host` and `port` are empty, so the result must be
// checked before the address is used. Prefixes are matched case-sensitively.
bool parse_address(const char *name, Address &a) noexcept {
  a.scheme = Scheme::kNone;
  a.host[0] = '\0';
  a.port[0] = '\0';
  const char *rest = nullptr;
  if (starts_with(name, "rfc2217://")) {
    a.scheme = Scheme::kRfc2217;
    rest = name + std::strlen("rfc2217://");
  } else if (starts_with(name, "tcp://")) {
    a.scheme = Scheme::kTcp;
    rest = name + std::strlen("tcp://");
  } else {
    return true;
  }
  const char *host = rest;
  const char *host_end = nullptr;
  const char *colon = nullptr;
  if (*rest == '[') {
    // The brackets are left out of the host: "[::1]:4000" gives "::1" and "4000".
    host = rest + 1;
    host_end = std::strchr(host, ']');
    if (host_end == nullptr || host_end[1] != ':') {
      return false;
    }
    colon = host_end + 1;
  } else {
    colon = std::strrchr(rest, ':');
    // The last colon is found first, then another is looked for before it, so "::1:4000" is
    // refused rather than split at a guess.
    if (colon == nullptr || std::memchr(rest, ':', static_cast<std::size_t>(colon - rest))) {
      return false; // an IPv6 address goes in brackets
    }
    host_end = colon;
  }
  const auto host_size = static_cast<std::size_t>(host_end - host);
  // A host of 255 characters is the longest that leaves room for the terminator.
  if (host_size == 0 || host_size >= sizeof a.host) {
    return false;
  }
  const char *digits = colon + 1;
  const std::size_t n = std::strlen(digits);
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check, and
  // fit `a.port` with their terminator.
  if (n == 0 || n > 5) {
    return false;
  }
  std::uint32_t port = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') {
      return false;
    }
    port = port * 10 + static_cast<std::uint32_t>(digits[i] - '0');
  }
  if (port == 0 || port > 65535) {
    return false;
  }
  std::memcpy(a.host, host, host_size);
  a.host[host_size] = '\0';
  // The port is kept as text with its terminator, leading zeros included: "00080" passes as 80 but
  // is stored unchanged.
  std::memcpy(a.port, digits, n + 1);
  return true;
}

} // namespace zq::telnet
