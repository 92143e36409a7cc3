#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows DLLs: builds each, runs its export check and the suite under
# Wine against the native simulator (the network line tests through a
# native ser2net on loopback), and packages it (cmake --workflow --preset
# win64|win32; the Wine prefix, the simulator and ser2net are CTest
# fixtures, see tests/wine/); then checks the zip. What stays here is the
# host's part.
#
# Usage: scripts/test-windows.sh [win64|win32]...   (default: win64 win32)
#
# Wine's 32-bit side needs a host that runs i386 programs. Where the kernel
# refuses them, it runs under user-mode emulation (root: see
# scripts/lib/i386.sh) with the workflow win32-emulated. Where neither is
# possible, win32 is built, export-checked and packaged but its suite not
# run: that is reported (in ZQ_STEP_NOTE for scripts/test-all.sh), and is a
# failure only with ZQ_REQUIRE_WIN32_RUN=1.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/lib/i386.sh
. scripts/lib/phases.sh

# The .zip of a Windows build holds the DLL, both import libraries, the .def
# file, the header and the documentation; and the group-read DLL beside it
# with its header and mingw import library.
check_zip() {
  local build=$1 zip listing dll missing=0
  zip=$(ls "$build"/packages/zqlib-*-windows-*.zip)
  listing=$(unzip -Z1 "$zip")
  dll=$(basename "$(ls "$build"/bin/zqlib_x*.dll)" .dll)
  group=${dll/zqlib/zqgroup}
  for f in "bin/$dll.dll" bin/zqtool.exe "lib/$dll.lib" "lib/$dll.def" "lib/$dll.dll.a" include/zqlib.h \
    "bin/$group.dll" "lib/$group.dll.a" "lib/$group.lib" "lib/$group.def" include/zqgroup.h \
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
  scripts/check-exports.sh "$unpacked"
  # The Python wheel, where the zip has one, carries both DLLs.
  # (The listing is read whole first: grep -q quits at its match, and
  # unzip, cut off mid-listing, would fail the pipe under pipefail.)
  local wheel wheel_listing
  for wheel in "$unpacked"/*/python/*.whl; do
    [[ -f "$wheel" ]] || continue
    wheel_listing=$(unzip -Z1 "$wheel")
    for f in "$dll.dll" "$group.dll"; do
      if ! grep -qx "zqlib/$f" <<<"$wheel_listing"; then
        echo "$(basename "$wheel"): no zqlib/$f" >&2
        return 1
      fi
    done
  done
}

# zqtool.exe as the zip carries it, beside the DLL it carries, scans and
# reads the simulated bus under Wine (the suite's zqtool test with that
# program instead of the build's).
zqtool_from_zip() {
  local preset=$1 exe
  exe=$(ls "build/$preset"/packages/unpacked/*/bin/zqtool.exe)
  [[ "$preset" != win64 ]] || wine_up win64
  ZQTOOL_FROM_ZIP="$PWD/$exe" zq_phase test ctest --preset "$preset" -R zqtool_wine
}

wine32_starts() {
  /usr/lib/wine/wine --version >/dev/null 2>&1 ||
    (command -v wine >/dev/null && wine --version >/dev/null 2>&1)
}

# Says why the win32 suite did not count (read by scripts/test-all.sh), or
# fails where it must count (ZQ_REQUIRE_WIN32_RUN=1).
win32_not_counted() {
  echo "!! win32: $1"
  [[ "${ZQ_REQUIRE_WIN32_RUN:-0}" != 1 ]] || return 1
  if [[ -n "${ZQ_STEP_NOTE:-}" ]]; then
    echo "DLL built and checked; $1" >"$ZQ_STEP_NOTE"
  fi
}

# The DLL without its suite: built, export-checked and packaged.
win32_build_only() {
  zq_phase configure cmake --preset win32 >/dev/null
  zq_phase build cmake --build --preset win32
  bash scripts/check-exports.sh build/win32/bin/zqlib_x32.dll
  zq_phase package cpack --preset win32 >/dev/null
}

