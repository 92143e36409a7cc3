// SPDX-License-Identifier: MIT
// Exchange timings against the simulator over a real pseudo-terminal.
//
//   zqbench [--benchmark_repetitions=N ...]
//
// (main.cpp runs these; with --baseline it runs baseline.cpp instead.)
//
// WordRead/timing: a word read from a device with line timing at 1 Mbit/s;
//   the wire time is 16 bytes x 10 us = 160 us, plus the device's return
//   delay (reported as a counter), plus the library's and the pty's share.
// WordRead/untimed: the same without line timing: the exchange overhead.
// RxTimeout20ms: a reception with a 20 ms budget and nothing answering; the
//   CPU column shows the waiting thread's CPU time (no busy waiting).
// RetriedRead/fault:N: word reads through zq::Port with one retry of a
//   timeout or a broken checksum, line timing at 1 Mbit/s and the default
//   offset of 20 ms: 0 every reply comes, 1 one reply in 2 is lost (from the
//   second call on, every call loses one and recovers), 2 one reply in 2
//   has a broken checksum, 3 every reply is lost (2 attempts, then the call
//   fails). Counters: retries and failures per call.
#include "sim_client.h"
#include "zqlib.h"
#include "zqlib.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kBus = 1;
constexpr int kBaud = 1000000;

zqsim::SimClient &simulator() {
  static zqsim::SimClient sim([](const std::string &request, const std::string &reply) {
    std::fprintf(stderr, "zqsim: '%s' -> '%s'\n", request.c_str(), reply.c_str());
  });
  return sim;
}

ComPort *open_port(benchmark::State &state) {
  zqsim::SimClient &sim = simulator();
  ComPort *port = ZQ_OpenPort(sim.port_name(kBus).c_str(), kBaud);
  if (port == nullptr) {
    state.SkipWithError("cannot open the simulator's port");
  }
  return port;
}

void WordRead(benchmark::State &state) {
  const bool timed = state.range(0) != 0;
  zqsim::SimClient &sim = simulator();
  sim.reset();
  sim.add_device(kBus, 1);
  sim.set_timing(kBus, timed, kBaud);
  ComPort *port = open_port(state);
  if (port == nullptr) {
    return;
  }
  const auto delay_units = sim.registers(kBus, 1, 0x05, 1).at(0);
  std::uint16_t value = 0;
  std::uint16_t status = 0;
  for (auto _ : state) {
    if (ZQ_ReadWordData(port, 1, 0x24, &value, &status) != 1) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.counters["wire_us"] = timed ? 160.0 : 0.0;
  state.counters["return_delay_us"] = timed ? 2.0 * delay_units : 0.0;
  ZQ_ClosePort(port);
}
BENCHMARK(WordRead)->ArgName("timed")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void RxTimeout20ms(benchmark::State &state) {
  zqsim::SimClient &sim = simulator();
  sim.reset();
  ComPort *port = open_port(state);
  if (port == nullptr) {
    return;
  }
  std::uint8_t buffer[16];
  std::uint16_t status = 0;
  for (auto _ : state) {
    ZQ_RxPacket(port, buffer, sizeof buffer, nullptr, 20, &status);
    if (status != STATUS_TIMEOUT) {
      state.SkipWithError("expected a timeout");
      break;
    }
  }
  ZQ_ClosePort(port);
}
BENCHMARK(RxTimeout20ms)->Iterations(50)->Unit(benchmark::kMillisecond);

void RetriedRead(benchmark::State &state) {
  const int fault = static_cast<int>(state.range(0));
  zqsim::SimClient &sim = simulator();
  sim.reset();
  sim.add_device(kBus, 1);
  sim.set_timing(kBus, true, kBaud);
  if (fault != 0) {
    sim.set_fault(kBus, 1, fault == 2 ? "badsum" : "silent");
    sim.set_fault_every(kBus, 1, fault == 3 ? 1 : 2);
  }
  zq::Port port(sim.port_name(kBus).c_str(), kBaud);
  if (!port.is_open()) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  port.set_retry({1});
  for (auto _ : state) {
    benchmark::DoNotOptimize(port.read_word(1, 0x24));
  }
  const zq::RetryCounters c = port.retry_counters();
  state.counters["retries_per_call"] =
      static_cast<double>(c.retries) / static_cast<double>(c.calls);
  state.counters["failed_per_call"] = static_cast<double>(c.failed) / static_cast<double>(c.calls);
}
BENCHMARK(RetriedRead)
    ->ArgName("fault")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
