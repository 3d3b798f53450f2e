#!/usr/bin/env bash
# Times vornmake on sets of processors and checks that its patch is the
# same on every one of them.
#
#   bash bench/cores.sh DIR [BUILD_DIR]
#
# DIR holds one folder per pair with the files old and new (the corpus,
# the images). SETS lists the processor sets, as taskset -c takes them
# (default "4 4,5 4-6 4-7"); RUNS (default 5) runs of each set on each
# pair go in turn, set after set, so that the machine's drift falls on all
# of them alike. PAIRS="a b" limits the pairs. The table gives the best and
# the median wall seconds per set, and each set's median as a fraction of
# the first set's. Every patch is compared with cmp against the first.
set -euo pipefail

dir=${1:?usage: bench/cores.sh DIR [BUILD_DIR]}
build=${2:-build}
vornmake=$build/cmd/vornmake/vornmake
runs=${RUNS:-5}
read -r -a sets <<<"${SETS:-4 4,5 4-6 4-7}"
for p in "$vornmake" /usr/bin/time; do
  [ -x "$p" ] || { echo "cores: $p not found" >&2; exit 2; }
done
if [ -n "${PAIRS:-}" ]; then
  read -r -a pairs <<<"$PAIRS"
else
  mapfile -t pairs < <(cd "$dir" && for d in */; do
    [ -f "$d/old" ] && [ -f "$d/new" ] && echo "${d%/}"; done)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-12s' pair
for s in "${sets[@]}"; do printf ' | %-19s' "cpus $s"; done
printf '\n'
for pair in "${pairs[@]}"; do
  for ((r = 0; r < runs; r++)); do
    for i in "${!sets[@]}"; do
      /usr/bin/time -f '%e' -o "$work/t" taskset -c "${sets[$i]}" \
        "$vornmake" "$dir/$pair/old" "$dir/$pair/new" "$work/p$i" \
        >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
      cat "$work/t" >>"$work/times$i"
      if ! cmp -s "$work/p0" "$work/p$i"; then
        echo "cores: $pair: the patch on cpus ${sets[$i]} differs" >&2
        exit 1
      fi
    done
  done
  printf '%-12s' "$pair"
  base=
  for i in "${!sets[@]}"; do
    read -r best med < <(sort -n "$work/times$i" |
      awk '{ t[NR] = $1 } END { print t[1], t[int((NR + 1) / 2)] }')
    [ -n "$base" ] || base=$med
    printf ' | %5.2f %5.2f  %5.3f' "$best" "$med" \
      "$(awk -v m="$med" -v b="$base" 'BEGIN { print m / b }')"
    rm -f "$work/times$i"
  done
  printf '\n'
done
