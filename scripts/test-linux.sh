#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the native x86-64 library, simulator and suite with the given
# presets (default: plain, ASan+UBSan, TSan) and runs the suite under each;
# checks the plain build's exports and imports.
#
# Usage: scripts/test-linux.sh [default|asan|tsan]...
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZQ_JOBS:-2}

presets=("$@")
if [[ ${#presets[@]} -eq 0 ]]; then
  presets=(default asan tsan)
fi

for preset in "${presets[@]}"; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
  if [[ $preset == default ]]; then
    echo "== default: exports and imports"
    bash scripts/check-exports.sh build/default
  fi
done
