#!/usr/bin/env bash
# The Python package against the C interface, on the same files in the same
# run: seconds of vorn.make and vorn.apply beside vorn_make_buffer and
# vorn_apply (medians, runs alternating), peak memory of apply, four Python
# threads applying at once against one, and the memory of many calls.
#   bash bench/python.sh CORPUS BUILD       e.g. /work/corpus build
# PAIRS (default "qemu mariadbd"), RUNS (5), MAKE_CPUS (cores for make,
# default 4,5), MAKE_THREADS (its threads=, default 0), APPLY_CPUS (one core
# for apply, default 6), PARALLEL_CPUS (four cores, default 8-11), CALLS
# (10000).
set -euo pipefail
corpus=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
pairs=${PAIRS:-qemu mariadbd}
runs=${RUNS:-5}
make_cpus=${MAKE_CPUS:-4,5}
make_threads=${MAKE_THREADS:-0}
apply_cpus=${APPLY_CPUS:-6}
parallel_cpus=${PARALLEL_CPUS:-8-11}
calls=${CALLS:-10000}
python=${PYTHON:-/usr/bin/python3}
export PYTHONPATH="$build/python/lib"
c_bench="$build/bench/vorn_api_bench"
py_bench="$here/python_bench.py"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-python-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

echo "load: $(uptime)"
printf '%-10s %-6s %9s %9s %8s\n' pair call "C s" "Python s" "Py/C"
for pair in $pairs; do
  old="$corpus/$pair/old" new="$corpus/$pair/new" patch="$work/$pair.patch"
  "$build/cmd/vornmake/vornmake" "$old" "$new" "$patch" 2>/dev/null
  for call in make apply; do
    if [ $call = make ]; then other=$new cpus=$make_cpus threads=$make_threads
    else other=$patch cpus=$apply_cpus threads=1; fi
    : >"$work/c" ; : >"$work/py"
    for _ in $(seq "$runs"); do
      taskset -c "$cpus" "$c_bench" $call "$old" "$other" $threads >>"$work/c"
      taskset -c "$cpus" "$python" "$py_bench" $call "$old" "$other" $threads >>"$work/py"
    done
    c=$(median <"$work/c") py=$(median <"$work/py")
    printf '%-10s %-6s %9.3f %9.3f %8.4f\n' "$pair" $call "$c" "$py" \
      "$(echo "$py / $c" | bc -l)"
  done
done

last=${pairs##* }
old="$corpus/$last/old" patch="$work/$last.patch"
c_peak=$(peak_kib taskset -c "$apply_cpus" "$c_bench" apply "$old" "$patch" 1)
py_peak=$(peak_kib taskset -c "$apply_cpus" "$python" "$py_bench" apply "$old" "$patch" 1)
interpreter=$(peak_kib "$python" -c 'import vorn, time')
echo
echo "peak memory of apply on $last (KiB): C $c_peak, Python $py_peak," \
  "interpreter with vorn imported $interpreter;" \
  "Python - C - interpreter = $((py_peak - c_peak - interpreter)) KiB"

echo
echo "threads=1 applies of $last on cores $parallel_cpus, 2 per thread:"
printf '%-7s %11s %11s %9s\n' "" "1 thread s" "4 threads s" speed-up
: >"$work/c1"; : >"$work/c4"; : >"$work/p1"; : >"$work/p4"
for _ in $(seq "$runs"); do
  for n in 1 4; do
    taskset -c "$parallel_cpus" "$c_bench" parallel $n "$old" "$patch" >>"$work/c$n"
    taskset -c "$parallel_cpus" "$python" "$py_bench" parallel $n "$old" "$patch" 2 >>"$work/p$n"
  done
done
for who in C Python; do
  f=$([ $who = C ] && echo c || echo p)
  one=$(median <"$work/${f}1") four=$(median <"$work/${f}4")
  printf '%-7s %11.3f %11.3f %9.2f\n' $who "$one" "$four" "$(echo "4 * $one / $four" | bc -l)"
done

echo
head -c 4000 "$corpus/$last/old" >"$work/small-old"
{ head -c 1500 "$work/small-old"; echo edited; tail -c 2400 "$work/small-old"; } >"$work/small-new"
echo "$calls rounds of make, apply and two failing calls (4 kB pair):"
taskset -c "$apply_cpus" "$python" "$py_bench" loop "$calls" "$work/small-old" "$work/small-new"
