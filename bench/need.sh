#!/usr/bin/env bash
# The exact path's memory against the need the driver computes for it, on
# every pair of the folders given (default /work/corpus and /work/images).
#
#   bash bench/need.sh [DIR...]
#   BUILD=build CPUS=0-3 THREADS="1 2 15" bash bench/need.sh
#
# Everything runs pinned to CPUS (a taskset list). For each count in
# THREADS and each pair: build/bench/need_bench makes the patch through the
# driver on that many threads (the compressor on as many as vornmake gives
# it on that many processors), with every heap allocation counted; and,
# where CPUS has that many processors, vornmake runs on the first of them
# under /usr/bin/time -v for its peak resident memory ("-" otherwise). One
# line per run:
#
#   pair threads need built heap heap/need rss rss/need compressor
#
# need is what the driver compares with the budget; built what the run
# took beyond it where the budget left room (MiB both): the lcp index and
# the filter where it built them, and the compressor's threads past the one
# the need counts; heap the peak of the bytes the C library handed out,
# against the need and what was built less the need's part for the program
# itself (not the heap's); rss vornmake's peak resident memory against the
# same, whole; compressor the most the compressor held against its part of
# the need (above 1: its other threads, from the budget's room).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
cpus=${CPUS:-0-3}
threads_list=${THREADS:-"1 2 15"}
[ $# -gt 0 ] || set -- /work/corpus /work/images
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The processors of the taskset list $1, one per line.
expand() {
  tr ',' '\n' <<<"$1" | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done
}
mapfile -t procs < <(expand "$cpus")

printf '%-13s %3s %9s %8s %9s %6s %9s %6s %6s\n' pair thr need built \
  heap ratio rss ratio comp
for threads in $threads_list; do
  for dir in "$@"; do
    for pair in "$dir"/*/; do
      pair=${pair%/}
      [ -f "$pair/old" ] && [ -f "$pair/new" ] || continue
      name=$(basename "$pair")
      read -r old new _ need need_built heap rest comp held process < <(
        taskset -c "$cpus" "$build/bench/need_bench" "$pair/old" "$pair/new" \
          "$threads")
      rss=-
      if [ "$threads" -le "${#procs[@]}" ]; then
        first=$(IFS=,; echo "${procs[*]:0:$threads}")
        taskset -c "$first" /usr/bin/time -v "$build/cmd/vornmake/vornmake" \
          "$pair/old" "$pair/new" "$out/patch" 2>"$out/time"
        rss=$(awk -F: '/Maximum resident/ {print $2 * 1024}' "$out/time")
      fi
      awk -v n="$name" -v t="$threads" -v need="$need" -v nb="$need_built" \
        -v heap="$heap" -v comp="$comp" -v held="$held" -v proc="$process" \
        -v rss="$rss" 'BEGIN {
        m = 1048576
        if (rss == "-") { r = "-"; rr = "-" }
        else { r = sprintf("%.1f", rss / m); rr = sprintf("%.3f", rss / nb) }
        printf "%-13s %3d %9.1f %8.1f %9.1f %6.3f %9s %6s %6.3f\n",
          n, t, need / m, (nb - need) / m, heap / m, heap / (nb - proc),
          r, rr, held / comp
      }'
    done
  done
done
