#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   bash scripts/test.sh                    release build in build/
#   BUILD_DIR=b bash scripts/test.sh -DX=Y  another build folder, extra CMake options
#   TESTS=REGEX bash scripts/test.sh        only the tests whose names match
#   LABELS=REGEX bash scripts/test.sh       only the tests with a matching label
set -euo pipefail
cd "$(dirname "$0")/.."
# The build tools and libraries, when missing (quick when none is).
bash scripts/install-deps.sh || echo "warning: could not install the missing" \
  "packages; building with what is installed" >&2
build=${BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" ${TESTS:+-R "$TESTS"} \
  ${LABELS:+-L "$LABELS"}
