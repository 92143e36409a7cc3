#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a new user does, checked end to end on the native build:
#   - cmake --install into a temporary prefix; two outside programs build and
#     run against it, one through find_package(zqlib), one through pkg-config;
#     a third has zqlib's sources inside it (add_subdirectory);
#   - CPack packages (.deb and .tar.gz; also for i386 when gcc -m32 works);
#     the .deb packages (python3-zqlib too) are installed with dpkg, a
#     consumer is built against them, man zqtool works, the Python tests run
#     against the system's package, then they are purged and nothing of them
#     is left behind;
#   - the Python package the three ways the README gives: the wheel (built
#     offline with Debian's setuptools and wheel) into a plain venv with no
#     index, and its tests; the source tree into a venv; the .deb (above);
#   - the C# example compiled with mcs and run under Mono against the .so,
#     through the Example.exe.config shipped beside it;
#   - the C, C++, Python and C# examples run against the simulator: without
#     --move they write nothing, with it they set a goal.
# Usage: scripts/test-adopt.sh   (needs root for dpkg -i; scripts/install-deps.sh)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/lib/phases.sh
jobs=${ZQ_JOBS:-2}
python=/usr/bin/python3 # Debian's, with python3-pytest and python3-setuptools
log() { echo "== adopt: $*"; }

