#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the 32-bit x86 Linux library (preset linux-i386), checks its binary
# interface and runs the whole behaviour suite on it.
#
# Usage: scripts/test-i386.sh
#
# Where the kernel refuses i386 programs (some virtual machines run 64-bit
# user code only), the suite runs under user-mode emulation instead: as root,
# i386 executables are handed to qemu-i386-static through binfmt_misc for the
# length of this script. The emulator translates only the classic termios
# requests, so there the speeds outside the classic table cannot be set and
# the test that needs them is skipped (ZQ_TEST_CLASSIC_SPEEDS_ONLY).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=linux-i386
build="$root/build/$preset"
jobs=${ZQ_JOBS:-2}
log() { echo "== $*"; }

binfmt=/proc/sys/fs/binfmt_misc
entry=zq-i386
registered=0
probe_dir=$(mktemp -d)
cleanup() {
  rm -rf "$probe_dir"
  if [[ $registered -eq 1 ]]; then
    echo -1 >"$binfmt/$entry" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# An entry of ours left behind by an interrupted run would make emulation
# look native: take it away before looking.
if [[ -e "$binfmt/$entry" ]]; then
  echo -1 >"$binfmt/$entry" 2>/dev/null || true
fi

printf 'int main(void) { return 0; }\n' >"$probe_dir/probe.c"
gcc -m32 -static -o "$probe_dir/probe" "$probe_dir/probe.c"

if "$probe_dir/probe" 2>/dev/null; then
  log "$preset: this kernel runs i386 programs"
else
  log "$preset: this kernel refuses i386 programs; running them under qemu-i386-static"
  qemu=$(command -v qemu-i386-static || true)
  if [[ -z "$qemu" || $(id -u) -ne 0 ]]; then
    echo "need root and qemu-i386-static (scripts/install-deps.sh) to emulate i386" >&2
    exit 1
  fi
  [[ -e "$binfmt/register" ]] || mount -t binfmt_misc binfmt_misc "$binfmt"
  if [[ ! -e "$binfmt/$entry" ]]; then
    # ELF, 32-bit, little-endian, executable or shared object, machine i386.
    printf '%s' ":$entry:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F" \
      >"$binfmt/register"
    registered=1
  fi
  "$probe_dir/probe" || {
    echo "i386 programs do not run under emulation either" >&2
    exit 1
  }
  export ZQ_TEST_CLASSIC_SPEEDS_ONLY=1
fi

log "$preset: configure and build"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

log "$preset: export and import checks"
scripts/check-exports.sh "$build"

log "$preset: tests"
ctest --preset "$preset" -j "$jobs"
