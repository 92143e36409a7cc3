#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Everything: installs the tools, checks the sources' layout, builds all four
# deliverables and runs the behaviour suite and the export check on each
# (configure, build and test of each preset, as cmake --workflow --preset
# NAME does), plus the sanitizer builds. Every build runs even when an
# earlier one failed; the run ends with where the time went, one line per
# build, and exits non-zero if any failed. Each build's full output is also
# kept in build/logs/NAME.log.
set -uo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/phases.sh
logs=build/logs
mkdir -p "$logs"
export ZQ_TIMES=$PWD/$logs/times.tsv # absolute: steps change folders
: >"$ZQ_TIMES"

ZQ_STEP=install zq_phase install bash scripts/install-deps.sh || exit 1

# A compiler cache shared by every build and every run on this machine
# (ZQ_CCACHE=0: none). The paths in its keys are taken relative to the
# clone, and the clone's folder is mapped out of the objects
# (scripts/lib/ccache-launch), so a fresh clone in another folder finds
# what an earlier one compiled; the cache keeps at most CCACHE_MAXSIZE
# (8 GB unless set).
if [[ "${ZQ_CCACHE:-1}" != 0 ]] && command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=$PWD/scripts/lib/ccache-launch
  export CMAKE_CXX_COMPILER_LAUNCHER=$PWD/scripts/lib/ccache-launch
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  ccache --zero-stats >/dev/null
fi
summary=()
failed_logs=()
failed=0

# step NAME COMMAND...: runs one build; a step may leave a remark (such as
# why its suite could not run) in the file named by ZQ_STEP_NOTE.
step() {
  local name=$1
  shift
  local started=$SECONDS
  rm -f "$logs/$name.note"
  echo "==== $name"
  ZQ_STEP="$name" ZQ_STEP_NOTE="$logs/$name.note" "$@" 2>&1 | tee "$logs/$name.log"
  record "$name" "${PIPESTATUS[0]}" "$((SECONDS - started))"
}

# record NAME STATUS SECONDS: one line of the summary.
record() {
  local name=$1 rc=$2 took="$3 s" note="$logs/$1.note"
  printf '%s\ttotal\t%s\n' "$name" "$3" >>"$ZQ_TIMES"
  if [[ $rc -ne 0 ]]; then
    summary+=("$(printf '%-11s FAILED   (%s; see %s)' "$name" "$took" "$logs/$name.log")")
    failed_logs+=("$logs/$name.log")
    failed=1
  elif [[ -s "$note" ]]; then
    summary+=("$(printf '%-11s skipped  (%s; %s)' "$name" "$took" "$(cat "$note")")")
  else
    summary+=("$(printf '%-11s passed   (%s)' "$name" "$took")")
  fi
}

layout() {
  git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror &&
    bash scripts/spdx.sh --check
}

step layout layout
step default zq_workflow default
step asan zq_workflow asan
step tsan zq_workflow tsan
step reliability bash scripts/test-reliability.sh
step linux-i386 bash scripts/test-i386.sh
step adopt bash scripts/test-adopt.sh
step win64 bash scripts/test-windows.sh win64
step win32 bash scripts/test-windows.sh win32

echo
echo "==== where the time went"
zq_times_report "$ZQ_TIMES" build
if [[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then
  echo
  echo "the compiler cache in this run"
  ccache --show-stats | grep -Ei '^ *(hits|misses|cacheable calls|cache size)' || true
fi
echo
echo "the whole run: $SECONDS s"
echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
if [[ $failed -ne 0 ]]; then
  # The end of each failed build's log, last, where a reader of only the
  # tail of this output still sees why.
  for log in "${failed_logs[@]}"; do
    echo
    echo "==== the end of $log"
    tail -n 80 "$log"
  done
  echo
  printf '%s\n' "${summary[@]}"
  echo "== some builds FAILED"
  exit 1
fi
echo "== all builds passed"
