#!/usr/bin/env bash
# Builds the Windows DLLs with mingw-w64 and runs the behaviour suite on them
# under Wine, against the native device simulator.
#
# Usage: scripts/test-windows.sh [win64|win32]...   (default: win64 win32)
#
# Per preset:
#   - a Wine prefix inside the build tree (build/<preset>/wineprefix), so
#     nothing is written to the home folder; a persistent wineserver, warmed
#     up before the build (test discovery runs the programs through Wine);
#   - configure, build, export/import checks of the DLL;
#   - the native zqsim (build/default/sim/zqsim, built here when missing)
#     with its buses linked as COM ports in the prefix, reached by the
#     Windows test programs through ZQSIM_CONTROL; CTest runs one test at a
#     time, as all programs share that one simulator.
# Exits non-zero when a build, a check or a test fails.
#
# The 32-bit build needs a host that can run i386 Linux programs (Wine's
# 32-bit loader is one). Where the kernel refuses them, win32 is built and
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
}
overall=0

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

  local can_run=1
  if [[ "$preset" == win32 ]] && ! /usr/lib/wine/wine --version >/dev/null 2>&1 &&
    ! (command -v wine >/dev/null && wine --version >/dev/null 2>&1); then
    can_run=0
  fi

  trap cleanup EXIT
  local started=$SECONDS
  mkdir -p "$build"
  if [[ $can_run -eq 1 ]]; then
    log "$preset: Wine prefix $WINEPREFIX"
    "$wineserver_bin" -p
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
      "$wineserver_bin" -p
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

  if [[ $can_run -eq 0 ]]; then
    echo "!! $preset: this host cannot run 32-bit x86 programs, so Wine's 32-bit"
    echo "!! loader does not start: the DLL is built and checked, the suite NOT run."
    if [[ "${ZQ_REQUIRE_WIN32_RUN:-0}" == 1 ]]; then
      return 1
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
  ctest --preset "$preset" -j 1 || rc=$?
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
