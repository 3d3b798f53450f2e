#!/usr/bin/env bash
# The fuzzing part of continuous integration: builds the fuzz targets with
# clang, replays the committed corpus of each under the sanitizers, then runs
# every target for FUZZ_SECONDS (default 60), all at once. Exits
# non-zero, with the target's last lines and the saved input, on any crash,
# leak, timeout or failed check. VORN_WERROR=ON builds with warnings as
# errors.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORN_FUZZ=ON \
  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF \
  ${VORN_WERROR:+-DVORN_WERROR="$VORN_WERROR"} >/dev/null
cmake --build "$build" -j"$jobs" --target patch_fuzzer roundtrip_fuzzer cli_fuzzer engines_fuzzer api_fuzzer \
  sort_fuzzer bz2_fuzzer \
  >/dev/null

export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
targets=(patch roundtrip cli engines api sort bz2)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

for t in "${targets[@]}"; do
  n=$(find "fuzz/corpus/$t" -type f | wc -l)
  if ! "$build/fuzz/${t}_fuzzer" -close_fd_mask=2 -timeout=10 -runs=0 \
       "fuzz/corpus/$t" >"$logs/$t.replay" 2>&1; then
    tail -n 40 "$logs/$t.replay"
    echo "fuzz: replaying fuzz/corpus/$t failed"
    exit 1
  fi
  echo "fuzz: $t: replayed $n committed inputs"
done

pids=()
for t in "${targets[@]}"; do
  bash fuzz/run.sh "$t" "$seconds" >"$logs/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $t: $(grep -E '^#[0-9]+.*DONE' "$logs/$t.log" | tail -n 1)"
  else
    tail -n 40 "$logs/$t.log"
    echo "fuzz: $t failed; the input is under $build/artifacts/$t/"
    failed=1
  fi
done
exit "$failed"
