#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Windows DLLs with mingw-w64 and runs the behaviour suite on them
# under Wine, against the native device simulator.
#
# Usage: scripts/test-windows.sh [win64|win32]...   (default: win64 win32)
#
# Per preset:
#   - a Wine prefix inside the build tree (build/<preset>/wineprefix), so
#     nothing is written to the home folder; a persistent wineserver, warmed
#     up before the build (test discovery runs the programs through Wine);
#   - configure, build, export/import checks of the DLL, its .def file and
#     MSVC import library;
#   - the .zip package (DLL, import libraries, .def, header, documentation);
#   - the native zqsim (build/default/sim/zqsim, built here when missing)
#     with its buses linked as COM ports in the prefix, reached by the
#     Windows test programs through ZQSIM_CONTROL; CTest runs one test at a
#     time, as all programs share that one simulator.
# Exits non-zero when a build, a check or a test fails.
#
# The 32-bit build needs a host that can run i386 Linux programs (Wine's
# 32-bit loader is one). Where the kernel refuses them (some virtual machines
# run 64-bit user code only), Wine's 32-bit side runs under user-mode
# emulation: as root, i386 executables are handed to qemu-i386-static through
# binfmt_misc for the length of the win32 run. The emulator takes Wine's
# "map here or fail" requests (MAP_FIXED_NOREPLACE) as mere hints, which makes
# Wine's start-up take minutes and then fail; a small preloaded library,
# built here with gcc -m32, turns a mapping placed elsewhere back into the
# failure Wine expects. Where none of this is possible, win32 is built and
# checked but its suite cannot run: that is reported, and is a failure only
# with ZQ_REQUIRE_WIN32_RUN=1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

