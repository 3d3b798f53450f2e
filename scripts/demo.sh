#!/usr/bin/env bash
# Builds both programs and runs a round trip: a patch from one program file
# to the other, applied again, compared byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
# The build tools and libraries, when missing (quick when none is).
bash scripts/install-deps.sh || echo "warning: could not install the missing" \
  "packages; building with what is installed" >&2
build=${BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target vornmake vornmend >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/cmd/vornmake/vornmake" "$work/old"
cp "$build/cmd/vornmend/vornmend" "$work/new"

"$build/cmd/vornmake/vornmake" "$work/old" "$work/new" "$work/patch"
"$build/cmd/vornmend/vornmend" "$work/old" "$work/rebuilt" "$work/patch"
cmp "$work/new" "$work/rebuilt"

size() { stat -c %s "$1"; }
echo "old (vornmake binary): $(size "$work/old") bytes"
echo "new (vornmend binary): $(size "$work/new") bytes"
echo "patch:                 $(size "$work/patch") bytes" \
     "($(( 100 * $(size "$work/patch") / $(size "$work/new") ))% of new)"
echo "rebuilt file matches the new file byte for byte"
