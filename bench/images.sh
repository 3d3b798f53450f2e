#!/usr/bin/env bash
# Builds file-system images, old and new, from the files of a corpus: pairs
# shaped like the whole-system updates that ship as disk images.
#
#   bash bench/images.sh OUTDIR [CORPUS_DIR]
#
# CORPUS_DIR (default /work/corpus) must hold the pairs named below, as the
# shared corpus script builds them. Each image gets OUTDIR/NAME/old and
# OUTDIR/NAME/new, and OUTDIR gets a manifest.tsv (keeping the lines of other
# pairs it lists), so OUTDIR is a corpus for bench/golden.sh and
# bench/compare.sh too, beside the pairs of bench/pathological.sh if it holds
# them:
#   ext4-96m  an ext4 file system of 96 MiB holding seven programs and
#             libraries; the new one is 112 MiB, with three of them in their
#             new versions. Made by mke2fs and filled by debugfs.
#   fat-64m   a FAT file system of 64 MiB holding eight; the new one is
#             80 MiB, with four of them new. Made by mkfs.vfat and filled by
#             mcopy.
# Most of each image is free space (zeros) and file-system metadata.
#
# The images are the same bytes on every run and host: fixed UUIDs, hash
# seed, volume id, owners, modes and times, files added one by one in a fixed
# order. The script checks every image's sha256 against the one listed below
# and fails (exit 1) on a difference, which a different version of e2fsprogs,
# dosfstools or mtools may cause. IMAGES="ext4-96m" builds only some.
set -euo pipefail

out=${1:?usage: bench/images.sh OUTDIR [CORPUS_DIR]}
corpus=${2:-/work/corpus}
read -r -a names <<<"${IMAGES:-ext4-96m fat-64m}"
for p in mke2fs debugfs mkfs.vfat mcopy mmd sha256sum; do
  command -v "$p" >/dev/null || {
    echo "images: $p not found (scripts/install-deps.sh installs it)" >&2
    exit 2
  }
done

# The moment every time stamp holds: 2026-01-01 00:00:00 UTC.
epoch=1767225600
export E2FSPROGS_FAKE_TIME=$epoch
export MTOOLS_SKIP_CHECK=1
export TZ=UTC

# The sha256 of each image, old then new.
declare -A want=(
  [ext4-96m/old]=e111002836860ed4a4adb5c331109c370bc9c8db566fc24ab507ad7bb08403ef
  [ext4-96m/new]=79095ed176de4c1893dcc1202aea1ed253020c301589c712150797c37b6245a8
  [fat-64m/old]=83af69644cbec3d74ac57e194e0ff3a9d4a64879fbf4e758feff08b140ee982c
  [fat-64m/new]=b5994179133490d628081df1763b3dcdd9d501ea44878e33fc153c06761d915c
)

# The files of each image: path in the image, then corpus pair. The new
# image takes the pair's new file where the pair is marked with "+".
files_of() {
  case $1 in
    ext4-96m)
      cat <<'EOF'
/boot/vmlinuz vmlinuz
/usr/bin/git +git
/usr/bin/qemu-system-x86_64 qemu
/usr/bin/zstd zstd
/usr/lib/libc.so.6 +libc
/usr/lib/postgresql/postgres +postgres
/usr/sbin/mariadbd mariadbd
EOF
      ;;
    fat-64m)
      cat <<'EOF'
/BOOT/VMLINUZ vmlinuz
/BIN/GIT git
/BIN/QEMU +qemu
/BIN/ZSTD zstd
/LIB/LIBC.SO libc
/LIB/LIBCRYPT.SO +libcrypto
/LIB/LIBEXPAT.SO +libexpat
/LIB/LIBZSTD.SO +libzstd
EOF
      ;;
  esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# stage NAME SIDE: copies the image's files into $work/stage with fixed
