// SPDX-License-Identifier: MIT
// The sweep over speeds and IDs.
//
// Most of a sweep is waiting for IDs where nobody answers, at speeds where
// nobody listens. So first one broadcast ping per speed: a reply, or any
// bytes at all (a collision, a device at a neighbouring speed answering in
// garbage), says the speed is in use; the request's own echo says nothing
// (the library takes it off the line before a reception sees it). Then each
// ID is pinged at the speeds in use only, with a reply budget sized from the
// line: the wire time of a ping and its reply, the largest return delay a
// device may have, and what the broadcast's first reply took beyond its wire
// time (an adapter's latency, the host's turn) with a margin on top; never
// more than the whole reply timeout a ping gets.
//
// A short budget may miss a reply that comes late; nothing may be lost for
// it. A reply that comes late lands in a later ID's reception (another ID's
// reply, or bytes that are none), and the IDs near it are asked again with
// the whole timeout at the end of that speed's pass; so are the IDs the
// broadcast heard that the pass did not find.
#include "sweep.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace zqtool {

// A room of its own: a unity build joins this file's anonymous namespace
// with its neighbours'.
namespace sweeping {
namespace {

constexpr std::uint8_t kPing = INST_PING;
constexpr unsigned kRequestBytes = 6; // a ping
constexpr unsigned kReplyBytes = 6;   // its status packet
// Above what the line was seen to take: the host's and a simulator's turn
// on a busy machine, a USB frame.
constexpr double kMarginMs = 2.0;

double wire_ms(int baud, unsigned bytes) {
  return bytes * 10000.0 / std::max(baud, 1);
}

std::uint32_t whole_ms(double ms) {
  return static_cast<std::uint32_t>(std::ceil(std::max(ms, 0.0)));
}

std::uint32_t offset_of(const zq::Port &port) {
  return static_cast<std::uint32_t>(std::max(port.timeout_offset(), 0));
}

// The budget of a ping's reply per ID at `baud`, once a ping's reply was
// seen `round_trip_ms` after its send (0: none seen).
std::uint32_t id_budget_ms(std::uint32_t offset, int baud, double round_trip_ms) {
  const double wire = wire_ms(baud, kRequestBytes + kReplyBytes);
  const double beyond = std::max(0.0, round_trip_ms - wire);
  const std::uint32_t ms = whole_ms(wire + kMaxReturnDelayMs + 1.5 * beyond + kMarginMs);
  return std::clamp(ms, 1u, ping_budget_ms(offset, baud));
}

// What a broadcast ping brought back.
struct Heard {
  bool any = false;     // bytes other than the request's echo
  double first_ms = 0;  // from the send to the first reception with bytes
  std::vector<int> ids; // of the sound replies, in the order they came
  zq::Status status;    // of the first reception
};

// A broadcast ping, and every reply to it: the first within a ping's whole
// timeout plus the largest return delay, each further one within the
// offset plus a reply's wire time and return delay; until a reception
// brings nothing (or two replies per ID and a few more have come).
Heard broadcast_ping(const zq::Port &port) {
  Heard h;
  const double t0 = zq::now_ms();
  const auto sent = port.send_packet(BROADCAST_ID, kPing, {});
  if (!sent) {
    h.status = sent.status();
    return h;
  }
  const int baud = port.baudrate();
  std::uint32_t budget = ping_budget_ms(port) + whole_ms(kMaxReturnDelayMs);
  const std::uint32_t next =
      offset_of(port) + whole_ms(wire_ms(baud, kReplyBytes) + kMaxReturnDelayMs) + 1u;
  std::uint8_t reply[MAX_PARAMS + 6];
  for (int n = 0; n < 2 * 254 + 8; ++n) {
    const auto r = port.receive_packet(reply, budget);
    if (n == 0)
      h.status = r.status();
    if (r.value() == 0)
      break;
    if (!h.any) {
      h.any = true;
      h.first_ms = zq::now_ms() - t0;
    }
    if (r.ok() && r.value() >= 3 && reply[2] < BROADCAST_ID)
      h.ids.push_back(reply[2]);
    budget = next;
  }
  return h;
}

// Lets what is still on its way in arrive (a reply that came late), until
// a whole `budget` brings nothing; the IDs of the sound replies among it go
// into `heard`.
void hear_out(const zq::Port &port, std::uint32_t budget, std::set<int> &heard) {
  std::uint8_t buf[MAX_PARAMS + 6];
  for (int n = 0; n < 8; ++n) {
    const auto r = port.receive_packet(buf, budget);
    if (r.value() == 0)
      return;
    if (r.ok() && r.value() >= 3 && buf[2] < BROADCAST_ID)
      heard.insert(buf[2]);
  }
}

class Sweeper {
public:
  Sweeper(zq::Port &port, const SweepPlan &plan, const SweepHooks &hooks)
      : port_(port), plan_(plan), hooks_(hooks), offset_(offset_of(port)),
        total_(plan.ids.size() * plan.bauds.size()), window_(plan.bauds.size(), 0.0),
        pass_(plan.bauds.size(), 0.0) {
    // The prediction: a whole timeout per broadcast; per ID a budget as
    // if the line took no more than its wire time (its slack ms added).
    for (std::size_t i = 0; i < plan.bauds.size(); ++i) {
      const int baud = plan.bauds[i];
      const double per_id =
          plan.every_id ? ping_budget_ms(offset_, baud) : id_budget_ms(offset_, baud, 0) + 1.0;
      window_[i] = plan.every_id ? 0.0 : ping_budget_ms(offset_, baud) + 1.0;
      pass_[i] = per_id * static_cast<double>(plan.ids.size());
    }
  }

