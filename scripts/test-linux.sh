#!/usr/bin/env bash
# Builds the native x86-64 library, simulator and suite three ways (plain,
# ASan+UBSan, TSan) and runs the suite under each; checks the plain build's
# exports and imports, and the sources' layout.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZQ_JOBS:-2}

echo "== layout (clang-format)"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror

for preset in default asan tsan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done

echo "== default: exports and imports"
bash scripts/check-exports.sh build/default
