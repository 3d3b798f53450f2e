#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is formatted as the tree's
# .clang-format says (Debian's clang-format; CLANG_FORMAT names another).
# Prints the files that are not and exits 1; `clang-format -i FILE` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (apt-get install clang-format)" >&2
  exit 2
fi
bad=$(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  xargs -0 -r -n 1 -P 8 sh -c \
    '"$0" --style=file --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' \
    "$clang_format" | sort)
if [ -n "$bad" ]; then
  echo "check-format: not formatted with $("$clang_format" --version):"
  sed 's/^/  /' <<<"$bad"
  echo "check-format: run clang-format -i on them"
  exit 1
fi
echo "check-format: $(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | wc -l) files formatted"
