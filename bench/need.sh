#!/usr/bin/env bash
# The exact path's memory against the need the driver computes for it, on
# every pair of the folders given (default /work/corpus and /work/images).
#
#   bash bench/need.sh [DIR...]
#   BUILD=build CPUS="11 11,12 all" bash bench/need.sh
#
# For each set of processors in CPUS (a taskset list, or "all" for no pin)
# and each pair: build/bench/need_bench makes the patch through the driver
# with every heap allocation counted, and vornmake runs under
# /usr/bin/time -v for its peak resident memory. One line per run:
#
#   pair cpus threads need built heap heap/need rss rss/need compressor
#
# need is what the driver compares with the budget, built what the lcp
# index and the filter add to it where the run built them (MiB both);
# heap the peak of the bytes the C library handed out, against the need
# less its part for the program itself (not the heap's); rss vornmake's
# peak resident memory against the whole need (it misses pages never
# touched: most of the output buffer); compressor what the compressor held
# at most against its part of the need.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
cpus_list=${CPUS:-"11 11,12 all"}
[ $# -gt 0 ] || set -- /work/corpus /work/images
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

pin() {
  if [ "$1" = all ]; then shift; "$@"; else local c=$1; shift; taskset -c "$c" "$@"; fi
}

printf '%-13s %-6s %3s %9s %8s %9s %6s %9s %6s %6s\n' pair cpus thr need built \
  heap ratio rss ratio comp
for cpus in $cpus_list; do
  for dir in "$@"; do
    for pair in "$dir"/*/; do
      pair=${pair%/}
      [ -f "$pair/old" ] && [ -f "$pair/new" ] || continue
      name=$(basename "$pair")
      read -r old new threads need need_built heap rest comp process < <(
        pin "$cpus" "$build/bench/need_bench" "$pair/old" "$pair/new")
      pin "$cpus" /usr/bin/time -v "$build/cmd/vornmake/vornmake" \
        "$pair/old" "$pair/new" "$out/patch" 2>"$out/time"
      rss=$(awk -F: '/Maximum resident/ {print $2 * 1024}' "$out/time")
      awk -v n="$name" -v c="$cpus" -v t="$threads" -v need="$need" \
        -v nb="$need_built" -v heap="$heap" -v rest="$rest" -v comp="$comp" \
        -v proc="$process" -v rss="$rss" -v files=$((old + new + 2)) 'BEGIN {
        m = 1048576
        printf "%-13s %-6s %3d %9.1f %8.1f %9.1f %6.3f %9.1f %6.3f %6.3f\n",
          n, c, t, need / m, (nb - need) / m, heap / m, heap / (nb - proc),
          rss / m, rss / nb, (rest - files) / comp
      }'
    done
  done
done
