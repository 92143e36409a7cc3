#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the binary interface of the given libraries, or of every library
# found in the given build folders (a CTest test of each build checks its own):
#   Linux .so  - the dynamic symbol table defines exactly the API names (the
#                19 global names of src/zqlib.map),
#                NEEDED lists only libc (and the loader), and no symbol
#                version newer than GLIBC_2.17 is required;
#   x64 DLL    - the export table holds exactly those names;
#   x86 DLL    - the export table holds the 19 names plus their stdcall
#                decorated forms (name@bytes of arguments), 38 in all;
#   any DLL    - the import table names only KERNEL32.dll and msvcrt.dll;
#                the version resource carries the header's ZQLIB_VERSION;
#   .def/.lib  - beside a DLL (zqlib_x64.def, zqlib_x64.lib), or in lib/ next
#                to the DLL's bin/ (an installed tree, a zip): the .def lists
#                exactly the DLL's export names, the MSVC import library
#                provides exactly those names, and (with clang and lld-link)
#                a program referring to all 19 functions, compiled and linked
#                the way MSVC does it, imports only names the DLL exports;
#   Linux .so  - its soname is libzqlib.so.<ZQLIB_VERSION_MAJOR>.
# and of the group-read library beside it (bindings/group):
#   libzqgroup.so - defines exactly the ZQG_ functions declared in zqgroup.h,
#                soname libzqgroup.so.<major>, NEEDED only libzqlib, the C++
#                runtime and libc;
#   zqgroup DLL - exports exactly those names (x86: plus their stdcall
#                forms), imports only the zqlib DLL, KERNEL32.dll and
#                msvcrt.dll; its .def and MSVC .lib (beside it, or in lib/
#                next to bin/) list exactly its exports.
# Usage: scripts/check-exports.sh (BUILD_DIR | LIBRARY)...
# Exits non-zero when any check fails or a folder holds no library.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 (BUILD_DIR | LIBRARY)..." >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The API: the global names of the version script.
MAP=$root/src/zqlib.map
map_names() {
  sed -n '/global:/,/local:/p' "$MAP" | tr ' ;' '\n\n' | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' |
    grep -vx -e global -e local | LC_ALL=C sort
}

# Argument bytes on 32-bit x86 (pointers and 32-bit integers take 4, smaller
# integers are widened to 4), written out here as an independent check of
# the stdcall decorations; the names must be those of the map.
STDCALL_BYTES=(
  ZQ_OpenPort:8 ZQ_ClosePort:4 ZQ_Active:4 ZQ_SetBaudrate:8 ZQ_SetTimeOutOffset:8
  GetQueryPerformanceCounter:0 ZQ_TxPacket:24 ZQ_RxPacket:24
  ZQ_ReadBlockData:24 ZQ_ReadWordData:20 ZQ_ReadByteData:20
  ZQ_WriteBlockData:24 ZQ_WriteWordData:20 ZQ_WriteByteData:20
  ZQ_Ping:12 ZQ_Reset:12 ZQ_WriteSyncData:16 ZQ_ReadSyncData:20 ZQ_Ping2:16
)
GLIBC_MAX=2.17
VERSION=$(sed -n 's/^#define ZQLIB_VERSION "\(.*\)"$/\1/p' "$root/include/zqlib.h")
VERSION_MAJOR=${VERSION%%.*}

failures=0
fail() {
  echo "  FAIL: $*"
  failures=$((failures + 1))
}

plain_names() {
  map_names
}
decorated_names() {
  local e
  for e in "${STDCALL_BYTES[@]}"; do
    echo "${e%%:*}"
    echo "${e%%:*}@${e##*:}"
  done | LC_ALL=C sort
}

# Compares a sorted list on stdin with the expected sorted list in $1.
compare_names() {
  local what=$1 expected=$2 actual
  actual=$(cat)
  local count
  count=$(grep -c . <<<"$actual" || true)
  if [[ "$actual" == "$expected" ]]; then
    echo "  ok: $what: $count names, as expected"
  else
    fail "$what: $count names, expected $(grep -c . <<<"$expected")"
    diff <(echo "$expected") <(echo "$actual") | sed -n 's/^[<>]/    &/p' || true
  fi
}