  SweepResult run() {
    if (plan_.every_id) {
      for (std::size_t i = 0; i < plan_.bauds.size() && !stopped(); ++i)
        if (take_speed(i))
          pass(i, ping_budget_ms(offset_, plan_.bauds[i]), {});
      return std::move(out_);
    }
    std::vector<std::pair<std::size_t, Heard>> in_use;
    for (std::size_t i = 0; i < plan_.bauds.size() && !stopped(); ++i) {
      if (!take_speed(i))
        continue;
      show(plan_.bauds[i], -1);
      Heard heard = broadcast_ping(port_);
      if (hooks_.pinged)
        hooks_.pinged(BROADCAST_ID, heard.status);
      spent_ += window_[i];
      window_[i] = 0;
      if (heard.any) {
        in_use.emplace_back(i, std::move(heard));
      } else {
        done_ += plan_.ids.size(); // nobody at this speed
        pass_[i] = 0;
      }
    }
    for (auto &[i, heard] : in_use) {
      if (stopped())
        break;
      // Taken before; a port that now refuses it has its IDs skipped.
      if (!port_.set_baudrate(plan_.bauds[i])) {
        refuse(i);
        continue;
      }
      pass(i, id_budget_ms(offset_, plan_.bauds[i], heard.first_ms), heard.ids);
    }
    return std::move(out_);
  }

private:
  bool stopped() {
    if (out_.complete && hooks_.stop && hooks_.stop())
      out_.complete = false;
    return !out_.complete;
  }

  void show(int baud, int id) {
    if (!hooks_.progress)
      return;
    double predicted = spent_;
    for (std::size_t i = 0; i < plan_.bauds.size(); ++i)
      predicted += window_[i] + pass_[i];
    const double fraction = predicted > 0 ? std::min(1.0, spent_ / predicted) : 1.0;
    hooks_.progress(SweepStep{baud, id, found_, done_, total_, fraction});
  }

  void refuse(std::size_t i) {
    out_.refused.push_back(plan_.bauds[i]);
    done_ += plan_.ids.size();
    window_[i] = pass_[i] = 0;
  }

  bool take_speed(std::size_t i) {
    if (port_.set_baudrate(plan_.bauds[i]))
      return true;
    refuse(i);
    return false;
  }