win32() {
  if ! zq_i386_emulated_now && wine32_starts; then
    zq_workflow win32 win32 win32
    suite_ran=1
    return
  fi
  if [[ -x /usr/lib/wine/wine ]]; then
    echo "== win32: this kernel refuses i386 programs; running Wine's 32-bit side under qemu-i386-static"
    if zq_i386_emulate && zq_i386_preload build/win32/emul-preload && wine32_starts; then
      # Emulated Wine crashes or hangs now and then whatever it runs: there
      # the suite is bounded in time and its result reported, not judged.
      # A sound run takes about two minutes; a hang costs each of its tries
      # in full (a test is taken as hung after 30 s, the longest takes about
      # 15 s), and the suite stops after 5 minutes, what it has not reached
      # by then reported as not run.
      if zq_phase configure cmake --preset win32 -DZQ_TEST_TIMEOUT=30 &&
        zq_phase build cmake --build --preset win32 &&
        zq_phase test timeout 300 ctest --preset win32-emulated && zq_phase package cpack --preset win32; then
        return
      fi
      WINEPREFIX="$PWD/build/win32/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
      bash scripts/lib/zqsim.sh stop build/win32/zqsim 2>/dev/null || true
      win32_build_only
      win32_not_counted "suite run under emulation had failures (see above), reported only"
      return
    fi
  fi
  win32_build_only
  win32_not_counted "suite not run: this host runs no 32-bit x86 programs"
}

# Wine's prefix for a preset's suite made ready, its server and Wine's own
# services started, before CTest runs anything under Wine: CTest lists each
# test program's tests by running it, and a Wine program that starts the
# services hands them its output, which they keep open, so that the listing
# (or a test) never ends. Started here, they hold only files
# (tests/wine/prefix.cmake).
wine_up() {
  WINEPREFIX="$PWD/build/$1/wineprefix" cmake -DACTION=start -DLOADER=/usr/lib/wine/wine64 \
    -DSERVER=/usr/lib/wine/wineserver -P tests/wine/prefix.cmake </dev/null >/dev/null 2>&1
}

# The win64 suite. Now and then a test's Wine program starts Wine's own
# services (when those of the fixture are gone), which keep that test's
# output pipe open, and CTest waits on it forever. A sound run takes about
# 80 s: a run past 10 minutes is stopped, Wine and the simulator with it,
# and the suite runs once more; a test that fails fails the step as ever.
win64() {
  zq_phase configure cmake --preset win64 || return
  zq_phase build cmake --build --preset win64 || return
  wine_up win64
  local rc=0
  zq_phase test timeout 600 ctest --preset win64 || rc=$?
  if [[ $rc -eq 124 ]]; then
    echo "!! win64: the suite hung (a Wine service holding a test's output); stopping Wine and running it again"
    WINEPREFIX="$PWD/build/win64/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
    bash scripts/lib/zqsim.sh stop build/win64/zqsim 2>/dev/null || true
    wine_up win64
    rc=0
    zq_phase test timeout 600 ctest --preset win64 || rc=$?
  fi
  [[ $rc -eq 0 ]] || return $rc
  zq_phase package cpack --preset win64
}

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(win64 win32)
for preset in "${presets[@]}"; do
  rm -rf "build/$preset/packages"
  suite_ran=0
  case "$preset" in
  win64)
    win64
    suite_ran=1
    ;;
  win32) win32 ;;
  *)
    echo "unknown preset $preset (win64 or win32)" >&2
    exit 1
    ;;
  esac
  echo "== $preset: the zip"
  check_zip "build/$preset"
  if [[ $suite_ran -eq 1 ]]; then
    echo "== $preset: zqtool.exe from the zip"
    zqtool_from_zip "$preset"
  fi
done
