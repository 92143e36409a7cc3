// SPDX-License-Identifier: MIT
// Control-loop cycles against the simulator with line timing at 1 Mbit/s
// and a USB adapter's 1 ms latency timer:
// position, speed and load (6 bytes from 0x24) of 12 devices per cycle, in
// each group mode of zq::GroupRead. Counters: the model's prediction
// (zq::predict_cycle_ms) beside the measured cycle, cycles per second, and
// heap allocations per cycle after the first (which must be 0).
//
// GroupCycle/mode:0 one read per device, 1 sync read, 2 bulk read. Also: a
// loop with one device unplugged (AbsentDevice) and one with a late device
// (LateLine). ReadWriteCycle: the sync read alone, and with the sync write
// of the goals (2 bytes a device) sent right before its request.
// BusSet/buses:N: that read-and-write cycle on N buses at once, a thread a
// bus (zq::BusSet): cycles and device samples per second, CPU per bus.
#include "alloc_count.h"
#include "sim_client.h"
#include "zqlib.hpp"
#include "zqlib_buses.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kBus = 1;
constexpr int kBaud = 1000000;
constexpr int kDevices = 12;
constexpr std::uint8_t kLength = 6;
constexpr int kLatencyMs = 1; // the simulated USB adapter's latency timer

zqsim::SimClient &cycle_simulator() {
  static zqsim::SimClient sim([](const std::string &request, const std::string &reply) {
    std::fprintf(stderr, "zqsim: '%s' -> '%s'\n", request.c_str(), reply.c_str());
  });
  return sim;
}

// A fresh bus `bus` (the simulator reset first unless `reset` is false) of
// devices 1 to kDevices but `absent`, return delay 0, whose
// registers 0x40.. hold 16 * id + k, with line timing and the adapter's
// latency; the port open on it, or closed (and the benchmark skipped).
zq::Port cycle_bus(benchmark::State &state, int absent = 0, int bus = kBus, bool reset = true) {
  zqsim::SimClient &sim = cycle_simulator();
  if (reset) {
    sim.reset();
  }
  while (sim.bus_count() < bus) {
    sim.add_bus();
  }
  for (int id = 1; id <= kDevices; ++id) {
    if (id == absent) {
      continue;
    }
    sim.add_device(bus, id);
    sim.set_registers(bus, id, 0x05, {0});
    std::vector<std::uint8_t> own;
    for (int k = 0; k < kLength; ++k) {
      own.push_back(static_cast<std::uint8_t>(id * 16 + k));
    }
    sim.set_registers(bus, id, 0x40, own);
  }
  sim.set_timing(bus, true, kBaud);
  sim.set_adapter_latency(bus, kLatencyMs);
  zq::Port port(sim.port_name(bus).c_str(), kBaud);
  if (!port.is_open()) {
    state.SkipWithError("cannot open the simulator's port");
  }
  return port;
}

