#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Reliability runs beyond the suite: both fuzz targets for a bounded time
# each, starting from the committed corpus, and the program that calls every
# exported function run under valgrind's memcheck. The device-fault, stress
# and bad-input tests are part of the suite and run with every build.
#
# Usage: scripts/test-reliability.sh
#   ZQ_FUZZ_SECONDS  seconds per fuzz target (default 60)
#   ZQ_JOBS          parallel build jobs (default 2)
#
# A crash, a sanitizer report or a broken status-word rule in the fuzzers,
# or any valgrind error or leak, fails the run. Inputs that crashed are kept
# in build/fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/phases.sh
jobs=${ZQ_JOBS:-2}
seconds=${ZQ_FUZZ_SECONDS:-60}

echo "== fuzz: build (clang, libFuzzer, ASan+UBSan)"
CC=clang CXX=clang++ zq_phase configure cmake -S fuzz -B build/fuzz -G Ninja >/dev/null
zq_phase build cmake --build build/fuzz -j "$jobs"

crashes=build/fuzz/crashes
mkdir -p "$crashes"

# One target for the set time, from the committed corpus (only read; new
# inputs go to a scratch folder), its output in build/fuzz/TARGET.log.
fuzz() {
  local target=$1 scratch=build/fuzz/corpus-$1
  rm -rf "$scratch"
  mkdir -p "$scratch"
  # One input takes microseconds (the in-memory platform's clock moves only
  # while the core waits), so the per-input timeout only has to catch a
  # hang; it is wall-clock time, and kept well above any pause a shared
  # machine may take.
  build/fuzz/zqlib_fuzz_$target -max_total_time="$seconds" -timeout=60 \
    -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$crashes/$target-" \
    "$scratch" "fuzz/corpus/$target" >"build/fuzz/$target.log" 2>&1
}

# The inputs a failed target saved, in full, and whether each fails again
# on its own, so that a finding can be taken from the CI log alone.
report_failure() {
  local target=$1 input
  tail -n 25 "build/fuzz/$target.log"
  for input in "$crashes/$target-"*; do
    [[ -f "$input" ]] || continue
    echo "== input $input ($(stat -c %s "$input") bytes):"
    od -An -tx1 -v "$input" | head -n 16
    if build/fuzz/zqlib_fuzz_$target "$input" >"$input.again" 2>&1; then
      echo "   run again on its own: passes"
    else
      echo "   run again on its own: fails again:"
      grep -E 'oracle|ERROR|SUMMARY|runtime error' "$input.again" | head -n 5
    fi
  done
  echo "fuzz: $target FAILED (inputs in $crashes)" >&2
}

# The two targets share nothing: they run side by side, one a core.
targets=(packet device)
fuzz_both() {
  local target pids=() failed=0 i
  for target in "${targets[@]}"; do
    echo "== fuzz: $target for $seconds s"
    fuzz "$target" &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then
      grep -E '^(Done|stat::number_of_executed_units)' "build/fuzz/${targets[$i]}.log" || true
      echo "fuzz: ${targets[$i]} passed"
    else
      report_failure "${targets[$i]}"
      failed=1
    fi
  done
  return $failed
}
zq_phase test fuzz_both

echo "== valgrind: every exported function against the simulator"
zq_phase configure cmake --preset default >/dev/null
zq_phase build cmake --build --preset default -j "$jobs" --target zqlib_all_functions zqsim
zq_phase test valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --track-origins=yes --quiet build/default/tests/zqlib_all_functions
echo "valgrind: passed"