  // Each ID at speed `i` with `budget`; then, again with the whole
  // timeout, the IDs near bytes that were no reply of the ID asked, and
  // those the broadcast heard that did not answer here.
  void pass(std::size_t i, std::uint32_t budget, const std::vector<int> &heard) {
    const int baud = plan_.bauds[i];
    out_.in_use.push_back(baud);
    out_.budget_ms.push_back(budget);
    pass_[i] = static_cast<double>(plan_.ids.size()) * (budget + 1.0);
    const std::uint32_t full = ping_budget_ms(offset_, baud);
    std::vector<SweepDevice> here;
    std::set<int> again(heard.begin(), heard.end());
    // An ID the broadcast heard twice: two devices answer to it.
    std::set<int> twice;
    for (std::size_t a = 0; a < heard.size(); ++a)
      if (std::count(heard.begin(), heard.end(), heard[a]) > 1)
        twice.insert(heard[a]);
    int before = -1;
    for (const int id : plan_.ids) {
      if (stopped())
        break;
      show(baud, id);
      const auto asked = static_cast<std::uint8_t>(id);
      const Probe p = plan_.every_id ? probe(port_, asked) : probe(port_, asked, budget, budget);
      if (hooks_.pinged)
        hooks_.pinged(id, p.status);
      if (p.answers) {
        here.push_back({id, baud, p});
        ++found_;
        // A reply that took longer than the budget was sized for: room for
        // the next one.
        budget = std::max(budget, id_budget_ms(offset_, baud, p.ms));
      } else if (p.heard && !plan_.every_id) {
        // Bytes that were no reply of this ID: the end of a late reply
        // of the ID before, another ID's reply, or this one's, broken.
        again.insert(id);
        if (before >= 0)
          again.insert(before);
        if (p.from >= 0)
          again.insert(p.from);
      }
      before = id;
      ++done_;
      const double cost = budget + 1.0;
      spent_ += cost;
      pass_[i] = std::max(0.0, pass_[i] - cost);
    }
    out_.budget_ms.back() = budget; // as widened
    // Before they are asked again, what is late has come: else a late
    // reply would pass for a second device's.
    auto owed = [&](int id) {
      return !plan_.every_id && again.count(id) > 0 &&
             std::none_of(here.begin(), here.end(), [&](const auto &d) { return d.id == id; });
    };
    if (std::any_of(plan_.ids.begin(), plan_.ids.end(), owed) && !stopped())
      hear_out(port_, full, again);
    for (const int id : plan_.ids) {
      if (!owed(id))
        continue;
      if (stopped())
        break;
      show(baud, id);
      const Probe p = probe(port_, static_cast<std::uint8_t>(id));
      if (hooks_.pinged)
        hooks_.pinged(id, p.status);
      spent_ += full;
      if (p.answers) {
        here.push_back({id, baud, p});
        ++found_;
      }
    }
    pass_[i] = 0;
    for (auto &d : here)
      d.probe.duplicate = d.probe.duplicate || twice.count(d.id) > 0;
    std::stable_sort(here.begin(), here.end(),
                     [](const auto &a, const auto &b) { return a.id < b.id; });
    for (const auto &d : here) {
      if (hooks_.found && !stopped())
        hooks_.found(d);
      out_.devices.push_back(d);
    }
  }

  zq::Port &port_;
  const SweepPlan &plan_;
  const SweepHooks &hooks_;
  const std::uint32_t offset_;
  const std::size_t total_;
  std::vector<double> window_; // predicted ms still to come, per speed
  std::vector<double> pass_;
  double spent_ = 0; // predicted ms of what is done
  std::size_t done_ = 0;
  std::size_t found_ = 0;
  SweepResult out_;
};

} // namespace
} // namespace sweeping

SweepResult sweep(zq::Port &port, const SweepPlan &plan, const SweepHooks &hooks) {
  return sweeping::Sweeper(port, plan, hooks).run();
}

} // namespace zqtool
