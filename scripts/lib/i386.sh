#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# i386 programs on this host: whether the kernel runs them, and otherwise
# user-mode emulation. Sourced (bash) by scripts/test-i386.sh and
# scripts/test-windows.sh:
#   zq_i386_runs          succeeds when the kernel itself runs i386 programs
#                         (some virtual machines run 64-bit user code only)
#   zq_i386_emulated_now  succeeds while i386 programs go to qemu through
#                         binfmt_misc (this script's entry or another run's)
#   zq_i386_emulate       as root, hands i386 executables to qemu-i386-static
#                         through binfmt_misc until the calling script exits
#                         (sets the EXIT trap); fails, saying why, where that
#                         is not possible
#   zq_i386_preload DIR   builds, in DIR, the preloaded library that makes the
#                         emulator refuse a MAP_FIXED_NOREPLACE mapping it
#                         would place elsewhere (Wine's 32-bit loader relies on
#                         the refusal; scripts/emul/noreplace.c), and exports
#                         LD_PRELOAD with it (an empty one for 64-bit programs)

zq_i386_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
zq_i386_binfmt=/proc/sys/fs/binfmt_misc
zq_i386_entry=zq-i386
zq_i386_registered=0

# A binfmt_misc entry handing i386 programs to qemu (this script's, or one
# left by another run) makes a probe run without the kernel running it.
zq_i386_emulated_now() {
  grep -qs '^interpreter .*qemu-i386' "$zq_i386_binfmt"/* &&
    grep -qs '^enabled' $(grep -ls '^interpreter .*qemu-i386' "$zq_i386_binfmt"/*)
}

# Whether an i386 program runs here, natively or not.
zq_i386_probe() {
  local dir rc=0
  dir=$(mktemp -d)
  printf 'int main(void) { return 0; }\n' >"$dir/probe.c"
  gcc -m32 -static -o "$dir/probe" "$dir/probe.c" && "$dir/probe" 2>/dev/null || rc=1
  rm -rf "$dir"
  return $rc
}

zq_i386_runs() {
  ! zq_i386_emulated_now && zq_i386_probe
}

zq_i386_unregister() {
  if [[ $zq_i386_registered -eq 1 ]]; then
    echo -1 >"$zq_i386_binfmt/$zq_i386_entry" 2>/dev/null || true
    zq_i386_registered=0
  fi
}

zq_i386_emulate() {
  local qemu
  qemu=$(command -v qemu-i386-static || true)
  if [[ -z "$qemu" || $(id -u) -ne 0 ]]; then
    echo "need root and qemu-i386-static (scripts/install-deps.sh) to emulate i386" >&2
    return 1
  fi
  [[ -e "$zq_i386_binfmt/register" ]] ||
    mount -t binfmt_misc binfmt_misc "$zq_i386_binfmt" || return 1
  if [[ ! -e "$zq_i386_binfmt/$zq_i386_entry" ]]; then
    # ELF, 32-bit, little-endian, executable or shared object, machine i386.
    printf '%s' ":$zq_i386_entry:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F" \
      >"$zq_i386_binfmt/register" || return 1
    zq_i386_registered=1
    trap zq_i386_unregister EXIT
  fi
  zq_i386_probe || {
    echo "i386 programs do not run under emulation either" >&2
    return 1
  }
}

zq_i386_preload() {
  local dir=$1
  mkdir -p "$dir/lib/i386-linux-gnu" "$dir/lib/x86_64-linux-gnu"
  dir=$(cd "$dir" && pwd) # every program finds it, whatever its folder
  printf 'int zq_emul_preload_unused;\n' >"$dir/empty.c"
  gcc -m32 -O2 -shared -fPIC -o "$dir/lib/i386-linux-gnu/zq-noreplace.so" \
    "$zq_i386_root/scripts/emul/noreplace.c" || return 1
  gcc -O2 -shared -fPIC -o "$dir/lib/x86_64-linux-gnu/zq-noreplace.so" "$dir/empty.c" || return 1
  # $LIB picks the one matching each program.
  export LD_PRELOAD="$dir/\$LIB/zq-noreplace.so${LD_PRELOAD:+ $LD_PRELOAD}"
}
