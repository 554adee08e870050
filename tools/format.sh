#!/usr/bin/env bash
# Lays out the tree's C++ files by .clang-format.
#
#   tools/format.sh          reformat every file in place
#   tools/format.sh --check  change nothing; list what would change and exit 1
#                            if anything would (the unit:tools test runs this)
#
# The layout is clang-format 14's (Debian's clang-format package). Another
# major version lays some constructs out differently, so --check skips
# (exit 77) rather than fail on it; CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
WANT_MAJOR=14

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac

if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "format: $CLANG_FORMAT not found (Debian package clang-format)" >&2
  [ "$mode" = check ] && exit 77
  exit 2
fi
version=$("$CLANG_FORMAT" --version | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p')
if [ "$version" != "$WANT_MAJOR" ]; then
  echo "format: $CLANG_FORMAT is version ${version:-unknown}, the layout is clang-format $WANT_MAJOR's" >&2
  [ "$mode" = check ] && exit 77
fi

# Every C++ source and header we write; there is no generated or third-party
# C++ in these folders. The host example is left as it is: README.md shows it
# whole, and the install test checks that the two are the same text.
mapfile -d '' files < <(find src lib tools include tests bench examples -type f \
  \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' \) \
  ! -path examples/host/host.cpp -print0 | sort -z)

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 4 "$CLANG_FORMAT" -i --style=file
  echo "format: ${#files[@]} files laid out"
  exit 0
fi

# One clang-format per file, so that the files that differ can be named.
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P 4 sh -c \
  '"$0" --dry-run --Werror --style=file "$1" >/dev/null 2>&1 || echo "$1"' "$CLANG_FORMAT" | sort)
if [ -n "$bad" ]; then
  count=$(printf '%s\n' "$bad" | wc -l)
  printf '%s\n' "$bad"
  echo "format: $count of ${#files[@]} files differ from .clang-format; tools/format.sh lays them out" >&2
  exit 1
fi
echo "format: all ${#files[@]} files follow .clang-format"
