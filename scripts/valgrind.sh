#!/usr/bin/env bash
# Runs the whole-program tests with both programs under valgrind memcheck:
# every run of vornmake and vornmend that the tests make must be free of
# memory errors and leaks (valgrind --error-exitcode=1 --leak-check=full,
# so such a run fails its test). The test binaries run under memcheck too.
#   bash scripts/valgrind.sh              plain build (-O2 -g) in build-valgrind/
#   BUILD_DIR=b bash scripts/valgrind.sh  another build folder
# Takes a while (see the README); not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

build=${BUILD_DIR:-build-valgrind}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=OFF \
  -DVORN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Children other than the programs (the shell, setpriv, bzip2) run natively.
vg=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible
    --trace-children=yes --trace-children-skip='*/sh,*/bash,*/setpriv,*/bzip2,*/cmp'
    --log-file="$logs/%p.log")

tests=(vornmend_program_test vornmake_program_test cli_program_test
       faults_program_test)
# The four test programs run at once, each with its own memcheck.
start=$SECONDS
pids=()
for t in "${tests[@]}"; do
  "${vg[@]}" "$build/tests/$t" --gtest_brief=1 >"$logs/$t.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!tests[@]}"; do
  t=${tests[$i]}
  if wait "${pids[$i]}"; then
    echo "valgrind: $t passed ($((SECONDS - start)) s)"
  else
    cat "$logs/$t.out"
    echo "valgrind: $t FAILED"
    status=1
  fi
done

# A log that reports an error names it; print those.
runs=0
for log in "$logs"/*.log; do
  runs=$((runs + 1))
  if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
    cat "$log"
    status=1
  fi
done
echo "valgrind: $runs processes checked"
exit "$status"
