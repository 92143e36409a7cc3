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
// (LateLine).
#include "alloc_count.h"
#include "sim_client.h"
#include "zqlib.hpp"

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

// A fresh bus of devices 1 to kDevices but `absent`, return delay 0, whose
// registers 0x40.. hold 16 * id + k, with line timing and the adapter's
// latency; the port open on it, or closed (and the benchmark skipped).
zq::Port cycle_bus(benchmark::State &state, int absent = 0) {
  zqsim::SimClient &sim = cycle_simulator();
  sim.reset();
  for (int id = 1; id <= kDevices; ++id) {
    if (id == absent) {
      continue;
    }
    sim.add_device(kBus, id);
    sim.set_registers(kBus, id, 0x05, {0});
    std::vector<std::uint8_t> own;
    for (int k = 0; k < kLength; ++k) {
      own.push_back(static_cast<std::uint8_t>(id * 16 + k));
    }
    sim.set_registers(kBus, id, 0x40, own);
  }
  sim.set_timing(kBus, true, kBaud);
  sim.set_adapter_latency(kBus, kLatencyMs);
  zq::Port port(sim.port_name(kBus).c_str(), kBaud);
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