check_elf() {
  local so=$1
  echo "$so"
  nm -D --defined-only "$so" | awk 'NF >= 3 { print $3 }' | LC_ALL=C sort |
    compare_names "dynamic symbols" "$(plain_names)"

  local soname
  soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [[ "$soname" == "libzqlib.so.$VERSION_MAJOR" ]]; then
    echo "  ok: soname $soname"
  else
    fail "soname '$soname', expected libzqlib.so.$VERSION_MAJOR (version $VERSION)"
  fi

  local needed bad
  needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  bad=$(grep -vE '^(libc\.so\.6|ld-linux(-x86-64)?\.so\.[0-9]+)$' <<<"$needed" | grep . || true)
  if [[ -n "$bad" ]]; then
    fail "NEEDED beyond libc: $(echo $bad)"
  else
    echo "  ok: NEEDED: $(echo $needed)"
  fi

  local versions newest
  versions=$(objdump -T "$so" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV)
  newest=$(tail -n1 <<<"$versions")
  if [[ -n "$newest" ]] &&
    [[ "$(printf '%s\n%s\n' "$newest" "$GLIBC_MAX" | sort -V | tail -n1)" != "$GLIBC_MAX" ]]; then
    fail "requires GLIBC_$newest (newer than GLIBC_$GLIBC_MAX): $(objdump -T "$so" |
      grep -E "GLIBC_$newest" | awk '{ print $NF }' | tr '\n' ' ')"
  else
    echo "  ok: newest glibc version GLIBC_${newest:-none} (limit GLIBC_$GLIBC_MAX)"
  fi
}

check_dll() {
  local dll=$1 format
  echo "$dll"
  format=$(objdump -f "$dll" | sed -n 's/.*file format \(.*\)/\1/p')
  local dump
  dump=$(objdump -p "$dll")
  local exports
  exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | LC_ALL=C sort)
  case "$format" in
  pei-x86-64)
    compare_names "x64 exports" "$(plain_names)" <<<"$exports"
    ;;
  pei-i386)
    compare_names "x86 exports (plain + stdcall)" "$(decorated_names)" <<<"$exports"
    ;;
  *)
    fail "unknown format '$format'"
    ;;
  esac

  local imports bad
  imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | LC_ALL=C sort -u)
  bad=$(grep -viE '^(KERNEL32\.dll|msvcrt\.dll)$' <<<"$imports" | grep . || true)
  if [[ -n "$bad" ]]; then
    fail "imports beyond KERNEL32/msvcrt: $(echo $bad)"
  else
    echo "  ok: imports: $(echo $imports)"
  fi

  # Version resource (UTF-16 strings): product name, version and licence.
  local strings16
  strings16=$(strings -el "$dll")
  if grep -qx "$VERSION" <<<"$strings16" && grep -qx zqlib <<<"$strings16" &&
    grep -q "MIT License" <<<"$strings16"; then
    echo "  ok: version resource: zqlib $VERSION, MIT License"
  else
    fail "version resource without product name, version $VERSION or licence"
  fi

  check_def_and_lib "$dll" "$format" "$exports"
}

# The module-definition file and the MSVC import library beside a DLL.
check_def_and_lib() {
  local dll=$1 format=$2 exports=$3 base=${1%.dll}
  # Beside the DLL in a build folder; in lib/ next to bin/ in an installed
  # tree or an unpacked zip.
  if [[ ! -f "$base.def" && ! -f "$base.lib" ]]; then
    base="$(dirname "$dll")/../lib/$(basename "$dll" .dll)"
  fi
  if [[ ! -f "$base.def" && ! -f "$base.lib" ]]; then
    return 0
  fi
  if [[ ! -f "$base.def" || ! -f "$base.lib" ]]; then
    fail "$(basename "$base"): only one of .def and .lib"
    return 0
  fi
  sed '1,/^EXPORTS/d' "$base.def" | awk 'NF { print $1 }' | LC_ALL=C sort |
    compare_names ".def names = DLL exports" "$exports"
  # __imp_NAME on x64; on x86 C names carry a leading underscore.
  local prefix=__imp_
  [[ "$format" == pei-i386 ]] && prefix=__imp__
  nm "$base.lib" 2>/dev/null | awk -v p="$prefix" 'index($NF, p) == 1 { print substr($NF, length(p) + 1) }' |
    LC_ALL=C sort -u | compare_names ".lib import symbols = DLL exports" "$exports"

  if ! command -v clang >/dev/null || ! command -v lld-link >/dev/null; then
    echo "  (no clang/lld-link here: the MSVC-style link of the .lib is not tried)"
    return 0
  fi
  local target machine tmp
  case "$format" in
  pei-x86-64) target=x86_64-pc-windows-msvc machine=x64 ;;
  *) target=i686-pc-windows-msvc machine=x86 ;;
  esac
  tmp=$(mktemp -d)
  {
    echo '#include "zqlib.h"'
    echo 'int _fltused;'
    echo 'void *volatile zq_sink;'
    echo 'int mainCRTStartup(void) {'
    plain_names | sed 's/.*/  zq_sink = (void *)\&&;/'
    echo '  return 0;'
    echo '}'
  } >"$tmp/all.c"
  # Default options of the MSVC toolchain (x86: /SAFESEH), no C runtime.
  if clang --target="$target" -ffreestanding -w -I"$root/include" -c "$tmp/all.c" -o "$tmp/all.obj" &&
    lld-link /nologo /machine:"$machine" /entry:mainCRTStartup /subsystem:console /nodefaultlib \
      "$tmp/all.obj" "$base.lib" /out:"$tmp/all.exe" >"$tmp/link.log" 2>&1; then
    local imported missing
    imported=$(objdump -p "$tmp/all.exe" |
      sed -n "/DLL Name: $(basename "$dll")/,/^\$/p" | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }' |
      LC_ALL=C sort)
    missing=$(LC_ALL=C comm -23 <(echo "$imported") <(echo "$exports"))
    if [[ $(grep -c . <<<"$imported") -eq 19 && -z "$missing" ]]; then
      echo "  ok: MSVC-style link (clang, lld-link) of all 19 functions: the DLL exports every name imported"
    else
      fail "MSVC-style link imports $(grep -c . <<<"$imported") names; not exported: $(echo $missing)"
    fi
  else
    fail "MSVC-style link against $(basename "$base.lib") failed: $(cat "$tmp/link.log")"
  fi
  rm -rf "$tmp"
}