work=$(mktemp -d)
sim_pid=
installed_debs=()
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [[ ${#installed_debs[@]} -gt 0 ]]; then
    dpkg --purge "${installed_debs[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

version=$(sed -n 's/^#define ZQLIB_VERSION "\(.*\)"$/\1/p' include/zqlib.h)
log "version $version"

log "build (preset default)"
zq_phase configure cmake --preset default >/dev/null
zq_phase build cmake --build --preset default -j "$jobs" --target zqlib zqsim zqtool zqexample_c zqexample_cpp \
  zqsim_manpage zqtool_manpage zqlib_wheel
build="$root/build/default"

# A simulated bus with devices 1, 2 and 3 for everything that talks to one.
"$build/sim/zqsim" --devices 1,2,3 --link "$work/ttyZQ%d" >"$work/zqsim.out" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^READY' "$work/zqsim.out" && break
  sleep 0.05
done
grep -q '^READY' "$work/zqsim.out" || { echo "zqsim did not start" >&2; exit 1; }
bus="$work/ttyZQ1"
log "simulator: $(cat "$work/zqsim.out")"

# ---- install into a prefix; two outside consumers --------------------------
prefix="$work/prefix"
log "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in include/zqlib.h include/zqlib.hpp include/zqlib_buses.hpp lib/libzqlib.so lib/libzqlib.so.0 "lib/libzqlib.so.$version" \
  include/zqgroup.h lib/libzqgroup.so lib/libzqgroup.so.0 "lib/libzqgroup.so.$version" \
  lib/cmake/zqlib/zqlibConfig.cmake lib/cmake/zqlib/zqlibConfigVersion.cmake \
  lib/pkgconfig/zqlib.pc bin/zqsim share/doc/zqlib/LICENSE include/zqlib_registers.hpp \
  share/zqlib/registers.json share/zqlib/models/zq-2.json bin/zqtool share/man/man1/zqtool.1 share/man/man1/zqsim.1 \
  share/doc/zqlib/zqtool.md share/doc/zqlib/PROTOCOL.md share/doc/zqlib/REGISTERS.md \
  share/doc/zqlib/examples/csharp/Example.exe.config \
  lib/python3/dist-packages/zqlib/__init__.py lib/python3/dist-packages/zqlib/registers.json \
  lib/python3/dist-packages/zqlib/models/zq-2.json; do
  [[ -e "$prefix/$f" ]] || { echo "not installed: $f" >&2; exit 1; }
done

consume_cmake() { # BUILD_DIR [cmake args...]
  local out=$1
  shift
  cmake -S tests/consumers/cmake -B "$out" -G Ninja "$@" >/dev/null # a later -S wins
  cmake --build "$out" >/dev/null
  "$out/consumer" "$bus"
}
consume_pkgconfig() { # BUILD_DIR
  mkdir -p "$1"
  make -s -C tests/consumers/pkgconfig OUT="$1" >/dev/null
  "$1/consumer" "$bus"
}

log "consumer through find_package(zqlib), prefix $prefix"
consume_cmake "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix"
log "consumer through pkg-config, prefix $prefix"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" consume_pkgconfig "$work/consumer-pc"
[[ $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion zqlib) == "$version" ]]
log "consumer with zqlib's sources inside (add_subdirectory: the library only)"
consume_cmake "$work/consumer-subdir" -S tests/consumers/subdirectory -DZQLIB_SOURCE_DIR="$root"

# ---- packages ---------------------------------------------------------------
# A release build for /usr, the way a distribution package is built (with
# the programs, without the tests). Warnings are gated by the preset builds
# (-O2); at -O3 GCC 12 reports false -Wrestrict overlaps inside std::string
# in code that is fine, so here they do not stop the build.
package_build() { # BUILD_DIR [cmake args...]
  local out=$1
  shift
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DZQ_WERROR=OFF -DZQ_BUILD_TESTS=OFF "$@" >/dev/null
  zq_phase build cmake --build "$out" -j "$jobs" >/dev/null
  rm -rf "$out/packages"
  (cd "$out" && zq_phase package cpack -G "TGZ;DEB" >/dev/null)
  bash scripts/check-exports.sh "$out" >/dev/null
}
log "packages (x86-64)"
package_build build/package-x86_64
pkgdir=build/package-x86_64/packages
ls -l "$pkgdir"
for deb in "$pkgdir"/*.deb; do
  echo "-- $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Depends | sed 's/^/   /'
  dpkg-deb -c "$deb" | awk '{ print "     " $6 }' | grep -v '/$'
done
for p in libzqlib0 libzqlib-dev zqlib-tools; do
  ls "$pkgdir/${p}_${version}-1_amd64.deb" >/dev/null
done
pydeb="$pkgdir/python3-zqlib_${version}-1_all.deb"
dpkg-deb -f "$pydeb" Depends | grep 'libzqlib0' >/dev/null
dpkg-deb -c "$pydeb" | grep 'usr/lib/python3/dist-packages/zqlib/registers.json' >/dev/null
dpkg-deb -c "$pydeb" | grep 'usr/lib/python3/dist-packages/zqlib/models/zq-2.json' >/dev/null
dpkg-deb -c "$pkgdir/zqlib-tools_${version}-1_amd64.deb" | grep 'usr/share/man/man1/zqtool.1' >/dev/null
# The --help footer and the manual page point at the installed documents.
"build/package-x86_64/tools/zqtool/zqtool" --help | grep '/usr/share/doc/zqlib/zqtool.md' >/dev/null
dpkg-deb -c "$pkgdir/zqlib-tools_${version}-1_amd64.deb" | grep 'usr/share/doc/zqlib/zqtool.md' >/dev/null
dpkg-deb -c "$pkgdir/libzqlib0_${version}-1_amd64.deb" | grep "libzqlib.so.$version" >/dev/null
dpkg-deb -c "$pkgdir/libzqlib0_${version}-1_amd64.deb" | grep "libzqgroup.so.$version" >/dev/null
dpkg-deb -f "$pkgdir/libzqlib0_${version}-1_amd64.deb" Depends | grep 'libstdc++6' >/dev/null
dpkg-deb -c "$pkgdir/libzqlib-dev_${version}-1_amd64.deb" | grep 'zqlib.h' >/dev/null
dpkg-deb -c "$pkgdir/libzqlib-dev_${version}-1_amd64.deb" | grep 'zqgroup.h' >/dev/null
tar -tzf "$pkgdir/zqlib-$version-linux-x86_64.tar.gz" | grep 'include/zqlib.h' >/dev/null
# The libraries as shipped (stripped) keep their interfaces (zqlib needing
# only libc, zqgroup exporting only its ZQG_ functions).
dpkg-deb -x "$pkgdir/libzqlib0_${version}-1_amd64.deb" "$work/deb-root"
bash scripts/check-exports.sh "$work/deb-root"

if echo 'int main(void){return 0;}' | gcc -m32 -x c -o "$work/m32probe" - 2>/dev/null; then
  log "packages (i386)"
  # Debian's multiarch folder (GNUInstallDirs picks it only for native builds).
  package_build build/package-i386 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/linux-i386.cmake" \
    -DCMAKE_INSTALL_LIBDIR=lib/i386-linux-gnu
  ls -l build/package-i386/packages
  [[ $(dpkg-deb -f "build/package-i386/packages/libzqlib0_${version}-1_i386.deb" Architecture) == i386 ]]
  dpkg-deb -c "build/package-i386/packages/libzqlib0_${version}-1_i386.deb" |
    grep "usr/lib/i386-linux-gnu/libzqlib.so.$version" >/dev/null
  dpkg-deb -c "build/package-i386/packages/libzqlib0_${version}-1_i386.deb" |
    grep "usr/lib/i386-linux-gnu/libzqgroup.so.$version" >/dev/null
else
  log "packages (i386): no gcc -m32 here, skipped"
fi

log "dpkg -i the packages, then consumers against /usr"
# Left over from an interrupted run (nothing else makes these packages).
for p in python3-zqlib zqlib-tools libzqlib-dev libzqlib0; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "purging $p left from an earlier run"
    dpkg --purge "$p" >/dev/null
  fi
done
installed_debs=(python3-zqlib zqlib-tools libzqlib-dev libzqlib0)
# What the packages put on the system, and what was there before them.
for deb in "$pkgdir"/*.deb; do dpkg-deb -c "$deb"; done | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' |
  sort -u >"$work/deb-paths"
while read -r path; do [[ -e "$path" ]] && echo "$path"; done <"$work/deb-paths" >"$work/deb-paths-before" || true
dpkg -i "$pkgdir"/libzqlib0_*.deb "$pkgdir"/libzqlib-dev_*.deb "$pkgdir"/zqlib-tools_*.deb "$pydeb" >/dev/null
consume_cmake "$work/consumer-deb-cmake"
consume_pkgconfig "$work/consumer-deb-pc"
# The plain compiler line of the README, nothing else.
gcc tests/consumers/consumer.c -lzqlib -o "$work/consumer-gcc"
"$work/consumer-gcc" "$bus"
log "man zqtool, man zqsim"
MANPAGER=cat man zqtool 2>/dev/null | grep 'zqtool read' >/dev/null
MANPAGER=cat man zqsim 2>/dev/null | grep 'PROTOCOL.md' >/dev/null
log "python3-zqlib: the system's Python imports it and finds the packaged library"
found=$(cd "$work" && env -u ZQLIB_PATH "$python" -c 'import zqlib; print(zqlib.__file__, zqlib.library_path())')
echo "   $found"
[[ "$found" == "/usr/lib/python3/dist-packages/zqlib/__init__.py /usr/lib/x86_64-linux-gnu/libzqlib.so."* ]]
# The group reads' library, from the folder zqlib was loaded from.
group=$(cd "$work" && env -u ZQLIB_PATH "$python" -c 'import zqlib; print(zqlib._library.load_group_library()._name)')
echo "   $group"
[[ "$group" == /usr/lib/x86_64-linux-gnu/libzqgroup.so.0 ]]
log "Python tests against the system's package (and zqsim from zqlib-tools)"
# An empty ZQLIB_PATH: the library by the system's own search.
(cd "$work" && ZQLIB_PATH= ZQSIM=/usr/bin/zqsim zq_phase test "$python" -m pytest -q -p no:cacheprovider \
  "$root/bindings/python/tests")
dpkg --purge "${installed_debs[@]}" >/dev/null
installed_debs=()
log "dpkg --purge left nothing behind"
while read -r path; do [[ -e "$path" ]] && echo "$path"; done <"$work/deb-paths" >"$work/deb-paths-after" || true
if ! diff "$work/deb-paths-before" "$work/deb-paths-after"; then
  echo "left behind by the packages (> lines)" >&2
  exit 1
fi
for left in /usr/lib/python3/dist-packages/zqlib /usr/share/zqlib /usr/share/doc/zqlib; do
  [[ ! -e "$left" ]] || { echo "left behind: $left" >&2; exit 1; }
done

# ---- Python ------------------------------------------------------------------
wheel="$build/python/zqlib-$version-py3-none-any.whl"
log "the wheel into a plain venv (no system packages, no index) and its tests"
"$python" -m venv "$work/venv-wheel"
"$work/venv-wheel/bin/pip" install --quiet --no-index "$wheel"
# Debian's pytest for the tests, after the venv's own packages in sys.path.
site=$("$work/venv-wheel/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo /usr/lib/python3/dist-packages >"$site/zz-debian-pytest.pth"
(cd "$work" && ZQLIB_PATH="$build/src" ZQSIM="$build/sim/zqsim" \
  zq_phase test "$work/venv-wheel/bin/python" -m pytest -q -p no:cacheprovider "$root/bindings/python/tests")
[[ $(cd "$work" && "$work/venv-wheel/bin/python" -c 'import zqlib; print(zqlib.__file__)') == "$site/zqlib/__init__.py" ]]

log "the source tree into a venv (pip install --no-build-isolation)"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index ./bindings/python
rm -rf bindings/python/build bindings/python/*.egg-info # setuptools' leftovers in the tree
# The installed copy, not the source tree, with the register map inside.
[[ $(cd "$work" && "$work/venv/bin/python" -c 'import zqlib; print(zqlib.__file__)') == "$work/venv/"*/site-packages/zqlib/__init__.py ]]
[[ $(cd "$work" && "$work/venv/bin/python" -c 'import zqlib; print(zqlib.__version__)') == "$version" ]]
(cd "$work" && "$work/venv/bin/python" -c 'import zqlib; assert zqlib.builtin_map()["goal_position"].address == 0x1E')
(cd "$work" && "$work/venv/bin/python" -c 'import zqlib; assert zqlib.model_map(0x0B20).model == "ZQ-2 sensor"')

