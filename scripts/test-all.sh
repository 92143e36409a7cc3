#!/usr/bin/env bash
# Everything: installs the tools, builds all four deliverables and runs the
# behaviour suite on each, plus the sanitizer builds and the export checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/test-linux.sh
bash scripts/test-i386.sh
bash scripts/test-windows.sh
echo "== all builds passed"
