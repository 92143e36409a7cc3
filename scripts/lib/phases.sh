#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where a test run's time goes. Sourced (bash) by the scripts of
# scripts/test-all.sh's steps:
#   zq_phase PHASE COMMAND...   runs COMMAND and, when ZQ_TIMES names a file,
#                               appends "STEP<TAB>PHASE<TAB>SECONDS" to it
#                               (STEP from ZQ_STEP); returns COMMAND's status
#   zq_workflow CONFIGURE [TEST [PACKAGE]]
#                               configure, build and test one preset (and
#                               package it), each a phase of its own: what
#                               cmake --workflow does, timed
#   zq_times_report FILE BUILD_DIR
#                               the table of phases per step, then the ten
#                               slowest compilations of every build under
#                               BUILD_DIR (from Ninja's logs)

zq_phase() {
  local phase=$1 started=$EPOCHREALTIME rc=0
  shift
  "$@" || rc=$?
  if [[ -n "${ZQ_TIMES:-}" ]]; then
    printf '%s\t%s\t%s\n' "${ZQ_STEP:-?}" "$phase" \
      "$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')" \
      2>/dev/null >>"$ZQ_TIMES" || true # a figure lost never fails the step
  fi
  return $rc
}

zq_workflow() {
  local configure=$1 test=${2:-$1} package=${3:-}
  zq_phase configure cmake --preset "$configure" || return
  zq_phase build cmake --build --preset "$configure" || return
  zq_phase test ctest --preset "$test" || return
  if [[ -n "$package" ]]; then
    zq_phase package cpack --preset "$package" || return
  fi
}

zq_times_report() {
  local times=$1 builds=$2
  if [[ -s "$times" ]]; then
    echo "seconds per step and phase (other: what the step's script did besides)"
    awk -F'\t' '
      $1 == "?" { next }
      !($1 in seen) { seen[$1] = 1; order[++n] = $1 }
      $2 == "total" { total[$1] += $3; next }
      { t[$1, $2] += $3; sum[$1] += $3 }
      END {
        split("install configure build test package", phases, " ")
        printf "%-12s", "step"
        for (i = 1; i <= 5; i++) printf " %9s", phases[i]
        printf " %9s %9s\n", "other", "total"
        for (s = 1; s <= n; s++) {
          step = order[s]
          printf "%-12s", step
          for (i = 1; i <= 5; i++) {
            v = t[step, phases[i]]
            if (v == "") printf " %9s", "-"; else printf " %9.0f", v
          }
          whole = (step in total) ? total[step] : sum[step]
          other = whole - sum[step]
          printf " %9.0f %9.0f\n", other < 0 ? 0 : other, whole
          grand += whole
        }
        printf "%-12s %69.0f\n", "steps added", grand
      }' "$times"
  fi
  local logs
  logs=$(find "$builds" -name .ninja_log 2>/dev/null)
  [[ -n "$logs" ]] || return 0
  echo
  echo "the ten slowest compilations (seconds, build folder, object)"
  local log
  for log in $logs; do
    awk -v dir="$(dirname "$log")" 'NR > 1 && ($4 ~ /\.(o|obj)$/) {
        sub("^" ENVIRON["PWD"] "/", "", dir)
        printf "%.1f\t%s\t%s\n", ($2 - $1) / 1000, dir, $4 }' "$log"
  done | sort -t$'\t' -k1,1 -rn | head -n 10 | awk -F'\t' '{ printf "%7s  %-28s %s\n", $1, $2, $3 }'
  echo
  echo "compilation per build folder (seconds of compiler time, all jobs added up)"
  for log in $logs; do
    awk -v dir="$(dirname "$log")" 'NR > 1 && ($4 ~ /\.(o|obj)$/) { s += ($2 - $1) / 1000; n++ }
      END { sub("^" ENVIRON["PWD"] "/", "", dir); if (n) printf "%7.0f  %-28s %d objects\n", s, dir, n }' "$log"
  done | sort -rn
}
