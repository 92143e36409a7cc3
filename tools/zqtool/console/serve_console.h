// SPDX-License-Identifier: MIT
// What the console does on the bus: scan, read a device's register table,
// make verified writes, and poll the plotted registers. One mutex
// serialises every exchange, whichever browser asked for it; one poller
// feeds every browser. Every exchange is reported as trace entries, unless
// a tap shows the whole line instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alarms.h"
#include "cli_helpers.h"
#include "register_map.h"
#include "serve_hub.h"

namespace zqtool::serve {

// A request the console refuses before anything reaches the bus (4xx), or
// a bus failure (5xx); the message is plain text for the browser.
struct ApiError : std::runtime_error {
  ApiError(int status, const std::string &message) : std::runtime_error(message), status(status) {}
  int status;
};

using json = nlohmann::json;

class Console {
public:
  // `settings` name the port and speed in the journal of persistent writes.
  Console(zq::Port port, const Settings &settings, RegisterMap map, Hub &hub, double rate);

  // The trace shows what the tap at `path` hears (the whole line): the
  // console's own exchanges are no longer reported.
  void trace_from_tap(const std::string &path) { tap_ = path; }
  const RegisterMap &map() const { return map_; }
  // Each device found by a scan gets the map of the model it reports, from
  // `models` (a model none names, and a device not found, the map above).
  void use_models(ModelMaps models) { models_ = std::move(models); }
  // The time the console's event times count from.
  std::chrono::steady_clock::time_point started() const { return start_; }

  json bus() const;
  // Broadcast ping, then each device's model and firmware.
  json scan();
  json devices() const;
  // Every mapped register of a device that the last scan found; `traced`
  // false for the page's live refresh, which is not traced (like the plot's
  // reads).
  json registers(int id, bool traced = true);
  // A write read back and compared: the one way the page changes a device.
  json write(int id, const std::string &reg, long long value, bool confirmed);
  // The sweep of scan --sweep: a broadcast ping at each speed of `bauds`
  // (null: the common ones), then every ID of `ids` ("1-20,100"; null: all)
  // at the speeds where anything came back (`every_id`: at every speed, no
  // broadcast first); then goes back to the port's speed. Progress as
  // "sweep" events; Ctrl-C ends it. [{"id", "baud", "status", "duplicate"}]
  // of the answers.
  json sweep(const json &ids, const json &bauds, bool every_id = false);
  // The registers `page` plots, as [{"id": 1, "register": "present_position"}].
  // Each page chooses its own ("" for clients of the API); the poller reads
  // them all, and each sample holds the values of every page's choice, in
  // the order of the "series" event's list. A page's choice lasts while the
  // page renews it (kPageLease), the API's until it changes.
  json set_plot(const json &series, const std::string &page = "");
  // {"series": the page's choice, "all": every page's, in the samples'
  // order, "pages": each page's, "mode", "rate"}.
  json plot(const std::string &page = "") const;
  static constexpr std::chrono::seconds kPageLease{30};

  // The devices' faults: {"present": [{"id", "faults": [names]}] of those
  // with a fault now, "events": the last kMaxFaultEvents that started or
  // cleared, oldest first}. Each event is also published as a "fault". A
  // fault is an error bit of a device's answers, or a limit of a device
  // found by a scan (alarms.h): each present_temperature and
  // present_voltage the console reads (the plot's group reads, the
  // register table, a scan) against the device's limit registers, read by
  // the scan and heard again wherever the console reads or writes them.
  json faults() const;
  static constexpr std::size_t kMaxFaultEvents = 200;

  // The poller: samples the plotted registers at the rate until `stop`.
  void poll(const std::atomic<bool> &stop);

private:
  struct Series {
    int id;
    Register reg;
  };
  struct Choice {
    std::vector<Series> series;
    std::chrono::steady_clock::time_point renewed;
  };
  struct Device {
    int id;
    int model = -1;
    int firmware = -1;
    std::uint16_t status = 0;         // of its last exchange
    const RegisterMap *map = nullptr; // its model's (null: map_)
  };

  void known(int id) const; // throws ApiError(404) for a device not found
  // The map of device `id`: its model's when the last scan found it.
  const RegisterMap &map_of(int id) const;
  const Register &writable(int id, const std::string &name) const;
  // One exchange as trace entries: the instruction, then the reply (when
  // one came), both in the shape of the packet decoder's events.
  void trace(const char *instruction, int id, std::span<const std::uint8_t> params,
             zq::Status status, std::span<const std::uint8_t> reply);
  // A reply alone; `address` is where its data starts (-1: no registers).
  void trace_reply(int id, zq::Status status, int address, std::span<const std::uint8_t> reply);
  json decode(int address, std::span<const std::uint8_t> bytes) const;
  double now() const;
  // The error bits of a device's last exchange, for the device list.
  void note(int id, zq::Status status);
  // A device's error bits of an answer against those of its previous one:
  // an event for each bit that started or cleared (state_mutex_ held; the
  // events are published by publish_faults, without it).
  void set_faults(int id, std::uint8_t bits, std::vector<json> &events);
  // Registers of device `id` read from `address` on, heard by its limit
  // checks: an event for each limit fault that started or cleared
  // (state_mutex_ held).
  void hear(int id, int address, std::span<const std::uint8_t> bytes, std::vector<json> &events);
  void limit_events(int id, const std::vector<LimitWatch::Change> &changes,
                    std::vector<json> &events);
  void add_event(json e, std::vector<json> &events);
  // The plot's group reads' values, heard as above.
  void hear_groups(const std::vector<zq::GroupRead> &groups, const std::vector<int> &addresses);
  // The names of device `id`'s faults now: its error bits, then its limits
  // (state_mutex_ held).
  json faults_of(int id) const;
  void publish_faults(const std::vector<json> &events);
  // The devices' health: what earlier plots' group reads counted, plus
  // what the current ones have.
  // Their fault events too.
  void take_health(std::vector<zq::GroupRead> &groups, bool last);
  void take_health_locked(std::vector<zq::GroupRead> &groups, bool last, std::vector<json> &events);
  json fault_names(std::uint8_t bits) const;
  std::vector<zq::GroupRead> probe_groups(const std::vector<Series> &series,
                                          std::vector<int> &addresses);
  void publish_series();
  // series_ made again from the pages' choices (state_mutex_ held); a
  // change restarts the poller's reads.
  void merge_choices();
  // Forgets the pages whose choice was not renewed in time.
  void expire_choices();
  json plot_locked(const std::string &page) const;

  zq::Port port_;
  Settings settings_;
  RegisterMap map_;
  std::optional<ModelMaps> models_;
  Hub &hub_;
  double rate_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  std::mutex bus_mutex_; // every exchange on the line
  mutable std::mutex state_mutex_;
  std::condition_variable plot_changed_;
  std::map<int, Device> devices_;
  std::map<int, zq::DeviceHealth> health_;      // as shown
  std::map<int, zq::DeviceHealth> past_health_; // of the plots before
  std::map<int, std::uint8_t> faults_;          // each device's error bits present now
  struct Limits {
    const RegisterMap *map; // whose checks
    LimitWatch watch;
  };
  std::map<int, Limits> limits_;  // each scanned device's limit checks
  std::deque<json> fault_events_; // the latest, oldest first
  std::string tap_;               // the tap the trace shows; empty: the console's own exchanges
  std::map<std::string, Choice> choices_; // each page's
  std::vector<Series> series_;            // all pages' (read by the poller)
  std::uint64_t plot_version_ = 0;
  std::uint64_t sample_ = 0;
  std::string mode_ = "none";
};

} // namespace zqtool::serve
