// SPDX-License-Identifier: MIT
// zqbench: the Google Benchmark exchanges against the simulator (default), or
// with --baseline the library against raw system calls on one pty.
#include "baseline.h"

#include <benchmark/benchmark.h>

#include <cstring>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--baseline") == 0) {
      return zqbench::run_baseline(argc, argv);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
