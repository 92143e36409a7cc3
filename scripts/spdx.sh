#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Licence lines in the sources.
#
#   scripts/spdx.sh --check [FILE...]   lists the source files without an
#                                       "SPDX-License-Identifier: MIT" line in
#                                       their first 5 lines; exit 1 if any
#   scripts/spdx.sh --fix [FILE...]     adds the line to those files, in the
#                                       file's comment syntax, after a shebang
#
# Without FILE arguments: every source file git tracks. Sources are C, C++,
# C# and resource files ("// ..."), and shell, Python, CMake, TOML, Makefiles,
# pkg-config templates and extension-less scripts with a shebang ("# ...").
# Documentation, JSON and other data files are left alone.
set -euo pipefail

TAG='SPDX-License-Identifier: MIT'
HEAD_LINES=5

usage() {
  echo "usage: $0 --check|--fix [FILE...]" >&2
  exit 2
}

# The comment leader of a source file, or nothing for files left alone.
comment_of() {
  local f=$1 base
  base=$(basename "$f")
  case "$base" in
  *.c | *.h | *.cpp | *.hpp | *.cc | *.cs | *.rc | *.rc.in) echo "//" ;;
  *.sh | *.py | *.cmake | *.cmake.in | *.toml | *.pc.in | CMakeLists.txt | Makefile | *.mk) echo "#" ;;
  *.*) ;;
  *)
    # A script without an extension: by its shebang.
    if head -c 2 "$f" 2>/dev/null | grep -q '^#!'; then echo "#"; fi
    ;;
  esac
}

has_tag() {
  head -n "$HEAD_LINES" "$1" | grep -q "$TAG"
}

add_tag() {
  local f=$1 leader=$2 tmp
  tmp=$(mktemp)
  if head -n 1 "$f" | grep -q '^#!'; then
    { head -n 1 "$f"; echo "$leader $TAG"; tail -n +2 "$f"; } >"$tmp"
  else
    { echo "$leader $TAG"; cat "$f"; } >"$tmp"
  fi
  cat "$tmp" >"$f" # keeps the file's mode
  rm -f "$tmp"
}

[[ $# -ge 1 ]] || usage
mode=$1
shift
[[ "$mode" == --check || "$mode" == --fix ]] || usage

cd "$(git rev-parse --show-toplevel)"
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files)
fi

missing=0
for f in "${files[@]}"; do
  [[ -f "$f" && -s "$f" ]] || continue
  leader=$(comment_of "$f")
  [[ -n "$leader" ]] || continue
  has_tag "$f" && continue
  if [[ "$mode" == --fix ]]; then
    add_tag "$f" "$leader"
    echo "added: $f"
  else
    echo "$f"
    missing=$((missing + 1))
  fi
done

if [[ "$mode" == --check && $missing -gt 0 ]]; then
  echo "$missing file(s) without '$TAG'" >&2
  exit 1
fi
exit 0
