#!/usr/bin/env bash
# Builds a pair of large ext4 images, old and new, the way a whole-system
# update ships them, then times vornmake against xdelta3 on it.
#
#   bash bench/ext4_pair.sh OUTDIR [MIB [CORPUS_DIR]]
#
# OUTDIR gets old (an image of MIB MiB, default 3072) and new (NEW_MIB,
# default MIB + MIB/12, 3328 for 3 GiB), built by mke2fs -d from two staged
# trees:
#   usr/lib  the old files of every pair of CORPUS_DIR (default
#            /work/corpus); the new tree holds their new files (updated);
#   data     seeded blobs of 32 MiB, to about 72 % of the image in all:
#            random bytes, text of sixteen letters, or random 4 KiB blocks
#            among zero ones, in turn. In the new tree every seventh (from
#            the fourth) is removed, every fifth (from the second) has four
#            4 KiB blocks of each MiB changed, and new blobs are added, as
#            many as were removed and one more per 400 MiB of image.
# The rest of each image is free space and file-system metadata. The bytes
# are the same on every run with the same corpus and e2fsprogs: fixed
# UUID, hash seed, owners, modes and times (debugfs sets every inode's
# times after mke2fs -d, which takes the change times of the staged files).
# The script prints each image's sha256.
#
# Then, unless RUN=0, it runs under `ulimit -v LIMIT_KIB` (default
# 16777216): VORNMAKE (default build/cmd/vornmake/vornmake) on every
# processor, and `xdelta3 -e -9 -S lzma -B 2147483648`, one after the
# other, each under /usr/bin/time (wall time, peak memory), and rebuilds
# the new image from each patch (VORNMEND, default
# build/cmd/vornmend/vornmend, and xdelta3 -d) to compare it with cmp.
# The staged trees are removed once the images are built; OUTDIR needs
# about 2.2 * MIB MiB of disk and keeps the images and patches.
set -euo pipefail

out=${1:?usage: bench/ext4_pair.sh OUTDIR [MIB [CORPUS_DIR]]}
mib=${2:-3072}
corpus=${3:-/work/corpus}
build=${BUILD_DIR:-build}
vornmake=${VORNMAKE:-$build/cmd/vornmake/vornmake}
vornmend=${VORNMEND:-$build/cmd/vornmend/vornmend}
limit=${LIMIT_KIB:-16777216}
for p in mke2fs debugfs python3 sha256sum; do
  command -v "$p" >/dev/null || {
    echo "ext4_pair: $p not found (scripts/install-deps.sh installs it)" >&2
    exit 2
  }
done
epoch=1767225600
export E2FSPROGS_FAKE_TIME=$epoch
export TZ=UTC
mkdir -p "$out"
stage=$out/stage
rm -rf "$stage"
trap 'rm -rf "$stage"' EXIT

python3 - "$stage" "$corpus" "$mib" <<'EOF'
import os, random, sys

stage, corpus, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
blob = 32 << 20
pairs = sorted(n for n in os.listdir(corpus)
               if os.path.isfile(os.path.join(corpus, n, 'old')))
held = sum(os.path.getsize(os.path.join(corpus, n, 'old')) for n in pairs)
count = max(0, (mib * 18 // 25 - (held >> 20)) // 32)
letters = bytes(b'etaoinshrdlucmfw' * 16)

def make_blob(seed):
    rng = random.Random(seed)
    kind = seed % 3
    if kind == 0:
        return rng.randbytes(blob)
    if kind == 1:
        return rng.randbytes(blob).translate(letters)
    data = bytearray(blob)
    for at in range(0, blob, 4096):
        if rng.random() < 0.4:
            data[at:at + 4096] = rng.randbytes(4096)
    return bytes(data)

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)

for side in ('old', 'new'):
    for name in pairs:
        with open(os.path.join(corpus, name, side), 'rb') as f:
            write(os.path.join(stage, side, 'usr', 'lib', name), f.read())
removed = 0
for i in range(count):
    data = make_blob(i)
    path = 'data/blob-%04d' % i
    write(os.path.join(stage, 'old', path), data)
    if i % 7 == 3:
        removed += 1
        continue
    if i % 5 == 1:
        rng = random.Random(100000 + i)
        data = bytearray(data)
        for mb in range(0, blob, 1 << 20):
            for _ in range(4):
                at = mb + rng.randrange(256) * 4096
                data[at:at + 4096] = rng.randbytes(4096)
    write(os.path.join(stage, 'new', path), data)
for k in range(removed + mib // 400):
    write(os.path.join(stage, 'new', 'data/added-%04d' % k),
          make_blob(count + k))
EOF

# make_image TREE IMAGE MIB
make_image() {
  local tree=$1 image=$2 size=$3
  find "$tree" -exec touch -h -d "@$epoch" {} +
  rm -f "$image"
  mke2fs -q -F -t ext4 -b 4096 -I 256 -L vorn \
    -U 0b7e5a1c-3d2f-4e6a-9b8c-1d2e3f405162 \
    -E hash_seed=5a1c0b7e-2f3d-6a4e-8c9b-2e1d403f6251,lazy_itable_init=0,lazy_journal_init=0,root_owner=0:0 \
    -d "$tree" "$image" "${size}M" >/dev/null
  (cd "$tree" && find . -mindepth 1 | sed 's|^\.||' | LC_ALL=C sort) |
    while read -r p; do
      for f in uid gid; do echo "sif $p $f 0"; done
      for f in atime mtime ctime crtime; do echo "sif $p $f @$epoch"; done
      for f in atime_extra mtime_extra ctime_extra crtime_extra; do
        echo "sif $p $f 0"
      done
    done >"$out/debugfs.cmds"
  debugfs -w -f "$out/debugfs.cmds" "$image" >/dev/null 2>&1
  rm -f "$out/debugfs.cmds"
}
make_image "$stage/old" "$out/old" "$mib"
make_image "$stage/new" "$out/new" "${NEW_MIB:-$((mib + mib / 12))}"
rm -rf "$stage"
ls -l "$out/old" "$out/new"
(cd "$out" && sha256sum old new)

[ "${RUN:-1}" = 0 ] && exit 0
for p in "$vornmake" "$vornmend" /usr/bin/time; do
  [ -x "$p" ] || { echo "ext4_pair: $p not found" >&2; exit 2; }
done
command -v xdelta3 >/dev/null || { echo "ext4_pair: xdelta3 not found" >&2; exit 2; }
run() {
  (ulimit -v "$limit"
   /usr/bin/time -f "%e s wall, %U s user, peak %M KB" "$@")
}
echo "vornmake under ulimit -v $limit:"
run "$vornmake" "$out/old" "$out/new" "$out/patch.vorn"
echo "xdelta3 -e -9 -S lzma -B 2147483648 under ulimit -v $limit:"
run xdelta3 -e -f -9 -S lzma -B 2147483648 -s "$out/old" "$out/new" \
  "$out/patch.xd3"
ls -l "$out/patch.vorn" "$out/patch.xd3"
"$vornmend" "$out/old" "$out/rebuilt" "$out/patch.vorn"
cmp "$out/new" "$out/rebuilt"
xdelta3 -d -f -s "$out/old" "$out/patch.xd3" "$out/rebuilt"
cmp "$out/new" "$out/rebuilt"
rm -f "$out/rebuilt"
echo "both rebuild the new image"