echo "$MAP"
LC_ALL=C sort <<<"$(printf '%s\n' "${STDCALL_BYTES[@]%%:*}")" |
  compare_names "names of the stdcall table against the map" "$(map_names)"

# The group-read library's API: the functions its header declares.
group_names() {
  grep -o 'ZQG_CALL ZQG_[A-Za-z]*(' "$root/bindings/group/zqgroup.h" |
    sed 's/ZQG_CALL \(.*\)(/\1/' | LC_ALL=C sort
}

check_group_elf() {
  local so=$1
  echo "$so"
  nm -D --defined-only "$so" | awk 'NF >= 3 { print $3 }' | LC_ALL=C sort |
    compare_names "dynamic symbols (ZQG_ only)" "$(group_names)"
  local soname
  soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [[ "$soname" == "libzqgroup.so.$VERSION_MAJOR" ]]; then
    echo "  ok: soname $soname"
  else
    fail "soname '$soname', expected libzqgroup.so.$VERSION_MAJOR"
  fi
  local needed bad
  needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  bad=$(grep -vE '^(libzqlib\.so\.'"$VERSION_MAJOR"'|libstdc\+\+\.so\.6|libm\.so\.6|libc\.so\.6|ld-linux(-x86-64)?\.so\.[0-9]+)$' <<<"$needed" |
    grep . || true)
  if [[ -n "$bad" ]]; then
    fail "NEEDED beyond libzqlib, libstdc++ and libc: $(echo $bad)"
  else
    echo "  ok: NEEDED: $(echo $needed)"
  fi
}

