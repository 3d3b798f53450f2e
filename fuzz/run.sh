#!/usr/bin/env bash
# Runs one fuzz target for a given time.
#   bash fuzz/run.sh TARGET SECONDS [libFuzzer flags...]
#   TARGET: patch, roundtrip, cli, engines, api, sort or bz2.
#   JOBS=N runs N fuzzing processes (libFuzzer's fork mode); default 1.
#   BUILD_DIR names the fuzz build (default build-fuzz); it is configured and
#   built here when needed.
# New inputs go to BUILD_DIR/corpus/TARGET (the committed seeds in
# fuzz/corpus/TARGET are read, never written); a crashing input is saved in
# BUILD_DIR/artifacts/TARGET/ and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: fuzz/run.sh patch|roundtrip|cli|engines|api|sort|bz2 SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
case "$target" in
  patch|roundtrip|cli|engines|api|sort|bz2) ;;
  *) echo "fuzz/run.sh: unknown target '$target'" >&2; exit 2 ;;
esac

build=${BUILD_DIR:-build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORN_FUZZ=ON \
    -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF >/dev/null
fi
# Several targets may be started at once on one build: one builds at a time.
flock "$build/.build-lock" \
  cmake --build "$build" --target "${target}_fuzzer" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null

corpus="$build/corpus/$target"
artifacts="$(pwd)/$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"

# The patch driver reports a declared length it cannot allocate, so failed
# allocations must come back as null here too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560
       -malloc_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1)
# The patch driver logs a line per run on standard error: close it for the
# target (libFuzzer keeps its own output and the sanitizers' reports).
flags+=(-close_fd_mask=2)
if [ -f "fuzz/$target.dict" ]; then flags+=(-dict="fuzz/$target.dict"); fi
jobs=${JOBS:-1}
if [ "$jobs" -gt 1 ]; then flags+=(-fork="$jobs"); fi

exec "$build/fuzz/${target}_fuzzer" "${flags[@]}" "$@" "$corpus" "fuzz/corpus/$target"
