#!/usr/bin/env bash
# Compares vornmake/vornmend with xdelta3 and zstd on real file pairs.
#
#   bash bench/compare.sh CORPUS_DIR [BUILD_DIR]
#
# CORPUS_DIR holds one folder per pair with the files old and new, and a
# manifest.tsv whose first column names the pairs (as built by the shared
# corpus script); without a manifest every folder with old and new is used.
# BUILD_DIR (default build) holds the built programs; build them in Release.
# Tools that are not installed are left out of the table (xdelta3 comes with
# `apt-get install xdelta3`). Every rebuild is checked with cmp.
#
# Each make and apply is run RUNS times (default 3); the table shows the
# median seconds and the largest peak resident memory, as /usr/bin/time -v
# reports them. Set PAIRS="a b" to run only some pairs, and CPUS=LIST (for
# example CPUS=0) to run every tool on those processors only (taskset -c).
#
# Every run of vornmake on a pair must write the same patch. When the golden
# list bench/golden.txt exists (GOLDEN=FILE names another), the table is
# followed by bench/golden.sh check of this vornmake on CORPUS_DIR (limited
# to PAIRS too): a patch that differs from the recorded bytes fails the
# script; pairs it cannot check are reported.
set -euo pipefail

corpus=${1:?usage: bench/compare.sh CORPUS_DIR [BUILD_DIR]}
build=${2:-build}
runs=${RUNS:-3}
vornmake=$build/cmd/vornmake/vornmake
vornmend=$build/cmd/vornmend/vornmend
for p in "$vornmake" "$vornmend" /usr/bin/time; do
  [ -x "$p" ] || { echo "compare: $p not found" >&2; exit 2; }
done

tools=(vorn)
command -v xdelta3 >/dev/null && tools+=(xdelta3)
command -v zstd >/dev/null && tools+=(zstd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "${PAIRS:-}" ]; then
  read -r -a pairs <<<"$PAIRS"
elif [ -f "$corpus/manifest.tsv" ]; then
  mapfile -t pairs < <(tail -n +2 "$corpus/manifest.tsv" | cut -f1)
else
  mapfile -t pairs < <(cd "$corpus" && for d in */; do
    [ -f "$d/old" ] && [ -f "$d/new" ] && echo "${d%/}"; done)
fi

# run_timed OUT_PREFIX CMD...: runs CMD under /usr/bin/time, appends
# "seconds kilobytes" to OUT_PREFIX.times; fails the script if CMD fails.
run_timed() {
  local out=$1
  shift
  local pin=()
  if [ -n "${CPUS:-}" ]; then pin=(taskset -c "$CPUS"); fi
  if ! /usr/bin/time -f '%e %M' -o "$work/time.one" "${pin[@]}" "$@" >/dev/null 2>"$work/stderr"; then
    echo "compare: failed: $*" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  cat "$work/time.one" >>"$out.times"
}

# median_and_peak FILE -> "median_seconds peak_kb"
median_and_peak() {
  sort -n "$1" | awk '{ t[NR] = $1; if ($2 > m) m = $2 }
    END { print t[int((NR + 1) / 2)], m }'
}

make_cmd() { # tool old new patch
  case $1 in
    vorn) echo "$vornmake" "$2" "$3" "$4" ;;
    # The source window covers the whole old file (xdelta3 takes no less
    # than 512 KiB).
    xdelta3) echo xdelta3 -e -f -9 -S lzma -B "$(stat -c %s "$2" |
               awk '{ print ($1 < 524288) ? 524288 : $1 }')" -s "$2" "$3" "$4" ;;
    zstd) echo zstd -q -f --patch-from="$2" --long=31 -19 "$3" -o "$4" ;;
  esac
}
apply_cmd() { # tool old patch out
  case $1 in
    vorn) echo "$vornmend" "$2" "$4" "$3" ;;
    xdelta3) echo xdelta3 -d -f -s "$2" "$3" "$4" ;;
    zstd) echo zstd -q -f -d --patch-from="$2" --long=31 "$3" -o "$4" ;;
  esac
}

echo "pair|old|new|tool|patch|% of new|make s|make MB/s|make RSS MB|apply s|apply MB/s|apply RSS MB" |
  tr '|' '\t' >"$work/table"

for pair in "${pairs[@]}"; do
  old=$corpus/$pair/old
  new=$corpus/$pair/new
  [ -f "$old" ] && [ -f "$new" ] || { echo "compare: skipping $pair" >&2; continue; }
  oldsize=$(stat -c %s "$old")
  newsize=$(stat -c %s "$new")
  for t in "${tools[@]}"; do
    patch=$work/$t.patch
    out=$work/$t.out
    rm -f "$work/make.times" "$work/apply.times"
    first_sha=""
    for _ in $(seq "$runs"); do
      # shellcheck disable=SC2046
      run_timed "$work/make" $(make_cmd "$t" "$old" "$new" "$patch")
      if [ "$t" = vorn ]; then
        sha=$(sha256sum "$patch" | cut -d' ' -f1)
        if [ -n "$first_sha" ] && [ "$sha" != "$first_sha" ]; then
          echo "compare: vornmake wrote different patches for $pair in two runs" >&2
          exit 1
        fi
        first_sha=$sha
      fi
    done
    for _ in $(seq "$runs"); do
      # shellcheck disable=SC2046
      run_timed "$work/apply" $(apply_cmd "$t" "$old" "$patch" "$out")
    done
    cmp -s "$new" "$out" || { echo "compare: $t rebuilt $pair wrongly" >&2; exit 1; }
    read -r make_s make_kb < <(median_and_peak "$work/make.times")
    read -r apply_s apply_kb < <(median_and_peak "$work/apply.times")
    psize=$(stat -c %s "$patch")
    row="$pair|$oldsize|$newsize|$t"
    row+=$(awk -v p="$psize" -v n="$newsize" -v ms="$make_s" -v mk="$make_kb" \
               -v as="$apply_s" -v ak="$apply_kb" 'BEGIN {
      printf "|%d|%.2f|%.2f|%.1f|%.0f|%.2f|%.1f|%.0f", p, 100 * p / (n ? n : 1),
             ms, (ms > 0) ? n / 1e6 / ms : 0, mk / 1024,
             as, (as > 0) ? n / 1e6 / as : 0, ak / 1024 }')
    echo "$row" | tr '|' '\t' >>"$work/table"
    rm -f "$patch" "$out"
  done
  echo "compare: $pair done" >&2
done

column -t -s $'\t' "$work/table"

golden=${GOLDEN:-$(dirname "$0")/golden.txt}
if [ -f "$golden" ]; then
  echo
  echo "golden check of $vornmake against $golden:"
  status=0
  GOLDEN=$golden bash "$(dirname "$0")/golden.sh" check "$corpus" "$vornmake" || status=$?
  [ "$status" -ne 1 ] || exit 1
fi
