#!/usr/bin/env bash
# Keeps vornmake's patch bytes fixed over a corpus of real file pairs.
#
#   bash bench/golden.sh record CORPUS_DIR [VORNMAKE]
#   bash bench/golden.sh check  CORPUS_DIR [VORNMAKE]
#
# CORPUS_DIR holds one folder per pair with the files old and new (and, as
# the shared corpus script builds it, a manifest.tsv whose first column names
# the pairs; without one every folder with old and new is a pair). VORNMAKE
# defaults to build/cmd/vornmake/vornmake.
#
# record makes a patch for every pair and writes the list (default
# bench/golden.txt beside this script; GOLDEN=FILE names another): one line
# per pair with the name, size and sha256 of old, of new and of the patch.
#
# check makes every listed patch again and compares it with the list. Each
# pair gets one line:
#   ok        the patch is the recorded one, byte for byte
#   DIFFERS   the patch is not the recorded one
#   FAILED    vornmake failed on the pair
#   changed   old or new is not the file the list was recorded from: the pair
#             was not checked
#   missing   the pair's old or new is not in CORPUS_DIR: not checked
#   unlisted  a pair of CORPUS_DIR that the list does not name: not checked
# and a summary follows. Exit status: 0 when every listed pair matched; 1
# when a patch differed or vornmake failed; 3 when none differed but some
# listed pairs could not be checked (changed or missing); 2 for a usage
# error. Unlisted pairs are reported and leave the status alone.
#
# PAIRS="a b" limits either command to those pairs (record then rewrites
# only their lines and keeps the others). JOBS=N runs N pairs at once
# (default 1; each vornmake holds about 17 bytes per byte of its pair).
set -euo pipefail

usage() {
  echo "usage: bench/golden.sh record|check CORPUS_DIR [VORNMAKE]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
mode=$1
corpus=$2
vornmake=${3:-build/cmd/vornmake/vornmake}
golden=${GOLDEN:-$(dirname "$0")/golden.txt}
jobs=${JOBS:-1}
case $mode in record | check) ;; *) usage ;; esac
[ -d "$corpus" ] || { echo "golden: $corpus is not a folder" >&2; exit 2; }
[ -x "$vornmake" ] || { echo "golden: $vornmake not found" >&2; exit 2; }
if [ "$mode" = check ] && [ ! -f "$golden" ]; then
  echo "golden: no list $golden (run record first)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The pairs of the corpus, in manifest order.
if [ -f "$corpus/manifest.tsv" ]; then
  mapfile -t corpus_pairs < <(tail -n +2 "$corpus/manifest.tsv" | cut -f1)
else
  mapfile -t corpus_pairs < <(cd "$corpus" && for d in */; do
    [ -f "$d/old" ] && [ -f "$d/new" ] && echo "${d%/}"; done)
fi

# The list without its comment lines: name, old size, old sha256, new size,
# new sha256, patch size, patch sha256, tab-separated.
entries=$work/entries
if [ -f "$golden" ]; then
  grep -v '^#' "$golden" | grep -v '^$' >"$entries" || true
else
  : >"$entries"
fi
listed() { cut -f1 "$entries"; }

if [ -n "${PAIRS:-}" ]; then
  read -r -a pairs <<<"$PAIRS"
elif [ "$mode" = record ]; then
  pairs=("${corpus_pairs[@]}")
else
  mapfile -t pairs < <(listed)
