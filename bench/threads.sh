#!/usr/bin/env bash
# Where each thread of one vornmake run spends its time: the run goes under
# perf sched record (Debian's linux-perf; root, or perf_event_paranoid -1),
# and the table gives, for each slice of the run, the ms each of its threads
# ran and the ms the processors it may use did not run it (idle, or running
# other work).
#
#   bash bench/threads.sh OLD NEW [CPUS [SLICE_MS [BUILD_DIR]]]
#
# CPUS is a taskset list (default 12,13), SLICE_MS the slice (default 100).
# Columns are the threads in the order they first ran, headed by their
# thread ids: the caller's thread first, then the sort's, the scan's and
# the compressor's as they start (the compressor's are named vorn-bz2; the
# last line gives each column's name). A thread that ended before
# perf could read its name counts under "gone". Each thread's run time
# falls in the slices it spans, so a row adds up to at most the slice
# times the processors.
set -euo pipefail

old=${1:?usage: bench/threads.sh OLD NEW [CPUS [SLICE_MS [BUILD_DIR]]]}
new=${2:?usage: bench/threads.sh OLD NEW [CPUS [SLICE_MS [BUILD_DIR]]]}
cpus=${3:-12,13}
slice=${4:-100}
build=${5:-build}
vornmake=$build/cmd/vornmake/vornmake
[ -x "$vornmake" ] || { echo "threads: $vornmake not found" >&2; exit 2; }
command -v perf >/dev/null || { echo "threads: perf not found" >&2; exit 2; }
ncpus=$(taskset -c "$cpus" nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The shell's pid is vornmake's once it execs; $$ is its, not ours.
# shellcheck disable=SC2016
perf sched record -o "$work/sched.data" -- sh -c \
  'echo $$ >"$0"; exec taskset -c "$1" "$2" "$3" "$4" "$5"' \
  "$work/pid" "$cpus" "$vornmake" "$old" "$new" "$work/patch" \
  >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
pid=$(cat "$work/pid")

perf sched timehist -i "$work/sched.data" 2>/dev/null | awk -v pid="$pid" \
  -v slice="$slice" -v ncpus="$ncpus" '
  # time cpu comm[tid/pid] wait delay run; the caller'"'"'s thread is comm[pid]
  NR > 3 && match($3, /\[[-0-9]+(\/[0-9]+)?\]$/) {
    ids = substr($3, RSTART + 1, RLENGTH - 2)
    name = substr($3, 1, RSTART - 1)
    n = split(ids, part, "/")
    if ((n == 1 && part[1] != pid) || (n == 2 && part[2] != pid)) next
    if (part[1] == -1) next
    tid = part[1]
    end = $1 * 1000
    run = $NF
    if (start == "") start = end - run
    if (!(tid in col)) { col[tid] = ++cols; head[cols] = tid }
    named[col[tid]] = name  # the last: the caller'"'"'s thread starts as taskset
    from = end - run - start
    to = end - start
    while (from < to) {
      s = int(from / slice)
      upto = (s + 1) * slice
      if (upto > to) upto = to
      ran[s, col[tid]] += upto - from
      if (s > last) last = s
      from = upto
    }
  }
  END {
    printf "%7s", "ms"
    for (c = 1; c <= cols; c++) printf " %8s", head[c]
    printf " %8s\n", "idle"
    for (s = 0; s <= last; s++) {
      printf "%7d", s * slice
      used = 0
      for (c = 1; c <= cols; c++) { printf " %8.0f", ran[s, c]; used += ran[s, c] }
      idle = ncpus * slice - used
      printf " %8.0f\n", idle < 0 ? 0 : idle
    }
    printf "%7s", "name"
    for (c = 1; c <= cols; c++) printf " %8s", substr(named[c], 1, 8)
    printf "\n"
  }'
