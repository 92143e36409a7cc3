#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the builds and test runs need on a fresh Debian 12 machine.
# Needs root only when something is missing. Safe to run again: installed
# packages are left as they are.
#
#   install-deps.sh          everything below (scripts/test-all.sh)
#   install-deps.sh --demo   only what scripts/demo.sh needs: the compiler,
#                            CMake, Ninja and the tool's libraries
#
#   library, zqsim, zqtool           cmake ninja-build g++ libcli11-dev
#   (the demo)                       libfmt-dev nlohmann-json3-dev
#                                    libcpp-httplib-dev libjs-dygraphs
#                                    pkg-config (zqtool serve)
#   the test run's compiler cache    ccache
#   tests, benchmarks                libgtest-dev
#                                    googletest libbenchmark-dev clang-format
#   linux-i386 preset                g++-multilib (GoogleTest is built from
#                                    the sources of the googletest package)
#   win64 / win32 presets            g++-mingw-w64-x86-64 g++-mingw-w64-i686
#                                    (POSIX thread model compilers included)
#   Windows suite under Wine         wine wine64 wine32:i386
#   zqtool tests                     python3-pytest
#   zqtool serve in a browser        chromium chromium-driver python3-selenium
#   export checks                    binutils (nm, readelf, objdump)
#   fuzzing (libFuzzer), memcheck    clang libclang-rt-14-dev valgrind
#   hosts whose kernel cannot run    qemu-user-static (the i386 suite runs
#   i386 programs                    under qemu-i386-static through binfmt_misc)
#   packages, install, consumers     pkg-config dpkg-dev zip unzip man-db
#                                    (man zqtool after installing)
#   MSVC import libraries (.lib)     llvm (llvm-dlltool), binutils-mingw-w64-*
#                                    (dlltool); clang lld for the MSVC-style
#                                    link check
#   Python package and its tests     python3-venv python3-setuptools
#                                    python3-wheel python3-pytest
#   C# example under Mono            mono-mcs mono-runtime
#   network line tests (rfc2217://,  ser2net
#   tcp:// in front of zqsim)
#   the capture dissector's test     tshark
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

demo_only=0
case "${1:-}" in
--demo) demo_only=1 ;;
"") ;;
*)
  echo "usage: $0 [--demo]" >&2
  exit 2
  ;;
esac

packages=(
  ca-certificates
  cmake
  ninja-build
  g++
  libcli11-dev
  libfmt-dev
  nlohmann-json3-dev
  libcpp-httplib-dev
  libjs-dygraphs
  pkg-config
)
[[ $demo_only -eq 1 ]] || packages+=(
  make
  ccache
  binutils
  libgtest-dev
  googletest
  libbenchmark-dev
  clang-format
  g++-multilib
  g++-mingw-w64-x86-64
  g++-mingw-w64-i686
  wine
  wine64
  wine32:i386
  qemu-user-static
  dpkg-dev
  man-db
  zip
  unzip
  llvm
  clang
  lld
  binutils-mingw-w64-x86-64
  binutils-mingw-w64-i686
  python3-venv
  python3-setuptools
  python3-wheel
  python3-pytest
  chromium
  chromium-driver
  python3-selenium
  mono-mcs
  mono-runtime
  libclang-rt-14-dev
  valgrind
  ser2net
  tshark
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages (run as root to install them): ${missing[*]}" >&2
    exit 1
  fi
  if [[ $demo_only -eq 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  # tshark asks whether users outside root may capture: no (the tests only
  # read files).
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ $demo_only -eq 1 ]]; then
  echo "demo dependencies installed"
  exit 0
fi

# mingw-w64: the build uses the POSIX thread model compilers by their own
# names (x86_64-w64-mingw32-g++-posix ...), so the alternatives need not be
# switched; check that they are there.
for compiler in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix \
  x86_64-w64-mingw32-gcc-posix i686-w64-mingw32-gcc-posix; do
  if ! command -v "$compiler" >/dev/null; then
    echo "missing $compiler after installation" >&2
    exit 1
  fi
done

echo "dependencies installed"