# modes and times.
stage() {
  local name=$1 side=$2 path pair from
  rm -rf "$work/stage"
  mkdir -p "$work/stage"
  while read -r path pair; do
    from=$corpus/${pair#+}/old
    if [ "$side" = new ] && [ "${pair:0:1}" = + ]; then
      from=$corpus/${pair#+}/new
    fi
    [ -f "$from" ] || { echo "images: $from not found" >&2; exit 2; }
    mkdir -p "$work/stage$(dirname "$path")"
    cp "$from" "$work/stage$path"
    chmod 0755 "$work/stage$path"
  done < <(files_of "$name")
  find "$work/stage" -exec touch -h -d "@$epoch" {} +
}

# The folders of the staged tree, parents first, and its files, both sorted.
staged_dirs() { (cd "$work/stage" && find . -mindepth 1 -type d | sed 's|^\.||' | LC_ALL=C sort); }
staged_files() { (cd "$work/stage" && find . -type f | sed 's|^\.||' | LC_ALL=C sort); }

# make_ext4 IMAGE MIB: an ext4 file system of the staged files.
make_ext4() {
  local image=$1 mib=$2 p
  rm -f "$image"
  mke2fs -q -F -t ext4 -b 4096 -I 256 -L vorn \
    -U 0b7e5a1c-3d2f-4e6a-9b8c-1d2e3f405162 \
    -E hash_seed=5a1c0b7e-2f3d-6a4e-8c9b-2e1d403f6251,lazy_itable_init=0,lazy_journal_init=0,root_owner=0:0 \
    "$image" "${mib}M" >/dev/null
  {
    while read -r p; do echo "mkdir $p"; done < <(staged_dirs)
    while read -r p; do echo "write $work/stage$p $p"; done < <(staged_files)
    # debugfs takes owners and times from the staged files, the change time
    # too, which no one can set: give every inode fixed ones.
    while read -r p; do
      for f in uid gid; do echo "sif $p $f 0"; done
      for f in atime mtime ctime crtime; do echo "sif $p $f @$epoch"; done
      for f in atime_extra mtime_extra ctime_extra crtime_extra; do echo "sif $p $f 0"; done
    done < <(staged_dirs; staged_files)
  } >"$work/debugfs.cmds"
  debugfs -w -f "$work/debugfs.cmds" "$image" >/dev/null 2>"$work/debugfs.err"
  if grep -v '^debugfs ' "$work/debugfs.err" | grep -q .; then
    echo "images: debugfs failed on $image:" >&2
    cat "$work/debugfs.err" >&2
    exit 1
  fi
}

# make_fat IMAGE MIB: a FAT file system of the staged files, 2 KiB clusters.
make_fat() {
  local image=$1 mib=$2 p
  rm -f "$image"
  mkfs.vfat --invariant -F 16 -s 4 -i 1a2b3c4d -n VORN -C "$image" $((mib * 1024)) >/dev/null
  # Each folder is copied empty (mmd would stamp it with the clock's time),
  # and -m keeps the staged time stamps.
  while read -r p; do
    rm -rf "$work/empty"
    mkdir -p "$work/empty/$(basename "$p")"
    touch -d "@$epoch" "$work/empty/$(basename "$p")"
    mcopy -s -m -i "$image" "$work/empty/$(basename "$p")" "::$(dirname "$p")"
  done < <(staged_dirs)
  while read -r p; do mcopy -m -i "$image" "$work/stage$p" "::$p"; done < <(staged_files)
}

sizes_of() {
  case $1 in
    ext4-96m) echo "ext4 96 112" ;;
    fat-64m) echo "fat 64 80" ;;
    *) echo "images: unknown image $1" >&2; exit 2 ;;
  esac
}

printf 'name\tgroup\told_size\tnew_size\torigin\n' >"$work/manifest"
failures=0
for name in "${names[@]}"; do
  read -r kind old_mib new_mib < <(sizes_of "$name")
  mkdir -p "$out/$name"
  for side in old new; do
    stage "$name" "$side"
    mib=$old_mib
    [ "$side" = new ] && mib=$new_mib
    "make_$kind" "$out/$name/$side" "$mib"
    got=$(sha256sum "$out/$name/$side" | cut -d' ' -f1)
    if [ "$got" = "${want[$name/$side]}" ]; then
      echo "images: $name/$side ok, sha256 ${got:0:12}"
    else
      echo "images: $name/$side has sha256 $got, not ${want[$name/$side]}" >&2
      failures=$((failures + 1))
    fi
  done
  printf '%s\timage\t%s\t%s\t%s\n' "$name" "$(stat -c %s "$out/$name/old")" \
    "$(stat -c %s "$out/$name/new")" "generated: bench/images.sh $name" >>"$work/manifest"
done
# Other pairs of OUTDIR's manifest (bench/pathological.sh writes one) stay.
if [ -f "$out/manifest.tsv" ]; then
  tail -n +2 "$out/manifest.tsv" | awk -F'\t' -v ours="${names[*]}" '
    BEGIN { n = split(ours, a, " "); for (i = 1; i <= n; i++) skip[a[i]] = 1 }
    !($1 in skip)' >>"$work/manifest"
fi
cp "$work/manifest" "$out/manifest.tsv"
[ "$failures" -eq 0 ] || { echo "images: $failures images differ from the listed bytes" >&2; exit 1; }
