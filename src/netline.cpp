// SPDX-License-Identifier: MIT
// The network backend: a serial line forwarded by a server over TCP, as an
// RFC 2217 remote serial port (telnet framing, the line's settings through
// com-port commands, each confirmed by the server) or as raw bytes.
#include "link.h"

#include "port.h"

#include <algorithm>

namespace zq {
namespace {

namespace tn = telnet;

// Bounds of the opening: the connection, then each exchange of the
// negotiation (the options, then the line's settings), and a later speed
// change's answer.
constexpr std::uint32_t kConnectMs = 3000;
constexpr std::uint32_t kAnswerMs = 2000;

// The largest write: a packet with every byte doubled, behind a purge.
constexpr std::uint32_t kMaxWrite = 2 * packet::kMaxInstructionSize + 16;

NetLink &link_of(ComPort *port) noexcept {
  return port->net;
}

bool rfc2217(const ComPort *port) noexcept {
  return port->net.scheme == tn::Scheme::kRfc2217;
}

// Sends `n` bytes whole by `deadline`; a failed send loses the link.
bool send_all(ComPort *port, const std::uint8_t *data, std::uint32_t n,
              sys::Ticks deadline) noexcept {
  NetLink &net = link_of(port);
  if (net.gone) {
    return false;
  }
  std::uint32_t written = 0;
  if (!sys::net_send(handle_of(port), data, n, deadline, &written)) {
    net.gone = true;
    return false;
  }
  return written == n;
}

// A command the decoder took out of the received bytes: a negotiation is
// answered at once, a com-port answer is kept for whoever waits for it.
void on_command(void *context, const tn::Command &c) {
  auto *port = static_cast<ComPort *>(context);
  NetLink &net = link_of(port);
  if (c.kind == tn::Command::Kind::kNegotiation) {
    std::uint8_t reply[3];
    const std::size_t k = tn::negotiate(net.options, c.verb, c.option, reply);
    if (k > 0) {
      send_all(port, reply, static_cast<std::uint32_t>(k), sys::now() + ticks(kAnswerMs));
    }
  } else if (c.kind == tn::Command::Kind::kSubnegotiation) {
    const tn::ComPortAnswer a = tn::com_port_answer(c.sub, c.subSize);
    if (a.valid && a.command < 16) {
      net.answered |= 1u << a.command;
      net.answer[a.command] = a.value;
    }
  }
}

// Moves up to `n` data bytes received ahead into `data`; how many.
std::uint32_t take_ahead(NetLink &net, std::uint8_t *data, std::uint32_t n) noexcept {
  const auto k = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(net.aheadEnd - net.aheadAt));
  std::copy_n(net.ahead + net.aheadAt, k, data);
  net.aheadAt = static_cast<std::uint16_t>(net.aheadAt + k);
  return k;
}

// Up to `n` data bytes by `deadline` into `data`: those received ahead,
// else one receive of all that has come by then (telnet framing taken out
// on an RFC 2217 link), what is past `n` kept for the next. One receive a
// reply, not one for its header and one for the rest: on some systems
// (Wine) each wait for the socket costs a round of the system's own
// service. `got`: the data bytes. False once the link is lost.
bool pump(ComPort *port, std::uint8_t *data, std::uint32_t n, sys::Ticks deadline,
          std::uint32_t *got) noexcept {
  NetLink &net = link_of(port);
  *got = 0;
  if (net.gone) {
    return false;
  }
  if (net.aheadAt < net.aheadEnd) {
    *got = take_ahead(net, data, n);
    return true;
  }
  net.aheadAt = 0;
  net.aheadEnd = 0;
  std::uint8_t raw[sizeof net.ahead];
  std::uint32_t arrived = 0;
  if (!sys::net_recv(handle_of(port), raw, sizeof raw, deadline, &arrived)) {
    net.gone = true;
    return false;
  }
  if (!rfc2217(port)) {
    std::copy_n(raw, arrived, net.ahead);
    net.aheadEnd = static_cast<std::uint16_t>(arrived);
  } else {
    // Every data byte takes at least one raw byte: they fit.
    net.aheadEnd = static_cast<std::uint16_t>(
        tn::decode(net.decoder, raw, arrived, net.ahead, on_command, port));
  }
  *got = take_ahead(net, data, n);
  return !net.gone;
}

// Takes what the link brings, dropping its data, until `done` holds or
// `deadline` passes. False when it did not hold by then or the link was
// lost.
template <typename Done> bool await(ComPort *port, sys::Ticks deadline, Done done) noexcept {
  std::uint8_t scratch[256];
  while (!done()) {
    std::uint32_t got = 0;
    if (!pump(port, scratch, sizeof scratch, deadline, &got)) {
      return false;
    }
    if (got == 0 && sys::now() >= deadline && !done()) {
      return false;
    }
  }
  return true;
}

// Drops what has arrived, looking without waiting; whether it held data.
bool discard_arrived(ComPort *port) noexcept {
  std::uint8_t scratch[256];
  NetLink &link = link_of(port);
  bool dropped = link.aheadAt < link.aheadEnd;
  link.aheadAt = 0;
  link.aheadEnd = 0;
  // Each pass takes what came; a pass that took no raw bytes ends it (a
  // pass of commands only yields no data but may be followed by more).
  for (int pass = 0; pass < 64; ++pass) {
    NetLink &net = link_of(port);
    const tn::Decoder before = net.decoder;
    std::uint32_t got = 0;
    if (!pump(port, scratch, sizeof scratch, 0, &got)) {
      return dropped;
    }
    dropped = dropped || got > 0;
    if (got == 0 && before.state == net.decoder.state && before.subSize == net.decoder.subSize) {
      return dropped;
    }
  }
  return dropped;
}

// One round trip of the link seen, `d` ticks: the port's roundTrip becomes
// the median of the last seven, in whole ms rounded up, 1 to
// kMaxRoundTripMs. `all`: the first measure of a link, taken for all seven.
void note_trip(ComPort *port, sys::Ticks d, bool all = false) noexcept {
  NetLink &net = link_of(port);
  constexpr std::size_t kTrips = sizeof net.trips / sizeof net.trips[0];
  d = std::max<sys::Ticks>(d, 0);
  if (all) {
    std::fill_n(net.trips, kTrips, d);
  }
  net.trips[net.tripAt] = d;
  net.tripAt = static_cast<std::uint8_t>((net.tripAt + 1) % kTrips);
  sys::Ticks sorted[kTrips];
  std::copy_n(net.trips, kTrips, sorted);
  std::nth_element(sorted, sorted + kTrips / 2, sorted + kTrips);
  const auto ms = static_cast<std::uint64_t>((sorted[kTrips / 2] * 1000 + sysfreq - 1) / sysfreq);
  port->roundTrip.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(
                            std::max<std::uint64_t>(ms, 1), kMaxRoundTripMs)),
                        std::memory_order_relaxed);
}

