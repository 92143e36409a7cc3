#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: installs what the demo needs (compiler, CMake, Ninja and the
# tool's libraries), builds the simulator and zqtool, starts a simulated bus
# with three devices at line speeds of their own, then with zqtool finds them
# all by a sweep over the speeds, dumps one, writes a goal position and
# watches the present position follow it for a second.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --demo
cmake --preset demo >/dev/null
cmake --build --preset demo -j "${ZQ_JOBS:-2}" --target zqsim zqtool >/dev/null

. scripts/lib/zqsim.sh
dir=$(mktemp -d)
trap 'zqsim_stop "$dir" >/dev/null; rm -rf "$dir"' EXIT
zqsim_start "$dir" build/demo/sim/zqsim --devices 1@57600,2@115200,3@1000000 \
  --link "$dir/ttyZQ%d" >/dev/null
echo "simulator: $(cat "$dir/zqsim.ready")"

# Replies get 50 ms on top of their wire time (the library's default is
# 20): a busy machine may keep the simulator from answering sooner, and a
# late answer would look like a missing device.
zqtool() {
  echo
  echo "\$ zqtool --offset 50 $*"
  build/demo/tools/zqtool/zqtool --offset 50 "$@"
}
export ZQ_PORT="$dir/ttyZQ1"
zqtool scan --sweep --ids 0-9
zqtool --baud 57600 dump 1
zqtool --baud 57600 write 1 moving_speed 20
zqtool --baud 57600 write 1 torque_enable 1
zqtool --baud 57600 write 1 goal_position 700
zqtool --baud 57600 monitor 1 --reg goal_position --reg present_position --rate 10 --duration 1
