// SPDX-License-Identifier: MIT
// zqtool set-id and set-baud: verified changes of a device's ID or line
// speed, taken back when the check fails.
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "commands.h"
#include "journal.h"
#include "os.h"
#include "probe.h"

namespace zqtool {

namespace {

// Writes one byte register; the caller has journalled the change and checks
// its effect.
void write_reg(const zq::Port &port, int id, const Register &reg, int value) {
  port.write_byte(static_cast<std::uint8_t>(id), static_cast<std::uint16_t>(reg.address),
                  static_cast<std::uint8_t>(value));
}

// Gives PlannedWrite its byte list for a single register. The cast keeps the low eight bits, as in
// write_reg, so the value must lie in 0..255.
std::vector<std::uint8_t> one(int value) {
  return {static_cast<std::uint8_t>(value)};
}

} // namespace

// Judges the change by who answers afterwards, since the result of the write itself is not looked
// at: the new ID must answer and the old one must be silent. Only then is the result's first value
// true. The caller makes sure that the two IDs differ and that a single device sits at the old
// one.
IdChange change_id(const Context &ctx, const zq::Port &port, int old_id, int new_id,
                   const std::string &command) {
  const Register &id_reg = ctx.map.require("id");
  JournalChange change(ctx.settings, port.baudrate(), command,
                       {{old_id, id_reg.address, one(old_id), one(new_id)}});
  write_reg(port, old_id, id_reg, new_id);
  const Probe at_new = probe(port, static_cast<std::uint8_t>(new_id));
  const Probe at_old = probe(port, static_cast<std::uint8_t>(old_id));
  if (at_new.answers && !at_old.answers) {
    change.finish("done", {true});
    return {true, "changed",
            fmt::format("ID {} -> {}: done, the device answers to {} and no longer to {}", old_id,
                        new_id, new_id, old_id)};
  }
  if (at_new.answers) {
    // The write took effect, so the journal calls it done and recover leaves it alone; the result
    // is still a failure because the old ID is not free.
    change.finish("done", {true});
    return {false, "changed; another device answers at the old ID",
            fmt::format("ID {} -> {}: the device answers to {}, but a device still answers at "
                        "{}: there were two devices at ID {}",
                        old_id, new_id, new_id, old_id, old_id)};
  }
  // No answer at the new ID: put the old one back where the device can hear.
  write_reg(port, new_id, id_reg, old_id);
  if (probe(port, static_cast<std::uint8_t>(old_id)).answers) {
    change.finish("taken back", {false});
    return {false, "restored",
            fmt::format("ID {} -> {}: the device did not answer at {}; rolled back: it answers "
                        "at {} again",
                        old_id, new_id, new_id, old_id)};
  }
  // Left unfinished in the journal: zqtool recover looks again.
  return {false, "unknown",
          fmt::format("ID {} -> {}: the device answers at neither {} nor {}; the old ID was "
                      "written back, unconfirmed (find it: zqtool scan --sweep; then zqtool "
                      "recover)",
                      old_id, new_id, new_id, old_id)};
}

// Moves one device and puts the port back to the old speed on every path, success included: a
// caller that goes on talking to the device must switch the port itself. `state` is set before
// each return, and true means the device answered a ping at the new speed.
bool change_speed(const Context &ctx, zq::Port &port, int id, int baud, std::string &state,
                  const std::string &command) {
  const Register &baud_reg = ctx.map.require("baud_code");
  const int old_baud = port.baudrate();
  // Without the old code there would be nothing to write back, so a device that cannot be read is
  // left alone, before any journal line.
  const auto old_code = read_old_bytes(port, id, baud_reg.address, 1);
  if (!old_code) {
    state = fmt::format("no answer at {} bit/s", old_baud);
    return false;
  }
  // The device runs at baud_clock / (code + 1), so the code is the rounded quotient less one. With
  // a baud_clock of 2000000, for example, 57600 gives 34.72, rounded to 35, hence code 34.
  const int code =
      static_cast<int>(std::lround(static_cast<double>(ctx.map.baud_clock) / baud)) - 1;
  JournalChange change(ctx.settings, old_baud, command,
                       {{id, baud_reg.address, *old_code, one(code)}});
  write_reg(port, id, baud_reg, code);
  if (port.set_baudrate(baud) && port.ping(static_cast<std::uint8_t>(id)).ok()) {
    state = fmt::format("answers at {} bit/s", baud);
    port.set_baudrate(old_baud);
    change.finish("done", {true});
    return true;
  }
  // Sent before the port goes back to the old speed: a device that did switch but failed the ping
  // would not understand it there.
  write_reg(port, id, baud_reg, (*old_code)[0]);
  port.set_baudrate(old_baud);
  // A device that stays silent here gets no outcome in the journal, so its change remains
  // unfinished and recover can look for it.
  const bool back = port.ping(static_cast<std::uint8_t>(id)).ok();
  if (back)
    change.finish("taken back", {false});
  state = back ? fmt::format("no answer at {} bit/s; back at {} bit/s", baud, old_baud)
               : fmt::format("lost: answers at neither {} nor {} bit/s", old_baud, baud);
  return false;
}

int cmd_set_id(Context &ctx, const std::string &old_text, const std::string &new_text) {
  const int old_id = id_arg(old_text), new_id = id_arg(new_text);
  if (old_id == new_id)
    throw ToolError(kExitUsage, "the old and the new ID are the same");
  ctx.map.require("id");
  zq::Port port = open_port(ctx.settings);
  ctx.out["old"] = old_id;
  ctx.out["new"] = new_id;
  const Probe before = probe(port, static_cast<std::uint8_t>(old_id));
  if (before.duplicate)
    throw ToolError(kExitFailed,
                    fmt::format("{}: connect only the device to change", duplicate_text(old_id)));
  if (!before.answers)
    throw ToolError(kExitFailed, fmt::format("no device answers at ID {} ({})", old_id,
                                             no_answer_hint(ctx.settings)));
  if (probe(port, static_cast<std::uint8_t>(new_id)).answers && !ctx.settings.force)
    throw ToolError(kExitFailed,
                    fmt::format("ID {} is taken already: a device answers to it (--force to "
                                "change anyway)",
                                new_id));
  if (!confirm(ctx.settings, fmt::format("Change the ID of device {} on {} to {}?", old_id,
                                         ctx.settings.port, new_id)))
    return ctx.out.declined();
  const IdChange c = change_id(ctx, port, old_id, new_id);
  ctx.out["confirmed"] = c.ok;
  ctx.out["ok"] = c.ok;
  ctx.out["state"] = c.state;
  if (c.ok) // on stdout when it worked, on stderr when not
    ctx.out.line(c.message);
  else
    ctx.out.error(c.message);
  return c.ok ? kExitOk : kExitFailed;
}

namespace {

// Where each device of a speed change ends up.
struct Moved {
  int id;
  // Stays -1 when the speed could not be read, which no byte from a device can be. The later steps
  // test for >= 0 and so keep such devices out of the plan, the individual writes and the checks.
  int old_code = -1;
  bool written = false;
  std::string state; // "at N bit/s", "back at N bit/s", ...
  bool ok = false;
};

// The speed is one the default sweep finds, within 3 %.
bool swept(int baud) {
  // The margin is taken from the common speed, not from the one asked for: around 57600 it is
  // 1728, so 57143 matches it and 60000 does not.
  return std::any_of(common_bauds().begin(), common_bauds().end(),
                     [baud](int b) { return std::abs(b - baud) <= b * 0.03; });
}

} // namespace

int cmd_set_baud(Context &ctx, const std::string &baud_text,
                 const std::vector<std::string> &id_args, bool all) {
  // The lower bound of 1 keeps the divisions by `baud` below defined.
  const int baud = static_cast<int>(number_arg(baud_text, 1, kMaxBaud, "speed"));
  // True in both wrong cases: --all together with IDs (true == true), and neither of them (false
  // == false).
  if (all == !id_args.empty())
    throw ToolError(kExitUsage, "set-baud needs device IDs or --all (not both)");
  const Register &baud_reg = ctx.map.require("baud_code");
  const long code = std::lround(static_cast<double>(ctx.map.baud_clock) / baud) - 1;
  // A speed more than twice the clock gives a quotient that rounds to 0, and so code -1; the test
  // avoids dividing by zero, and the next check refuses the speed.
  const double actual = code >= 0 ? static_cast<double>(ctx.map.baud_clock) / (code + 1) : 0;
  // Rounding finds a nearest code for almost any speed, so the real speed is compared with the one
  // asked for. With a clock of 2000000, 57600 gets code 34 and 57142.9 bit/s, 0.8 % off, and
  // passes; 1500000 gets code 0 and 2000000 bit/s, 33 % off, and is refused.
  if (code < 0 || code > 253 || std::fabs(actual - baud) / baud > 0.03)
    throw ToolError(kExitUsage,
                    fmt::format("{} bit/s cannot be set: the speeds are {} / (code + 1), code "
                                "0..253, within 3%",
                                baud, ctx.map.baud_clock));
  if (!swept(baud) && !ctx.settings.force)
    throw ToolError(kExitUsage,
                    fmt::format("{} bit/s is not a speed the default sweep searches: a device "
                                "left there is found only with: zqtool --baud {} scan (--force "
                                "to set it anyway)",
                                baud, baud));
  if (!swept(baud)) // before the question
    note_now(ctx.settings,
             fmt::format("zqtool: warning: {} bit/s is not swept; find the devices again "
                         "with: zqtool --baud {} scan",
                         baud, baud));

  zq::Port port = open_port(ctx.settings);
  const int old_baud = port.baudrate();
  std::vector<Moved> moved;
  if (all) {
    for (const auto &e : port.scan_entries()) {
      if (std::any_of(moved.begin(), moved.end(), [&](const Moved &m) { return m.id == e.id; }))
        throw ToolError(kExitFailed,
                        fmt::format("{}: after the change the two could not be told apart; give "
                                    "one of them another ID (disconnect the others first)",
                                    duplicate_text(e.id)));
      moved.push_back(Moved{e.id, -1, false, {}, false});
    }
    std::sort(moved.begin(), moved.end(),
              [](const Moved &a, const Moved &b) { return a.id < b.id; });
  } else {
    std::vector<int> given;
    for (const auto &a : id_args) {
      given.push_back(id_arg(a));
      moved.push_back(Moved{given.back(), -1, false, {}, false});
    }
    // Two devices on one ID would both move, and be checked as one.
    refuse_shared_ids(port, given, "both would change speed");
  }
  // Each device's speed now, for the way back; one that does not answer is
  // not touched.
  for (Moved &m : moved) {
    const auto r = port.read_byte(static_cast<std::uint8_t>(m.id),
                                  static_cast<std::uint16_t>(baud_reg.address));
    if (r.ok())
      m.old_code = r.value();
    else
      m.state = fmt::format("not changed: no answer at {} bit/s", old_baud);
  }
  ctx.out["from"] = old_baud;
  ctx.out["to"] = baud;
  ctx.out["code"] = code;
  ctx.out["all"] = all;
  std::vector<int> ids;
  for (const Moved &m : moved)
    ids.push_back(m.id);
  const std::string who =
      all ? fmt::format("every device on {} ({} found)", ctx.settings.port, ids.size())
          : fmt::format("device(s) {} on {}", fmt::join(ids, ", "), ctx.settings.port);
  if (!confirm(ctx.settings, fmt::format("Change the line speed of {} from {} to {} bit/s?", who,
                                         old_baud, baud)))
    return ctx.out.declined();

  // Ahead of the first byte: every device that will be touched, its old
  // code and the new one.
  std::vector<PlannedWrite> plan;
  // The order and the filter have to match those of `confirmed` further down: the journal pairs
  // each write with its result by position alone.
  for (const Moved &m : moved)
    if (m.old_code >= 0)
      plan.push_back({m.id, baud_reg.address, one(m.old_code), one(static_cast<int>(code))});
  // Stays empty when no device gave its old code: there is nothing to record then, and both calls
  // of finish are skipped.
  std::optional<JournalChange> change;
  if (!plan.empty())
    change.emplace(ctx.settings, old_baud, all ? "set-baud --all" : "set-baud", plan);

  // Devices the scan did not see (their replies garbled) hear a broadcast
  // too.
  const std::string unseen =
      all ? fmt::format("; devices the scan did not see (garbled replies) may have moved to {} "
                        "bit/s: zqtool scan --sweep --bauds {} finds them",
                        baud, baud)
          : "";
  // From here on an interrupt is polled through os::interrupted(), so that devices already
  // switched can be taken back instead of being left at the new speed.
  os::catch_interrupts();
  os::set_second_interrupt_message(fmt::format(
      "zqtool: interrupted again: stopped at once; devices of {} may be at {} or {} bit/s "
      "(zqtool recover puts them back){}",
      fmt::join(ids, ", "), old_baud, baud, unseen));
  const auto reg = static_cast<std::uint16_t>(baud_reg.address);
  // Points into `moved`, which must not grow or be sorted from here on.
  std::vector<Moved *> written;
  // One broadcast replaces the individual writes. `written` still takes only the devices with a
  // known old code, since only they can be put back.
  if (all && !plan.empty()) {
    port.write_byte(BROADCAST_ID, reg, static_cast<std::uint8_t>(code));
    for (Moved &m : moved)
      if (m.old_code >= 0)
        written.push_back(&m);
  } else {
    for (Moved &m : moved) {
      // Asked before each device, so an interrupt leaves the rest untouched. The port keeps the
      // old speed until the loop is over, because the devices still to be written listen there.
      if (os::interrupted())
        break;
      if (m.old_code >= 0) {
        write_reg(port, m.id, baud_reg, static_cast<int>(code));
        written.push_back(&m);
      }
    }
  }
  for (Moved *m : written)
    m->written = true;
  for (Moved &m : moved)
    if (m.old_code >= 0 && !m.written)
      m.state = fmt::format("at {} bit/s: not changed (interrupted)", old_baud);
  bool ok = !written.empty() && port.set_baudrate(baud);
  for (Moved *m : written) {
    // The ping is kept apart from `ok`, so every device written is asked and gets its own result
    // even after an earlier one failed.
    const bool here = port.ping(static_cast<std::uint8_t>(m->id)).ok();
    m->ok = here;
    m->state = here ? fmt::format("answers at {} bit/s", baud)
                    : fmt::format("no answer at {} bit/s", baud);
    ok = ok && here;
  }
  // An interrupt undoes the change even when every device passed. The flag is also true when
  // nothing was written, which is why it is tested together with `written`.
  const bool take_back = !ok || os::interrupted();
  if (take_back && !written.empty()) {
    // Every device changed goes back: the bus must not stay split.
    // Written blind to those that did not answer: one that still hears
    // takes it.
    for (Moved *m : written)
      write_reg(port, m->id, baud_reg, m->old_code);
    // Switched only after the last old code has been sent, since the devices that moved listen at
    // the new speed.
    port.set_baudrate(old_baud);
    bool all_back = true;
    for (Moved *m : written) {
      const bool back = port.ping(static_cast<std::uint8_t>(m->id)).ok();
      all_back = all_back && back;
      m->ok = false;
      m->state = back ? fmt::format("back at {} bit/s", old_baud)
                      : fmt::format("lost: answers at neither {} nor {} bit/s (zqtool scan "
                                    "--sweep finds it; then zqtool recover)",
                                    old_baud, baud);
    }
    // One lost leaves the change unfinished: zqtool recover looks again.
    if (all_back && change)
      change->finish("taken back", std::vector<bool>(plan.size(), false));
  } else if (change) {
    std::vector<bool> confirmed;
    for (const Moved &m : moved)
      if (m.old_code >= 0)
        confirmed.push_back(m.ok);
    // "not made" is left for one case: an interrupt before the first individual write, with the
    // intent in the journal but no device touched.
    change->finish(take_back ? "not made" : "done", confirmed);
  }
  os::set_second_interrupt_message("zqtool: interrupted again: stopped at once");
  // A device that did not answer before the change keeps `ok` false, so the command fails although
  // the others moved and stay moved.
  ok = ok && !take_back &&
       std::all_of(moved.begin(), moved.end(), [](const Moved &m) { return m.ok; });

  json devices = json::array();
  std::vector<std::vector<std::string>> rows;
  for (const Moved &m : moved) {
    devices.push_back({{"id", m.id}, {"ok", m.ok}, {"written", m.written}, {"state", m.state}});
    rows.push_back({std::to_string(m.id), m.state});
  }
  ctx.out["ok"] = ok;
  ctx.out["rolled_back"] = take_back && !written.empty();
  ctx.out["interrupted"] = os::interrupted();
  ctx.out["devices"] = devices;
  ctx.out.heading(fmt::format("{} -> {} bit/s (baud code {}){}", old_baud, baud, code,
                              all ? " by broadcast" : ""));
  ctx.out.table({"ID", "RESULT"}, rows);
  if (all && moved.empty())
    ctx.out.error("no device answered before the change; nothing changed");
  else if (os::interrupted())
    ctx.out.error("interrupted: the devices changed were taken back" + unseen);
  else if (take_back)
    ctx.out.error(
        fmt::format("a device failed the check at {} bit/s: every device changed was taken back{}",
                    baud, unseen));
  if (os::interrupted())
    return kExitInterrupted;
  return ok ? kExitOk : kExitFailed;
}

} // namespace zqtool
