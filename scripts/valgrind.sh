#!/usr/bin/env bash
# Runs the whole-program tests with both programs under valgrind memcheck:
# every run of vornmake and vornmend that the tests make must be free of
# memory errors and leaks (valgrind --error-exitcode=1 --leak-check=full,
# so such a run fails its test). The test binaries run under memcheck too.
#   bash scripts/valgrind.sh              plain build (-O2 -g) in build-valgrind/
#   BUILD_DIR=b bash scripts/valgrind.sh  another build folder
#   TESTS="cli_program_test" bash scripts/valgrind.sh   some test programs only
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
# Only vornmake and vornmend (and the test programs) run under memcheck: the
# other programs the tests start (shells, setpriv, bzip2, man and groff) are
# skipped and run natively.
skip='*/sh,*/bash,*/dash,*/zsh,*/env,*/setpriv,*/bzip2,*/cmp,*/man,*/groff,'
skip+='*/troff,*/grotty,*/nroff,*/preconv,*/tbl,*/zsoelim,*/pager,*/less,*/col'
vg=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full
    --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible
    --trace-children=yes --trace-children-skip="$skip"
    --log-file="$logs/%p.log")

# Cases that cannot pass under valgrind, whatever the programs do: valgrind
# starts a program under its own path, so argv[0] is not the one the test
# chose; its allocator ends a process whose operator new fails instead of
# throwing std::bad_alloc; and a run ended by a signal writes no summary.
declare -A filter=(
  [cli_program_test]='-*OtherFileName*'
  [faults_program_test]='-FaultsTest.InputTooLargeForMemory'
  [replace_program_test]='-*Interrupted*:*EverySignal*:*RunningProgram*'
)
tests=(${TESTS:-vornmend_program_test vornmake_program_test cli_program_test
       faults_program_test replace_program_test})
# The test programs run at once, each with its own memcheck.
start=$SECONDS
pids=()
for t in "${tests[@]}"; do
  "${vg[@]}" "$build/tests/$t" --gtest_brief=1 --gtest_filter="${filter[$t]:-*}" \
    >"$logs/$t.out" 2>&1 &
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

# Every memcheck log: one that reports errors is printed, and so is a log of
# a program run that ended without memcheck's summary. A log that names a
# test program and has no summary is a child that went on to run a skipped
# program.
programs=0
for log in "$logs"/*.log; do
  if grep -qE '^==[0-9]+== Command: [^ ]*/vornm(ake|end)( |$)' "$log"; then
    programs=$((programs + 1))
    grep -q 'ERROR SUMMARY: ' "$log" || { cat "$log"; status=1; }
  fi
  if grep -qE 'ERROR SUMMARY: [1-9]' "$log"; then
    cat "$log"
    status=1
  fi
done
echo "valgrind: $programs runs of vornmake and vornmend checked"
exit "$status"
