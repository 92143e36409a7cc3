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

void GroupCycle(benchmark::State &state) {
  const auto mode = static_cast<zq::GroupMode>(state.range(0));
  zqsim::SimClient &sim = cycle_simulator();
  sim.reset();
  for (int id = 1; id <= kDevices; ++id) {
    sim.add_device(kBus, id);
    sim.set_registers(kBus, id, 0x05, {0}); // return delay 0
  }
  sim.set_timing(kBus, true, kBaud);
  sim.set_adapter_latency(kBus, kLatencyMs);
  zq::Port port(sim.port_name(kBus).c_str(), kBaud);
  if (!port.is_open()) {
    state.SkipWithError("cannot open the simulator's port");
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

} // namespace
