#!/usr/bin/env bash
# Builds a pair whose old file is just past 2 GiB, where the engine takes
# 5-byte suffix array entries and no lcp index, and times vornmake on it.
#
#   bash bench/large_pair.sh OUTDIR [CORPUS_DIR [IMAGES_DIR]]
#
# OUTDIR gets old and new:
#   old  the old files of every pair of CORPUS_DIR (default /work/corpus) and
#        of IMAGES_DIR (default /work/images, from bench/images.sh) in name
#        order, then 1200 MiB of seeded random bytes, then zeros up to
#        2^31 + 1 MiB bytes;
#   new  their new files in the same order, every sixth MiB of the random
#        bytes with four blocks of 4 KiB changed, then 12 MiB of zeros
#        (about 620 MB).
# Then it runs VORNMAKE (default build/cmd/vornmake/vornmake) on every
# processor and, with ONE_CORE=N, once more under taskset -c N, each under
# /usr/bin/time, rebuilds the new file with VORNMEND (default
# build/cmd/vornmend/vornmend) and compares it with cmp.
#
# The run needs about 15 GB of memory: 5 bytes of suffix array per old byte
# and the sort's working area of 0.37, the two files and the new file's
# buffer.
set -euo pipefail

out=${1:?usage: bench/large_pair.sh OUTDIR [CORPUS_DIR [IMAGES_DIR]]}
corpus=${2:-/work/corpus}
images=${3:-/work/images}
build=${BUILD_DIR:-build}
vornmake=${VORNMAKE:-$build/cmd/vornmake/vornmake}
vornmend=${VORNMEND:-$build/cmd/vornmend/vornmend}
for p in "$vornmake" "$vornmend" /usr/bin/time; do
  [ -x "$p" ] || { echo "large_pair: $p not found" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "large_pair: python3 not found" >&2; exit 2; }
mkdir -p "$out"

python3 - "$out" "$corpus" "$images" <<'EOF'
import os, random, sys

out, dirs = sys.argv[1], sys.argv[2:]
rng = random.Random(2027)
limit = (1 << 31) + (1 << 20)
pairs = [os.path.join(d, name) for d in dirs for name in sorted(os.listdir(d))
         if os.path.isfile(os.path.join(d, name, 'old'))]
with open(os.path.join(out, 'old'), 'wb') as old, \
     open(os.path.join(out, 'new'), 'wb') as new:
    for pair in pairs:
        for name, f in (('old', old), ('new', new)):
            with open(os.path.join(pair, name), 'rb') as src:
                f.write(src.read())
    for i in range(1200):
        block = rng.randbytes(1 << 20)
        old.write(block)
        if i % 6 == 0:
            block = bytearray(block)
            for _ in range(4):
                at = rng.randrange(len(block) - 4096)
                block[at:at + 4096] = rng.randbytes(4096)
            new.write(block)
    if old.tell() > limit:
        sys.exit('large_pair: the inputs pass 2 GiB already')
    old.write(bytes(limit - old.tell()))
    new.write(bytes(12 << 20))
EOF
ls -l "$out/old" "$out/new"

run() {
  /usr/bin/time -f "%e s wall, %U s user, %S s sys, peak %M KB" "$@"
}
echo "vornmake, every processor:"
run "$vornmake" "$out/old" "$out/new" "$out/patch"
ls -l "$out/patch"
if [ -n "${ONE_CORE:-}" ]; then
  echo "vornmake, taskset -c $ONE_CORE:"
  run taskset -c "$ONE_CORE" "$vornmake" "$out/old" "$out/new" "$out/patch1"
  cmp "$out/patch" "$out/patch1"
  rm -f "$out/patch1"
fi
echo "vornmend:"
run "$vornmend" "$out/old" "$out/rebuilt" "$out/patch"
cmp "$out/new" "$out/rebuilt"
rm -f "$out/rebuilt"
echo "large_pair: rebuilt file equal"
