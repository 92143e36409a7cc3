// SPDX-License-Identifier: MIT
// Control-loop cycles against the simulator with line timing at 1 Mbit/s
// and a USB adapter's 1 ms latency timer:
// position, speed and load (6 bytes from 0x24) of 12 devices per cycle, in
// each group mode of zq::GroupRead. Counters: the model's prediction
// (zq::predict_cycle_ms) beside the measured cycle, cycles per second, and
// heap allocations per cycle after the first (which must be 0).
//
// GroupCycle/mode:0 one read per device, 1 sync read, 2 bulk read.
#include "alloc_count.h"
#include "sim_client.h"
#include "zqlib.hpp"

#include <benchmark/benchmark.h>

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

} // namespace
