#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The 32-bit x86 Linux library: builds it, runs its export check and the
# whole suite (cmake --workflow --preset linux-i386).
#
# Where the kernel refuses i386 programs, they run under user-mode emulation
# (root: qemu-i386-static through binfmt_misc for the length of this script),
# with the test preset linux-i386-emulated, which leaves out what the
# emulator cannot do.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/lib/i386.sh
. scripts/lib/phases.sh

preset=linux-i386
if zq_i386_runs; then
  echo "== $preset: this kernel runs i386 programs"
else
  echo "== $preset: this kernel refuses i386 programs; running them under qemu-i386-static"
  zq_i386_emulate
  preset=linux-i386-emulated
fi
zq_workflow linux-i386 "$preset"
