#!/usr/bin/env bash
# Regenerates the committed seed corpus fuzz/corpus/{patch,roundtrip,cli,engines,api,bz2}
# with the fuzz_seeds program of the fuzz build. Regression inputs (files
# whose names begin with "regress-") are kept as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORN_FUZZ=ON \
    -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target fuzz_seeds -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
for t in patch roundtrip cli engines api sort bz2; do
  mkdir -p "fuzz/corpus/$t"
  find "fuzz/corpus/$t" -type f ! -name 'regress-*' -delete
done
ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/fuzz_seeds" fuzz/corpus