fi
[ ${#pairs[@]} -gt 0 ] || { echo "golden: no pairs" >&2; exit 2; }

sha() { sha256sum "$1" | cut -d' ' -f1; }
size() { stat -c %s "$1"; }

# one_pair NAME: makes the pair's patch and writes the pair's result line to
# $work/NAME.result: "STATUS<tab>MESSAGE" for check, the list line for record.
one_pair() {
  local name=$1 dir=$corpus/$1 res=$work/$1.result
  local patch=$work/$1.patch err=$work/$1.stderr
  if [ ! -f "$dir/old" ] || [ ! -f "$dir/new" ]; then
    printf 'missing\tno %s/old or %s/new in %s\n' "$name" "$name" "$corpus" >"$res"
    return
  fi
  local old_size old_sha new_size new_sha
  old_size=$(size "$dir/old")
  old_sha=$(sha "$dir/old")
  new_size=$(size "$dir/new")
  new_sha=$(sha "$dir/new")
  local want=""
  if [ "$mode" = check ]; then
    want=$(awk -F'\t' -v n="$name" '$1 == n' "$entries")
    local w_old w_new
    w_old=$(cut -f3 <<<"$want")
    w_new=$(cut -f5 <<<"$want")
    if [ "$w_old" != "$old_sha" ] || [ "$w_new" != "$new_sha" ]; then
      local what=""
      [ "$w_old" = "$old_sha" ] ||
        what="old sha256 $(cut -c1-12 <<<"$old_sha") (recorded $(cut -c1-12 <<<"$w_old"))"
      [ "$w_new" = "$new_sha" ] ||
        what="${what:+$what, }new sha256 $(cut -c1-12 <<<"$new_sha") (recorded $(cut -c1-12 <<<"$w_new"))"
      printf 'changed\tinputs are not the recorded ones: %s\n' "$what" >"$res"
      return
    fi
  fi
  local start end secs
  start=$(date +%s.%N)
  if ! "$vornmake" "$dir/old" "$dir/new" "$patch" >/dev/null 2>"$err"; then
    printf 'FAILED\tvornmake failed: %s\n' "$(tail -n 1 "$err")" >"$res"
    rm -f "$patch" "$err"
    return
  fi
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  local p_size p_sha
  p_size=$(size "$patch")
  p_sha=$(sha "$patch")
  rm -f "$patch" "$err"
  if [ "$mode" = record ]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$old_size" "$old_sha" \
      "$new_size" "$new_sha" "$p_size" "$p_sha" >"$res"
    printf '%s\n' "$secs" >"$res.secs"
    return
  fi
  local w_size w_sha
  w_size=$(cut -f6 <<<"$want")
  w_sha=$(cut -f7 <<<"$want")
  if [ "$p_sha" = "$w_sha" ]; then
    printf 'ok\tpatch %s bytes, sha256 %.12s, %s s\n' "$p_size" "$p_sha" "$secs" >"$res"
  else
    printf 'DIFFERS\tpatch %s bytes, sha256 %.12s; recorded %s bytes, sha256 %.12s\n' \
      "$p_size" "$p_sha" "$w_size" "$w_sha" >"$res"
  fi
}

# show NAME: prints the pair's line as soon as its result is in.
show() {
  local name=$1
  if [ "$mode" = record ]; then
    if [ "$(cut -f1 "$work/$name.result")" = "$name" ]; then
      printf 'recorded  %-16s patch %s bytes, %s s\n' "$name" \
        "$(cut -f6 "$work/$name.result")" "$(cat "$work/$name.result.secs")"
    else
      printf '%-9s %-16s %s\n' "$(cut -f1 "$work/$name.result")" "$name" \
        "$(cut -f2- "$work/$name.result")"
    fi
  else
    printf '%-9s %-16s %s\n' "$(cut -f1 "$work/$name.result")" "$name" \
      "$(cut -f2- "$work/$name.result")"
  fi
}

# A pair named in PAIRS that the list lacks cannot be checked: it counts as
# missing.
started=$(date +%s)
running=0
for name in "${pairs[@]}"; do
  if [ "$mode" = check ] && ! listed | grep -qxF -- "$name"; then
    printf 'unlisted\tthe list has no line for this pair\n' >"$work/$name.result"
    [ "$jobs" -gt 1 ] || show "$name"
    continue
  fi
  if [ "$jobs" -le 1 ]; then
    one_pair "$name"
    show "$name"
  else
    one_pair "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
  fi
done
wait
if [ "$jobs" -gt 1 ]; then
  for name in "${pairs[@]}"; do show "$name"; done
fi
elapsed=$(($(date +%s) - started))

if [ "$mode" = record ]; then
  failed=0
  {
    echo "# vornmake patches of the corpus pairs (bench/golden.sh record)."
    echo "# name, old size, old sha256, new size, new sha256, patch size, patch sha256"
    # With PAIRS, the lines of the other pairs are kept.
    if [ -n "${PAIRS:-}" ]; then
      mapfile -t names < <( (listed; printf '%s\n' "${pairs[@]}") | awk '!seen[$0]++')
    else
      names=("${pairs[@]}")
    fi
    for name in "${names[@]}"; do
      if [ -f "$work/$name.result" ]; then
        if [ "$(cut -f1 "$work/$name.result")" = "$name" ]; then
          cat "$work/$name.result"
        else
          failed=$((failed + 1))
        fi
      else
        awk -F'\t' -v n="$name" '$1 == n' "$entries"
      fi
    done
  } >"$work/golden.new"
  if [ "$failed" -gt 0 ]; then
    echo "golden: $failed pairs failed; $golden left as it was" >&2
    exit 1
  fi
  mv "$work/golden.new" "$golden"
  echo "golden: recorded ${#pairs[@]} pairs in $golden in ${elapsed} s"
  exit 0
fi

# Unlisted corpus pairs are only reported, after the listed ones.
if [ -z "${PAIRS:-}" ]; then
  for name in "${corpus_pairs[@]}"; do
    if ! listed | grep -qxF -- "$name"; then
      printf '%-9s %-16s %s\n' unlisted "$name" "in $corpus but not in the list"
    fi
  done
fi

count() { cat "$work"/*.result 2>/dev/null | cut -f1 | grep -cx "$1" || true; }
ok=$(count ok)
differs=$(count DIFFERS)
failed=$(count FAILED)
changed=$(count changed)
missing=$(($(count missing) + $(count unlisted)))
echo "golden: ${#pairs[@]} pairs: $ok matched, $differs differ, $failed failed," \
  "$changed with changed inputs, $missing missing (${elapsed} s)"
if [ $((differs + failed)) -gt 0 ]; then
  echo "golden: FAIL"
  exit 1
fi
if [ $((changed + missing)) -gt 0 ]; then
  echo "golden: INCOMPLETE: $((changed + missing)) pairs not checked"
  exit 3
fi
echo "golden: PASS"
