#!/usr/bin/env bash
# The main job: builds the library and the simulator, starts a simulated bus
# with three devices, and runs the demo program against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${ZQ_JOBS:-2}" --target zqsim zqdemo

dir=$(mktemp -d)
out="$dir/zqsim.out"
build/default/sim/zqsim --devices 1,2,3 --link "$dir/ttyZQ%d" >"$out" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  grep -q '^READY' "$out" && break
  sleep 0.05
done
grep -q '^READY' "$out" || { echo "the simulator did not start" >&2; exit 1; }
echo "simulator: $(cat "$out")"
build/default/examples/zqdemo "$dir/ttyZQ1" 1000000