# ---- examples ------------------------------------------------------------------
# Replies get 200 ms beyond their wire time (20 by default): the simulator is
# a process on a shared machine, and a busy one can be slower than 20 ms.
# The goal position of the first device found (1), read with zqtool.
goal() { "$build/tools/zqtool/zqtool" --port "$bus" --offset 200 --quiet --json read 1 goal_position |
  "$python" -c 'import json, sys; print(json.load(sys.stdin)["registers"][0]["value"])'; }
log "C# example compiled with mcs, run under Mono with its shipped Example.exe.config"
mcs -warnaserror -out:"$work/Example.exe" examples/csharp/Example.cs examples/csharp/ZqLib.cs
cp examples/csharp/Example.exe.config "$work/"
csharp() { LD_LIBRARY_PATH="$build/src" mono "$work/Example.exe" "$@"; }

log "examples against the simulator: without --move nothing is written"
before=$(goal)
"$build/examples/zqexample_c" "$bus" 1000000 200
"$build/examples/zqexample_cpp" "$bus" 1000000 200
ZQLIB_PATH="$build/src" "$work/venv/bin/python" examples/python/example.py "$bus" 1000000 200
csharp "$bus" 1000000 200
[[ $(goal) == "$before" ]] || { echo "an example wrote without --move" >&2; exit 1; }
log "examples with --move set the goal"
for example in "$build/examples/zqexample_c" "$build/examples/zqexample_cpp"; do
  "$example" "$bus" 1000000 200 --move
done
ZQLIB_PATH="$build/src" "$work/venv/bin/python" examples/python/example.py "$bus" 1000000 200 --move
[[ $(goal) == $((0x0250)) ]]
csharp "$bus" 1000000 200 --move
[[ $(goal) == $((0x0123)) ]]

log "all checks passed"
