#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Run as root (or with sudo available).
set -euo pipefail

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "install-deps: not a Debian system; install the build tools and libraries" \
       "(cmake, a C++20 compiler, libbz2, libdivsufsort, GoogleTest) yourself" >&2
  exit 0
fi

packages=(cmake g++ make libbz2-dev libdivsufsort-dev libgtest-dev libbenchmark-dev bzip2 groff-base
          man-db dpkg-dev file bash-completion zsh clang libclang-rt-14-dev clang-format pkg-config
          python3-dev python3-venv python3-setuptools python3-wheel
          python3-pytest python3-mypy e2fsprogs dosfstools mtools tmux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