void GroupCycle(benchmark::State &state) {
  const auto mode = static_cast<zq::GroupMode>(state.range(0));
  zq::Port port = cycle_bus(state);
  if (!port.is_open()) {
    return;
  }
  zq::GroupRead group(mode);
  for (int id = 1; id <= kDevices; ++id) {
    group.add(static_cast<std::uint8_t>(id), 0x24, kLength);
  }
  if (!group.run(port)) {
    state.SkipWithError("the devices do not answer this mode");
    return;
  }
  const unsigned long before = zqbench_alloc_count();
  long cycles = 0;
  long failed = 0;
  for (auto _ : state) {
    zqbench_alloc_begin();
    failed += group.run(port) ? 0 : 1;
    zqbench_alloc_end();
    ++cycles;
  }
  state.counters["predicted_ms"] =
      zq::predict_cycle_ms(mode, kBaud, kDevices, kLength, 0, kLatencyMs);
  state.counters["cycles_per_s"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["allocs_per_cycle"] =
      zqbench_alloc_counting() != 0
          ? static_cast<double>(zqbench_alloc_count() - before) / static_cast<double>(cycles)
          : -1.0;
}
BENCHMARK(GroupCycle)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Cycles of a sync read of 12 devices of which one is absent and one
// answers with a broken checksum every tenth cycle: counts the values that
// are not the device's own (which must stay 0).
void GroupCycleFaults(benchmark::State &state) {
  constexpr int kAbsent = 5;
  constexpr int kFlaky = 9;
  zqsim::SimClient &sim = cycle_simulator();
  zq::Port port = cycle_bus(state, kAbsent);
  if (!port.is_open()) {
    return;
  }
  zq::GroupRead group(zq::GroupMode::sync);
  for (int id = 1; id <= kDevices; ++id) {
    group.add(static_cast<std::uint8_t>(id), 0x40, kLength);
  }
  long cycles = 0;
  long wrong = 0;
  long answered = 0;
  for (auto _ : state) {
    if (cycles % 10 == 0 || cycles % 10 == 1) {
      state.PauseTiming();
      sim.set_fault(kBus, kFlaky, cycles % 10 == 0 ? "badsum" : "none");
      state.ResumeTiming();
    }
    group.run(port);
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!group.ok(i)) {
        continue;
      }
      ++answered;
      const auto data = group.data(i);
      for (int k = 0; k < kLength; ++k) {
        if (data[static_cast<std::size_t>(k)] != group.id(i) * 16 + k) {
          ++wrong;
          break;
        }
      }
    }
    ++cycles;
  }
  state.counters["wrong_values"] = static_cast<double>(wrong);
  state.counters["answers_per_cycle"] = static_cast<double>(answered) / static_cast<double>(cycles);
}
BENCHMARK(GroupCycleFaults)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The documented loop of a robot, a sync read with one retry and a sync
// write (the goals back) per cycle, with one of the 12 devices unplugged:
// absent:0 all present, absent:5 one in the middle of the list, absent:12
// the last one (the tail of the replies). After three silent cycles the
// device leaves the group request, and is asked alone every 250 ms.
void AbsentDevice(benchmark::State &state) {
  const int absent = static_cast<int>(state.range(0));
  zq::Port port = cycle_bus(state, absent);
  if (!port.is_open()) {
    return;
  }
  zq::GroupRead group(zq::GroupMode::sync, 1);
  zq::GroupWrite goals(0x1E, 2);
  for (int id = 1; id <= kDevices; ++id) {
    group.add(static_cast<std::uint8_t>(id), 0x24, kLength);
    const std::uint8_t goal[2] = {0x00, 0x02};
    goals.add(static_cast<std::uint8_t>(id), goal);
  }
  long cycles = 0;
  long answered = 0;
  for (auto _ : state) {
    group.run(port);
    goals.send(port);
    for (std::size_t i = 0; i < group.size(); ++i) {
      answered += group.ok(i) ? 1 : 0;
    }
    ++cycles;
  }
  state.counters["cycles_per_s"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["answers_per_cycle"] = static_cast<double>(answered) / static_cast<double>(cycles);
}
BENCHMARK(AbsentDevice)
    ->ArgName("absent")
    ->Arg(0)
    ->Arg(5)
    ->Arg(12)
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The goals written to every device each cycle: 2 bytes from 0x1E.
zq::GroupWrite goal_write() {
  zq::GroupWrite goals(0x1E, 2);
  for (int id = 1; id <= kDevices; ++id) {
    const std::uint8_t goal[2] = {0x00, 0x02};
    goals.add(static_cast<std::uint8_t>(id), goal);
  }
  return goals;
}

// write:0 the sync read of 12 x 6 bytes alone; write:1 with the sync write
// of the goals right before the read's request (zq::read_write_cycle).
void ReadWriteCycle(benchmark::State &state) {
  const bool with_write = state.range(0) != 0;
  zq::Port port = cycle_bus(state);
  if (!port.is_open()) {
    return;
  }
  zq::GroupRead group(zq::GroupMode::sync);
  for (int id = 1; id <= kDevices; ++id) {
    group.add(static_cast<std::uint8_t>(id), 0x24, kLength);
  }
  const zq::GroupWrite goals = goal_write();
  long cycles = 0;
  long failed = 0;
  for (auto _ : state) {
    const bool ok = with_write ? zq::read_write_cycle(port, goals, group) : group.run(port);
    failed += ok ? 0 : 1;
    ++cycles;
  }
  state.counters["predicted_ms"] =
      with_write
          ? zq::predict_read_write_cycle_ms(zq::GroupMode::sync, kBaud, kDevices, kLength, 2, 0,
                                            kLatencyMs)
          : zq::predict_cycle_ms(zq::GroupMode::sync, kBaud, kDevices, kLength, 0, kLatencyMs);
  state.counters["cycles_per_s"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(ReadWriteCycle)
    ->ArgName("write")
    ->Arg(0)
    ->Arg(1)
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// N buses of 12 devices each, every bus with its own line timing and
// adapter latency, cycled at once by zq::BusSet: a sync read of 6 bytes a
// device and the sync write of the goals, per bus per cycle.
void BusSetCycle(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<zq::Port> ports;
  for (int b = 1; b <= n; ++b) {
    ports.push_back(cycle_bus(state, 0, b, b == 1));
    if (!ports.back().is_open()) {
      return;
    }
  }
  std::vector<zq::GroupRead> reads(static_cast<std::size_t>(n), zq::GroupRead(zq::GroupMode::sync));
  std::vector<zq::GroupWrite> writes;
  zq::BusSet set;
  for (int b = 0; b < n; ++b) {
    for (int id = 1; id <= kDevices; ++id) {
      reads[static_cast<std::size_t>(b)].add(static_cast<std::uint8_t>(id), 0x24, kLength);
    }
    writes.push_back(goal_write());
  }
  for (int b = 0; b < n; ++b) {
    set.add(ports[static_cast<std::size_t>(b)], reads[static_cast<std::size_t>(b)],
            &writes[static_cast<std::size_t>(b)]);
  }
  if (!set.start()) {
    state.SkipWithError("cannot start the bus threads");
    return;
  }
  long cycles = 0;
  long failed = 0;
  for (auto _ : state) {
    failed += set.run() ? 0 : 1;
    ++cycles;
  }
  set.stop();
  double cpu_ms = 0;
  double busy_ms = 0;
  for (int b = 0; b < n; ++b) {
    cpu_ms += set.timing(static_cast<std::size_t>(b)).cpu_ms;
    busy_ms += set.timing(static_cast<std::size_t>(b)).total_ms;
  }
  state.counters["predicted_ms"] = zq::predict_read_write_cycle_ms(
      zq::GroupMode::sync, kBaud, kDevices, kLength, 2, 0, kLatencyMs);
  state.counters["cycles_per_s"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(cycles) * n * kDevices, benchmark::Counter::kIsRate);
  // CPU time of a bus's thread per cycle, and as a share of its cycle time.
  state.counters["cpu_us_per_bus_cycle"] =
      1000.0 * cpu_ms / n / static_cast<double>(std::max(cycles, 1L));
  state.counters["cpu_share_per_bus"] = busy_ms > 0 ? cpu_ms / busy_ms : 0;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BusSetCycle)
    ->ArgName("buses")
    ->DenseRange(1, 4)
    ->Arg(8)
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double median_of(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A late line: device 3 answers 35 ms late one cycle in three, and every
// cycle gives it a new value. Counters: the median cycle time of the late
// cycles, of the first cycle after one, and of the others; and the values
// reported ok that were not the cycle's own (which must stay 0).
void LateLine(benchmark::State &state) {
  constexpr int kLate = 3;
  const auto mode = static_cast<zq::GroupMode>(state.range(0));
  zqsim::SimClient &sim = cycle_simulator();
  zq::Port port = cycle_bus(state);
  if (!port.is_open()) {
    return;
  }
  zq::GroupRead group(mode);
  for (int id = 1; id <= kDevices; ++id) {
    group.add(static_cast<std::uint8_t>(id), 0x40, 2);
  }
  std::vector<double> late, first_after, later;
  long cycles = 0;
  long wrong = 0;
  for (auto _ : state) {
    const std::uint16_t value = static_cast<std::uint16_t>(0x1000 + cycles);
    const int phase = static_cast<int>(cycles % 3);
    state.PauseTiming();
    sim.set_registers(kBus, kLate, 0x40,
                      {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
    if (phase == 0 || phase == 1) {
      sim.set_fault(kBus, kLate, phase == 0 ? "delay" : "none", phase == 0 ? 35 : 0);
    }
    state.ResumeTiming();
    const double t0 = zq::now_ms();
    group.run(port);
    const double took = zq::now_ms() - t0;
    (phase == 0 ? late : phase == 1 ? first_after : later).push_back(took);
    if (group.ok(kLate - 1) && group.word(kLate - 1) != value) {
      ++wrong;
    }
    ++cycles;
  }
  state.counters["late_cycle_ms"] = median_of(late);
  state.counters["first_after_ms"] = median_of(first_after);
  state.counters["later_ms"] = median_of(later);
  state.counters["wrong_values"] = static_cast<double>(wrong);
}
BENCHMARK(LateLine)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Iterations(300)->UseRealTime()->Unit(
    benchmark::kMillisecond);

} // namespace
