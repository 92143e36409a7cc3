#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A ser2net in front of one serial device, on two free loopback ports, for a
# suite whose test programs cannot start it themselves (the Windows suite
# under Wine: tests/wine). Started in the background and stopped by its PID,
# like the simulator (scripts/lib/zqsim.sh).
#
#   bash scripts/lib/ser2net.sh start DIR DEVICE BAUD
#       an RFC 2217 accepter and a raw TCP accepter on 127.0.0.1, each
#       passing every byte on at once (chardelay off), the newest connection
#       taking the device from an older one (kickolduser); once both ports
#       take connections, writes DIR/ser2net.ready:
#         READY rfc2217=PORT tcp=PORT
#       Without ser2net it writes "NONE ser2net is not installed" instead
#       (the tests skip), and succeeds.
#   bash scripts/lib/ser2net.sh stop DIR
set -uo pipefail

# A loopback port that nobody listens on (taken, then let go).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Whether something listens on the loopback port (a bind there is refused):
# asks without connecting, which would have the server open the device.
listening() {
  python3 -c '
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)' "$1"
}

ser2net_stop() {
  local dir=$1 pid waited=0
  pid=$(cat "$dir/ser2net.pid" 2>/dev/null) || return 0
  rm -f "$dir/ser2net.pid" "$dir/ser2net.ready"
  # Only the ser2net this file names (the PID may have been reused since).
  [[ -n "$pid" ]] && grep -q ser2net "/proc/$pid/cmdline" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null && [[ $waited -lt 100 ]]; do
    sleep 0.05
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "ser2net $pid did not stop; killed" >&2
    kill -KILL "$pid" 2>/dev/null
  fi
  return 0
}

ser2net_start() {
  local dir=$1 device=$2 baud=$3 program rfc tcp connector pid waited=0
  mkdir -p "$dir"
  ser2net_stop "$dir"
  rm -f "$dir/ser2net.ready"
  program=$(command -v ser2net || ls /usr/sbin/ser2net 2>/dev/null)
  if [[ -z "$program" ]]; then
    echo "NONE ser2net is not installed (scripts/install-deps.sh)" >"$dir/ser2net.ready"
    echo "ser2net is not installed: the network tests skip"
    return 0
  fi
  rfc=$(free_port) && tcp=$(free_port) || return 1
  connector="serialdev,$device,${baud}n81,local"
  cat >"$dir/ser2net.yaml" <<EOF
connection: &rfc
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc
  connector: $connector
  options:
    kickolduser: true
    chardelay: false
connection: &raw
  accepter: tcp,127.0.0.1,$tcp
  connector: $connector
  options:
    kickolduser: true
    chardelay: false
EOF
  # Its output goes to a file: a pipe it held would keep CTest waiting.
  "$program" -n -c "$dir/ser2net.yaml" </dev/null >"$dir/ser2net.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/ser2net.pid"
  until listening "$rfc" && listening "$tcp"; do
    if ! kill -0 "$pid" 2>/dev/null || [[ $waited -ge 200 ]]; then
      echo "ser2net did not get ready:" >&2
      cat "$dir/ser2net.log" >&2
      ser2net_stop "$dir"
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
  echo "READY rfc2217=$rfc tcp=$tcp" >"$dir/ser2net.ready"
  echo "ser2net $pid: $(cat "$dir/ser2net.ready") in front of $device"
}

case "${1:-}" in
start) shift && ser2net_start "$@" ;;
stop) ser2net_stop "$2" ;;
*)
  echo "usage: $0 start DIR DEVICE BAUD | stop DIR" >&2
  exit 2
  ;;
esac