check_group_dll() {
  local dll=$1 format dump exports expected
  echo "$dll"
  format=$(objdump -f "$dll" | sed -n 's/.*file format \(.*\)/\1/p')
  dump=$(objdump -p "$dll")
  exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | LC_ALL=C sort)
  expected=$(group_names)
  if [[ "$format" == pei-i386 ]]; then
    # The decorated forms (ZQG_Run@16) beside the plain names.
    compare_names "x86 exports (plain names)" "$expected" <<<"$(grep -v @ <<<"$exports")"
    compare_names "x86 exports (stdcall forms)" "$expected" <<<"$(grep @ <<<"$exports" | sed 's/@.*//')"
  else
    compare_names "exports (ZQG_ only)" "$expected" <<<"$exports"
  fi
  local imports bad
  imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | LC_ALL=C sort -u)
  bad=$(grep -viE '^(zqlib_x(64|32)\.dll|KERNEL32\.dll|msvcrt\.dll)$' <<<"$imports" | grep . || true)
  if [[ -n "$bad" ]]; then
    fail "imports beyond zqlib, KERNEL32 and msvcrt: $(echo $bad)"
  else
    echo "  ok: imports: $(echo $imports)"
  fi

  # Its .def and MSVC import library, beside it or in lib/ next to bin/.
  local base=${dll%.dll}
  if [[ ! -f "$base.def" ]]; then
    base="$(dirname "$dll")/../lib/$(basename "$dll" .dll)"
  fi
  if [[ ! -f "$base.def" || ! -f "$base.lib" ]]; then
    fail "$(basename "$dll" .dll): no .def and .lib beside it"
    return 0
  fi
  sed '1,/^EXPORTS/d' "$base.def" | awk 'NF { print $1 }' | LC_ALL=C sort |
    compare_names ".def names = DLL exports" "$exports"
  local prefix=__imp_
  [[ "$format" == pei-i386 ]] && prefix=__imp__
  nm "$base.lib" 2>/dev/null | awk -v p="$prefix" 'index($NF, p) == 1 { print substr($NF, length(p) + 1) }' |
    LC_ALL=C sort -u | compare_names ".lib import symbols = DLL exports" "$exports"

  # A program calling every function, compiled and linked the way MSVC does.
  if ! command -v clang >/dev/null || ! command -v lld-link >/dev/null; then
    echo "  (no clang/lld-link here: the MSVC-style link of the .lib is not tried)"
    return 0
  fi
  local target machine tmp imported missing
  case "$format" in
  pei-x86-64) target=x86_64-pc-windows-msvc machine=x64 ;;
  *) target=i686-pc-windows-msvc machine=x86 ;;
  esac
  tmp=$(mktemp -d)
  {
    echo '#include "zqgroup.h"'
    echo 'int _fltused;'
    echo 'void *volatile zq_sink;'
    echo 'int mainCRTStartup(void) {'
    group_names | sed 's/.*/  zq_sink = (void *)\&&;/'
    echo '  return 0;'
    echo '}'
  } >"$tmp/all.c"
  if clang --target="$target" -ffreestanding -w -I"$root/include" -I"$root/bindings/group" \
    -c "$tmp/all.c" -o "$tmp/all.obj" &&
    lld-link /nologo /machine:"$machine" /entry:mainCRTStartup /subsystem:console /nodefaultlib \
      "$tmp/all.obj" "$base.lib" /out:"$tmp/all.exe" >"$tmp/link.log" 2>&1; then
    imported=$(objdump -p "$tmp/all.exe" |
      sed -n "/DLL Name: $(basename "$dll")/,/^\$/p" | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }' |
      LC_ALL=C sort)
    missing=$(LC_ALL=C comm -23 <(echo "$imported") <(echo "$exports"))
    if [[ $(grep -c . <<<"$imported") -eq $(group_names | grep -c .) && -z "$missing" ]]; then
      echo "  ok: MSVC-style link (clang, lld-link) of every function: the DLL exports every name imported"
    else
      fail "MSVC-style link imports $(grep -c . <<<"$imported") names; not exported: $(echo $missing)"
    fi
  else
    fail "MSVC-style link against $(basename "$base.lib") failed: $(cat "$tmp/link.log")"
  fi
  rm -rf "$tmp"
}

check_file() {
  case "$(basename "$1")" in
  zqgroup_x*.dll) check_group_dll "$1" ;;
  libzqgroup.so*) check_group_elf "$1" ;;
  *.dll) check_dll "$1" ;;
  *) check_elf "$1" ;;
  esac
}

for dir in "$@"; do
  found=0
  if [[ -f "$dir" ]]; then
    check_file "$dir"
    continue
  elif [[ ! -d "$dir" ]]; then
    fail "$dir: no such folder"
    continue
  fi
  # The real file only, not its version symlinks; not the copies that
  # packaging leaves in the build folder.
  while IFS= read -r -d '' so; do
    found=1
    check_elf "$so"
  done < <(find "$dir" \( -path "$dir/_deps" -o -path "$dir/_CPack_Packages" -o -path "$dir/packages" \) \
    -prune -o -type f -name 'libzqlib.so*' -print0)
  while IFS= read -r -d '' dll; do
    found=1
    check_dll "$dll"
  done < <(find "$dir" \( -path "$dir/_CPack_Packages" -o -path "$dir/packages" \) -prune -o \
    -type f -name 'zqlib_x*.dll' -print0)
  if [[ $found -eq 0 ]]; then
    fail "$dir: no libzqlib.so or zqlib_x*.dll found"
  fi
  # The group-read library, where the folder has it.
  while IFS= read -r -d '' lib; do
    check_file "$lib"
  done < <(find "$dir" \( -path "$dir/_deps" -o -path "$dir/_CPack_Packages" -o -path "$dir/packages" \) \
    -prune -o -type f \( -name 'libzqgroup.so*' -o -name 'zqgroup_x*.dll' \) -print0)
done

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
