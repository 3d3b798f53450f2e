#!/usr/bin/env bash
# Times vornmake on generated pairs that are hard for its scan.
#
#   bash bench/pathological.sh OUTDIR [VORNMAKE [VORNMEND]]
#
# Writes the pairs of build/bench/pathological_pairs (GEN=PATH names another
# generator) into OUTDIR as KIND-SIZEm/old and KIND-SIZEm/new, with a
# manifest.tsv, so the folder is a corpus for bench/golden.sh and
# bench/compare.sh too. The kinds (see bench/pathological_pairs.cc):
#   typical   text with small changes, insertions and deletions
#   zeros     zeros against the same zeros 20 % longer
#   twins     a block that the old file holds twice, the two copies a few
#             bytes apart
#   periodic  a repeated paragraph with edits
# (bench/images.sh adds file-system images, old and new, made from the
# corpus, to the same folder.)
# For every size and kind it runs VORNMAKE (default build/cmd/vornmake/
# vornmake) once under /usr/bin/time and within TIMEOUT seconds (default
# 600), rebuilds the new file with VORNMEND (default build/cmd/vornmend/
# vornmend) and compares it with cmp. The table gives the seconds, the
# seconds per MB of new file, those over the typical pair's of the same
# size, the peak resident memory and the patch size; a run cut off by the
# time limit shows "timeout" (and its ratio as more than the limit's).
#
# SIZES="1 4" (MiB, default "1 4 16") and KINDS="typical twins" choose the
# pairs; BUILD_DIR (default build) is where the defaults are looked up.
# Exit status 1 when a run failed or a rebuilt file differed; timeouts are
# only reported.
set -euo pipefail

out=${1:?usage: bench/pathological.sh OUTDIR [VORNMAKE [VORNMEND]]}
build=${BUILD_DIR:-build}
vornmake=${2:-$build/cmd/vornmake/vornmake}
vornmend=${3:-$build/cmd/vornmend/vornmend}
gen=${GEN:-$build/bench/pathological_pairs}
limit=${TIMEOUT:-600}
read -r -a sizes <<<"${SIZES:-1 4 16}"
read -r -a kinds <<<"${KINDS:-typical zeros twins periodic}"
for p in "$vornmake" "$vornmend" "$gen" /usr/bin/time; do
  [ -x "$p" ] || { echo "pathological: $p not found" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# run_limited TIMEFILE CMD...: CMD under /usr/bin/time and the time limit;
# TIMEFILE gets "seconds kilobytes". Returns CMD's status (124: timeout).
run_limited() {
  local tf=$1
  shift
  local rc=0
  /usr/bin/time -f '%e %M' -o "$tf.raw" timeout -k 10 "$limit" "$@" \
    >/dev/null 2>"$work/stderr" || rc=$?
  # time puts a line about a failed command before its own.
  tail -n 1 "$tf.raw" >"$tf"
  return "$rc"
}

printf 'name\tgroup\told_size\tnew_size\torigin\n' >"$work/manifest"
printf 'pair\tsize MiB\tseconds\ts/MB\tx typical\tpeak RSS MB\tpatch bytes\trebuilt\n' \
  >"$work/table"
failures=0
for size in "${sizes[@]}"; do
  typical_s="" typical_n=""
  for kind in "${kinds[@]}"; do
    name=$kind-${size}m
    dir=$out/$name
    mkdir -p "$dir"
    "$gen" "$kind" "$size" "$dir/old" "$dir/new"
    newsize=$(stat -c %s "$dir/new")
    printf '%s\tpathological\t%s\t%s\t%s\n' "$name" "$(stat -c %s "$dir/old")" \
      "$newsize" "generated: pathological_pairs $kind $size" >>"$work/manifest"
    patch=$work/patch
    rebuilt=$work/rebuilt
    rm -f "$patch" "$rebuilt"
    secs="" kb="" psize="-" check="-"
    rc=0
    run_limited "$work/time" "$vornmake" "$dir/old" "$dir/new" "$patch" || rc=$?
    read -r secs kb <"$work/time"
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
      secs=timeout
    elif [ "$rc" -ne 0 ]; then
      secs=failed
      failures=$((failures + 1))
      echo "pathological: vornmake failed on $name: $(tail -n 1 "$work/stderr")" >&2
    else
      psize=$(stat -c %s "$patch")
      rc=0
      run_limited "$work/mend" "$vornmend" "$dir/old" "$rebuilt" "$patch" || rc=$?
      if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        check=timeout
      elif [ "$rc" -ne 0 ] || ! cmp -s "$dir/new" "$rebuilt"; then
        check=DIFFERS
        failures=$((failures + 1))
      else
        check=ok
      fi
    fi
    if [ "$kind" = typical ] && [ "$check" = ok ]; then
      typical_s=$secs typical_n=$newsize
    fi
    row=$(awk -v name="$name" -v size="$size" -v s="$secs" -v kb="$kb" \
              -v n="$newsize" -v t="$typical_s" -v tn="$typical_n" -v lim="$limit" \
              -v p="$psize" -v c="$check" 'BEGIN {
      timed_out = (s == "timeout")
      numeric = (s ~ /^[0-9.]+$/)
      sec = numeric ? sprintf("%.2f", s) : s
      spm = numeric ? sprintf("%.3f", s / (n / 1e6)) : (timed_out ? sprintf(">%.1f", lim / (n / 1e6)) : "-")
      # Seconds per MB over those of the typical pair: the zeros pairs have
      # a new file 20 % longer.
      if (t == "" || t + 0 == 0) ratio = "-"
      else if (numeric) ratio = sprintf("%.1f", (s / n) / (t / tn))
      else if (timed_out) ratio = sprintf(">%.0f", (lim / n) / (t / tn))
      else ratio = "-"
      rss = (numeric && kb != "") ? sprintf("%.0f", kb / 1024) : "-"
      printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s", name, size, sec, spm, ratio, rss, p, c }')
    echo "$row" >>"$work/table"
    echo "pathological: $row" | tr '\t' ' ' >&2
    rm -f "$patch" "$rebuilt"
  done
done
cp "$work/manifest" "$out/manifest.tsv"

echo "vornmake: $vornmake; time limit ${limit} s"
column -t -s $'\t' "$work/table"
[ "$failures" -eq 0 ] || { echo "pathological: $failures runs failed" >&2; exit 1; }
