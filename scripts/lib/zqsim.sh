#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts a zqsim in the background and stops it by its PID, with the
# readiness handshake: zqsim prints one line "READY control=HOST:PORT
# bus1=..." once it serves.
#
# Sourced (bash):
#   . scripts/lib/zqsim.sh
#   zqsim_start DIR ZQSIM [ARGS...]  runs ZQSIM ARGS... with its output in
#       DIR/zqsim.ready (the READY line), its errors in DIR/zqsim.log and its
#       PID in DIR/zqsim.pid; returns once the READY line is there, fails
#       (showing the log) if zqsim ends or is not ready within 10 s
#   zqsim_field DIR NAME             prints a field of the READY line
#                                    (control, bus1, ...)
#   zqsim_stop DIR                   stops the zqsim started in DIR
# Run:
#   bash scripts/lib/zqsim.sh start DIR ZQSIM [ARGS...]
#   bash scripts/lib/zqsim.sh stop DIR

zqsim_start() {
  local dir=$1 pid waited=0
  shift
  mkdir -p "$dir"
  zqsim_stop "$dir" 2>/dev/null
  rm -f "$dir/zqsim.ready" "$dir/zqsim.pid"
  "$@" </dev/null >"$dir/zqsim.ready" 2>"$dir/zqsim.log" &
  pid=$!
  echo "$pid" >"$dir/zqsim.pid"
  # A whole line: the READY line ends with its newline.
  until grep -q '^READY .*' "$dir/zqsim.ready" 2>/dev/null &&
    [[ $(tail -c1 "$dir/zqsim.ready" | od -An -c | tr -d ' ') == '\n' ]]; do
    if ! kill -0 "$pid" 2>/dev/null || [[ $waited -ge 200 ]]; then
      echo "zqsim did not get ready ($*):" >&2
      cat "$dir/zqsim.log" >&2
      kill "$pid" 2>/dev/null
      rm -f "$dir/zqsim.pid"
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
  echo "zqsim $pid: $(cat "$dir/zqsim.ready")"
}

zqsim_field() {
  sed -n "s/^READY.* $2=\([^ ]*\).*/\1/p" "$1/zqsim.ready"
}

zqsim_stop() {
  local dir=$1 pid waited=0
  pid=$(cat "$dir/zqsim.pid" 2>/dev/null) || return 0
  rm -f "$dir/zqsim.pid"
  # Only the zqsim this file names (the PID may have been reused since).
  [[ -n "$pid" ]] && grep -q zqsim "/proc/$pid/cmdline" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null && [[ $waited -lt 100 ]]; do
    sleep 0.05
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "zqsim $pid did not stop; killed" >&2
    kill -KILL "$pid" 2>/dev/null
    return 1
  fi
  wait "$pid" 2>/dev/null # our child when sourced: collect it
  if [[ -s "$dir/zqsim.log" ]]; then
    echo "zqsim's errors ($dir/zqsim.log):"
    cat "$dir/zqsim.log"
  fi
  return 0
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  case "${1:-}" in
  start) shift && zqsim_start "$@" ;;
  stop) zqsim_stop "$2" ;;
  *)
    echo "usage: $0 start DIR ZQSIM [ARGS...] | stop DIR" >&2
    exit 2
    ;;
  esac
fi