// Sends com-port commands already built in `out`, waits for the server's
// answer to each of `commands` (a bit per command). False when one did not
// come in time.
bool ask(ComPort *port, const std::uint8_t *out, std::uint32_t n, std::uint32_t commands) noexcept {
  NetLink &net = link_of(port);
  net.answered &= ~commands;
  const sys::Ticks t0 = sys::now();
  const sys::Ticks deadline = t0 + ticks(kAnswerMs);
  if (!send_all(port, out, n, deadline) ||
      !await(port, deadline, [&net, commands] { return (net.answered & commands) == commands; })) {
    return false;
  }
  // Each answer is a round trip of the link: the budgets follow it.
  note_trip(port, sys::now() - t0);
  return true;
}

// Sets the line's speed on the server and waits for its confirmation; the
// speed it confirmed must be the one asked for (within 3 %).
bool ask_speed(ComPort *port, std::int32_t baudrate) noexcept {
  std::uint8_t out[16];
  const auto n = static_cast<std::uint32_t>(
      tn::com_port(tn::kSetBaudrate, static_cast<std::uint32_t>(baudrate), 4, out));
  if (!ask(port, out, n, 1u << tn::kSetBaudrate)) {
    return false;
  }
  NetLink &net = link_of(port);
  net.speed = net.answer[tn::kSetBaudrate];
  return sys::speed_within(baudrate, net.speed);
}