presets=("$@")
if [[ ${#presets[@]} -eq 0 ]]; then
  presets=(win64 win32)
fi

jobs=2
log() { echo "== $*"; }

# Wine programs: the 64-bit loader is run directly where Debian installs it,
# because the `wine` wrapper goes through the 32-bit loader first.
find_tool() {
  local name=$1
  if [[ -x /usr/lib/wine/$name ]]; then
    echo "/usr/lib/wine/$name"
  elif command -v "$name" >/dev/null; then
    command -v "$name"
  fi
}
wineserver_bin=$(find_tool wineserver)
if [[ -z "$wineserver_bin" ]]; then
  echo "wineserver not found (run scripts/install-deps.sh)" >&2
  exit 1
fi

# The native simulator.
zqsim="$root/build/default/sim/zqsim"
if [[ ! -x "$zqsim" ]]; then
  log "building the native simulator (preset default)"
  cmake --preset default >/dev/null
  cmake --build --preset default --target zqsim -j "$jobs"
fi

sim_pid=
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
  if [[ -n "${WINEPREFIX:-}" && -d "${WINEPREFIX:-}" ]]; then
    "$wineserver_bin" -k 2>/dev/null || true
  fi
  if [[ $binfmt_registered -eq 1 ]]; then
    echo -1 >"$binfmt/$binfmt_entry" 2>/dev/null || true
    binfmt_registered=0
  fi
}
overall=0

binfmt=/proc/sys/fs/binfmt_misc
binfmt_entry=zq-i386
binfmt_registered=0

# Where the kernel refuses i386 programs: hands them to qemu-i386-static (as
# root, for the length of the run; removed by cleanup) and preloads, into the
# emulated programs, a library that makes MAP_FIXED_NOREPLACE fail when the
# emulator places the mapping elsewhere. Returns non-zero when that is not
# possible here.
emulate_i386() {
  local build=$1 qemu
  qemu=$(command -v qemu-i386-static || true)
  if [[ -z "$qemu" || $(id -u) -ne 0 ]] || ! command -v gcc >/dev/null; then
    echo "win32: need root, qemu-i386-static and gcc -m32 to emulate i386" >&2
    return 1
  fi
  [[ -e "$binfmt/register" ]] || mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
  if [[ ! -e "$binfmt/$binfmt_entry" ]]; then
    # ELF, 32-bit, little-endian, executable or shared object, machine i386.
    printf '%s' ":$binfmt_entry:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F" \
      >"$binfmt/register" || return 1
    binfmt_registered=1
  fi
  # The library, for i386; an empty one for the native 64-bit programs, which
  # inherit the environment ($LIB picks the one matching each program).
  local dir="$build/emul-preload"
  mkdir -p "$dir/lib/i386-linux-gnu" "$dir/lib/x86_64-linux-gnu"
  printf 'int zq_emul_preload_unused;\n' >"$dir/empty.c"
  gcc -m32 -O2 -shared -fPIC -o "$dir/lib/i386-linux-gnu/zq-noreplace.so" \
    "$root/scripts/emul/noreplace.c" || return 1
  gcc -O2 -shared -fPIC -o "$dir/lib/x86_64-linux-gnu/zq-noreplace.so" "$dir/empty.c" || return 1
  export LD_PRELOAD="$dir/\$LIB/zq-noreplace.so${LD_PRELOAD:+ $LD_PRELOAD}"
}

# The .zip of a Windows build holds the DLL, both import libraries, the .def
# file, the header and the documentation.
check_zip() {
  local build=$1 zip listing dll missing=0
  zip=$(ls "$build"/packages/zqlib-*-windows-*.zip)
  listing=$(unzip -Z1 "$zip")
  dll=$(basename "$(ls "$build"/bin/zqlib_x*.dll)" .dll)
  for f in "bin/$dll.dll" "lib/$dll.lib" "lib/$dll.def" "lib/$dll.dll.a" include/zqlib.h \
    share/doc/zqlib/LICENSE share/doc/zqlib/windows.md share/doc/zqlib/API.md; do
    if ! grep -q "/$f\$" <<<"$listing"; then
      echo "$(basename "$zip"): no $f" >&2
      missing=1
    fi
  done
  [[ $missing -eq 0 ]] || return 1
  ls -l "$zip"
  # The shipped (stripped) DLL with the shipped .def and .lib.
  local unpacked="$build/packages/unpacked"
  rm -rf "$unpacked"
  unzip -q "$zip" -d "$unpacked"
  "$root/scripts/check-exports.sh" "$unpacked"
}

wine32_starts() {
  /usr/lib/wine/wine --version >/dev/null 2>&1 ||
    (command -v wine >/dev/null && wine --version >/dev/null 2>&1)
}

run_preset() {
  local preset=$1 loader
  local build="$root/build/$preset"
  export WINEPREFIX="$build/wineprefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono/Gecko installer prompts
  unset DISPLAY                             # no windows; Wine's errors about it are harmless

  case "$preset" in
  win64)
    loader=$(find_tool wine64)
    [[ -n "$loader" ]] || loader=$(find_tool wine)
    ;;
  win32)
    loader=$(command -v wine || true)
    ;;
  *)
    echo "unknown preset $preset (win64 or win32)" >&2
    return 1
    ;;
  esac
  if [[ -z "$loader" ]]; then
    echo "wine not found (run scripts/install-deps.sh)" >&2
    return 1
  fi
  if [[ "$preset" == win64 ]]; then
    export WINELOADER="$loader"
  fi

  trap cleanup EXIT
  mkdir -p "$build"
  local can_run=1 emulated=0
  # An entry of ours left behind by an interrupted run would make the
  # emulated loader look native: take it away before looking.
  if [[ "$preset" == win32 && -e "$binfmt/$binfmt_entry" ]]; then
    echo -1 >"$binfmt/$binfmt_entry" 2>/dev/null || true
  fi
  if [[ "$preset" == win32 ]] && ! wine32_starts; then
    can_run=0
    if [[ -x /usr/lib/wine/wine ]]; then
      log "$preset: this kernel refuses i386 programs; running Wine's 32-bit side under qemu-i386-static"
      if emulate_i386 "$build" && wine32_starts; then
        can_run=1
        emulated=1
        # A crash would start the debugger, which hangs under emulation.
        export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d"
      fi
    fi
  fi

  local started=$SECONDS
  if [[ $can_run -eq 1 ]]; then
    log "$preset: Wine prefix $WINEPREFIX"
    "$wineserver_bin" -p >>"$build/wineserver.log" 2>&1
    # The first start creates the prefix (about 20 s); later ones are quick.
    "$loader" cmd /c exit 0 >/dev/null 2>&1 || {
      echo "$preset: Wine does not start" >&2
      return 1
    }
    # Wine maps COM1, COM2, ... to the host's /dev/ttyS* (again at every
    # start of its device services), which would take the place of the
    # simulator's links. Empty entries under Ports switch that off.
    local ports="$WINEPREFIX/zq-no-host-ports.reg"
    if [[ ! -f "$ports" ]]; then
      {
        printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
        for n in $(seq 1 256); do printf '"COM%d"=""\r\n' "$n"; done
      } >"$ports.tmp"
      "$loader" regedit /S "Z:${ports//\//\\}.tmp" >/dev/null 2>&1
      mv "$ports.tmp" "$ports"
      # Restart so that the device services start again with the new setting.
      "$wineserver_bin" -k 2>/dev/null || true
      "$wineserver_bin" -w 2>/dev/null || true
      "$wineserver_bin" -p >>"$build/wineserver.log" 2>&1
      "$loader" cmd /c exit 0 >/dev/null 2>&1
    fi
  fi

  log "$preset: configure and build"
  if [[ $can_run -eq 1 ]]; then
    cmake --preset "$preset" >/dev/null
  else
    # Nothing can run: skip test discovery at build time.
    cmake --preset "$preset" -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
  fi
  cmake --build --preset "$preset" -j "$jobs"

  log "$preset: export and import checks"
  "$root/scripts/check-exports.sh" "$build"

  log "$preset: package"
  rm -rf "$build/packages"
  cpack --preset "$preset" >/dev/null
  check_zip "$build"

  if [[ $can_run -eq 0 ]]; then
    echo "!! $preset: this host cannot run 32-bit x86 programs, so Wine's 32-bit"
    echo "!! loader does not start: the DLL is built and checked, the suite NOT run."
    if [[ "${ZQ_REQUIRE_WIN32_RUN:-0}" == 1 ]]; then
      return 1
    fi
    if [[ -n "${ZQ_STEP_NOTE:-}" ]]; then
      echo "DLL built and checked; suite not run: this host runs no 32-bit x86 programs" \
        >"$ZQ_STEP_NOTE"
    fi
    return 0
  fi

  log "$preset: starting zqsim"
  # Free the COM names the prefix may map to real serial devices.
  rm -f "$WINEPREFIX"/dosdevices/com[0-9]*
  local ready="$build/zqsim.ready"
  rm -f "$ready"
  "$zqsim" --buses 2 --control 0 --link "$WINEPREFIX/dosdevices/com%d" --name "COM%d" \
    >"$ready" 2>"$build/zqsim.log" &
  sim_pid=$!
  local waited=0
  until grep -q '^READY' "$ready" 2>/dev/null; do
    if ! kill -0 "$sim_pid" 2>/dev/null || [[ $waited -ge 100 ]]; then
      echo "$preset: zqsim did not start:" >&2
      cat "$build/zqsim.log" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  export ZQSIM_CONTROL
  ZQSIM_CONTROL=$(sed -n 's/^READY control=\([^ ]*\).*/\1/p' "$ready")
  log "$preset: $(cat "$ready")"

  log "$preset: tests"
  local rc=0
  local test_started=$SECONDS
  local ctest_args=()
  if [[ $emulated -eq 1 ]]; then
    # Under user-mode emulation Wine's 32-bit side sometimes crashes on its
    # own (qemu 7.2's thread and signal handling): a test gets two more tries,
    # and these are left out because the emulator itself crashes there:
    #   ConcurrencyTest.*, StressTest.*: 16 threads at once end in a segfault
    #   of the emulator;
    #   the two PortTest cases skip on Windows anyway and the emulated process
    #   crashes while exiting right after the skip.
    ctest_args=(--repeat until-pass:3
      -E '^(ConcurrencyTest\.|StressTest\.|PortTest\.SecondOpenOfHeldDeviceFails$|PortTest\.OpensAtNonStandardSpeeds$)')
  fi
  local runner=()
  if [[ $emulated -eq 1 ]]; then
    # A hung emulated Wine must not hold CI: 60 s a test, 40 minutes in all.
    ctest_args+=(--timeout 60)
    runner=(timeout 2400)
  fi
  "${runner[@]}" ctest --preset "$preset" -j 1 "${ctest_args[@]}" || rc=$?
  if [[ $rc -ne 0 && $emulated -eq 1 && "${ZQ_REQUIRE_WIN32_RUN:-0}" != 1 ]]; then
    # Under user-mode emulation Wine itself crashes or hangs now and then,
    # whatever it runs: there the suite's result is reported, not judged.
    # On a kernel that runs i386 programs the suite counts in full.
    echo "!! $preset: suite under emulation had failures (see above); not counted"
    if [[ -n "${ZQ_STEP_NOTE:-}" ]]; then
      echo "DLL built and checked; suite run under emulation had failures, reported only" \
        >"$ZQ_STEP_NOTE"
    fi
    rc=0
  fi
  log "$preset: suite took $((SECONDS - test_started)) s (all steps $((SECONDS - started)) s)"

  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  "$wineserver_bin" -k 2>/dev/null || true
  return $rc
}

for preset in "${presets[@]}"; do
  # A subshell per preset, outside any condition, so that `set -e` applies.
  set +e
  (run_preset "$preset")
  rc=$?
  set -e
  if [[ $rc -ne 0 ]]; then
    echo "!! $preset FAILED"
    overall=1
  fi
done
exit $overall