bool net_query(ComPort *port) noexcept {
  NetLink &net = link_of(port);
  if (!net.gone && !sys::net_alive(handle_of(port))) {
    net.gone = true;
  }
  return !net.gone;
}

bool net_set_speed(ComPort *port, std::int32_t baudrate) noexcept {
  NetLink &net = link_of(port);
  discard_arrived(port);
  if (net.gone || baudrate <= 0) {
    return false;
  }
  // A raw link carries bytes only: its speed is set on the bridge, and
  // here only sets the budgets. A setting is sent only when it changes.
  if (!rfc2217(port) || net.speed == static_cast<std::uint32_t>(baudrate)) {
    return true;
  }
  const std::uint32_t old = net.speed;
  if (ask_speed(port, baudrate)) {
    return true;
  }
  // Refused: the old speed is asked for again, so that the line stays as it
  // was.
  if (!net.gone && net.speed != old) {
    ask_speed(port, static_cast<std::int32_t>(old));
  }
  return false;
}

void net_discard_input(ComPort *port) noexcept {
  // Bytes nobody asked for were still arriving: the server may hold more of
  // them, not yet sent on, and is asked to drop them too, ahead of the next
  // packet. Not before every packet: the server's answer would come as a
  // segment of its own ahead of the reply, and a server that holds a
  // segment back until the one before is acknowledged would then hold
  // every reply for the peer's delayed acknowledgement (~40 ms).
  if (discard_arrived(port) && rfc2217(port)) {
    link_of(port).purgeDue = true;
  }
}

bool net_drain(ComPort *port, sys::Ticks) noexcept {
  return !link_of(port).gone; // what was sent is the connection's to deliver
}

bool net_write(ComPort *port, const std::uint8_t *data, std::uint32_t n, sys::Ticks deadline,
               std::uint32_t *written) noexcept {
  NetLink &net = link_of(port);
  *written = 0;
  // The packet's reply can start once the server has put it on the line.
  net.sentAt = 0;
  const sys::Ticks wire = net.speed > 0 ? static_cast<sys::Ticks>(10 * n) * sysfreq / net.speed : 0;
  if (!rfc2217(port)) {
    if (!send_all(port, data, n, deadline)) {
      return false;
    }
    net.sentAt = sys::now() + wire;
    *written = n;
    return true;
  }
  if (n > packet::kMaxInstructionSize) {
    return false;
  }
  // One write per packet: the purge, then the packet with each 0xFF doubled.
  std::uint8_t out[kMaxWrite];
  std::uint32_t k = 0;
  if (net.purgeDue) {
    k += static_cast<std::uint32_t>(tn::com_port(tn::kPurgeData, tn::kPurgeReceived, 1, out));
    net.purgeDue = false;
  }
  k += static_cast<std::uint32_t>(tn::escape(data, n, out + k));
  if (!send_all(port, out, k, deadline)) {
    return false;
  }
  net.sentAt = sys::now() + wire;
  *written = n;
  return true;
}

bool net_read(ComPort *port, std::uint8_t *data, std::uint32_t n, sys::Ticks deadline, bool,
              std::uint32_t *got) noexcept {
  NetLink &net = link_of(port);
  *got = 0;
  while (*got < n) {
    std::uint32_t k = 0;
    if (!pump(port, data + *got, n - *got, deadline, &k)) {
      return false;
    }
    if (k > 0 && net.sentAt != 0) {
      // The first bytes after a packet: the link's round trip, with the
      // device's answering time (small beside it, and in every reply).
      note_trip(port, sys::now() - net.sentAt);
      net.sentAt = 0;
    }
    *got += k;
    if (k == 0 && sys::now() >= deadline) {
      // The last look found only commands, or nothing: one more look takes
      // data that followed commands in the same arrival.
      if (!pump(port, data + *got, n - *got, deadline, &k)) {
        return false;
      }
      *got += k;
      if (k == 0) {
        break;
      }
    }
  }
  return true;
}

void net_close(ComPort *port) noexcept {
  sys::net_close(handle_of(port));
}

constexpr LineOps kNetLine = {net_query, net_set_speed, net_discard_input, net_drain,
                              net_write, net_read,      net_close};

// The opening negotiation: the options both ways, then the line's speed and
// framing (8N1) and a purge of the server's input, each confirmed.
bool negotiate(ComPort *port, std::int32_t baudrate) noexcept {
  NetLink &net = link_of(port);
  std::uint8_t out[64];
  auto n = static_cast<std::uint32_t>(tn::start(net.options, out));
  const sys::Ticks t0 = sys::now();
  const sys::Ticks deadline = t0 + ticks(kAnswerMs);
  if (!send_all(port, out, n, deadline) || !await(port, deadline, [&net] {
        return tn::ready(net.options) || tn::refused(net.options);
      })) {
    sys::set_error(sys::Error::kLinkTimedOut);
    return false;
  }
  if (!tn::ready(net.options)) {
    sys::set_error(sys::Error::kLinkRefused);
    return false;
  }
  note_trip(port, sys::now() - t0, true);
  n = 0;
  n += tn::com_port(tn::kSetBaudrate, static_cast<std::uint32_t>(baudrate), 4, out + n);
  n += tn::com_port(tn::kSetDataSize, 8, 1, out + n);
  n += tn::com_port(tn::kSetParity, tn::kParityNone, 1, out + n);
  n += tn::com_port(tn::kSetStopSize, tn::kStopOne, 1, out + n);
  n += tn::com_port(tn::kPurgeData, tn::kPurgeReceived, 1, out + n);
  const std::uint32_t all = 1u << tn::kSetBaudrate | 1u << tn::kSetDataSize | 1u << tn::kSetParity |
                            1u << tn::kSetStopSize | 1u << tn::kPurgeData;
  if (!ask(port, out, n, all)) {
    sys::set_error(sys::Error::kLinkTimedOut);
    return false;
  }
  net.speed = net.answer[tn::kSetBaudrate];
  if (!sys::speed_within(baudrate, net.speed) || net.answer[tn::kSetDataSize] != 8 ||
      net.answer[tn::kSetParity] != tn::kParityNone ||
      net.answer[tn::kSetStopSize] != tn::kStopOne) {
    sys::set_error(sys::Error::kLinkRefused);
    return false;
  }
  return true;
}

} // namespace

bool net_open(ComPort *port, const tn::Address &a, std::int32_t baudrate) noexcept {
  NetLink &net = link_of(port); // fresh: each open has a record of its own
  net.scheme = a.scheme;
  port->ops = &kNetLine;
  const sys::Ticks t0 = sys::now();
  const sys::Handle h = sys::net_connect(a.host, a.port, t0 + ticks(kConnectMs));
  if (h == sys::kInvalidHandle) {
    return false;
  }
  port->handle.store(h, std::memory_order_relaxed);
  // The connection's handshake is one round trip: the budgets of a raw link
  // follow it.
  note_trip(port, sys::now() - t0, true);
  if (rfc2217(port) && !negotiate(port, baudrate)) {
    sys::net_close(h);
    port->handle.store(sys::kInvalidHandle, std::memory_order_relaxed);
    return false; // the reason is set
  }
  net.speed = static_cast<std::uint32_t>(baudrate);
  return true;
}

} // namespace zq
