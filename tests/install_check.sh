#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks the installed tree as a
# user would meet it: the programs run, `man` finds and renders both pages
# without warnings, bash and zsh load the completions by themselves, a C
# program builds on libvorn through pkg-config and find_package, shared and
# static. As root, it also builds the three Debian packages, inspects them,
# installs them with dpkg and removes them again, leaving the system as it
# found it.
#   bash tests/install_check.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built CMake build folder)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
programs=(vornmake vornmend)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# The packages and the installed files of each, relative to the prefix;
# nothing else may be installed.
packages=(vornmake libvorn0 libvorn-dev)
files_vornmake=(
  bin/vornmake
  bin/vornmend
  share/bash-completion/completions/vornmake
  share/bash-completion/completions/vornmend
  share/man/man1/vornmake.1.gz
  share/man/man1/vornmend.1.gz
  share/zsh/vendor-completions/_vornmake
  share/zsh/vendor-completions/_vornmend
)
files_libvorn0=(
  lib/libvorn.so.0
  lib/libvorn.so.0.2.0
)
files_libvorn_dev=(
  include/vorn/vorn.h
  lib/cmake/vorn/vornConfig.cmake
  lib/cmake/vorn/vornConfigVersion.cmake
  lib/libvorn.a
  lib/libvorn.so
  lib/pkgconfig/vorn.pc
)
expected_files=("${files_vornmake[@]}" "${files_libvorn0[@]}" "${files_libvorn_dev[@]}")
# The Python package, built when the build has it; only its Debian package
# installs it (`cmake --install` leaves it to pip).
python=/usr/bin/python3
files_python3_vorn=()
deb_files=("${expected_files[@]}")
if [ "$(sed -n 's/^VORN_PYTHON_BUILT:[A-Z]*=//p' "$build/CMakeCache.txt")" = ON ]; then
  packages+=(python3-vorn)
  ext_suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  python_minor=$("$python" -c 'import sys; print(sys.version_info[1])')
  files_python3_vorn=()
  for f in __init__.py __init__.pyi py.typed "_vorn$ext_suffix"; do
    files_python3_vorn+=("lib/python3/dist-packages/vorn/$f")
  done
  deb_files+=("${files_python3_vorn[@]}")
fi
package_files() {  # package_files PACKAGE: its files, sorted
  local -n list="files_${1//-/_}"
  printf '%s\n' "${list[@]}" | LC_ALL=C sort
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install-check.XXXXXX")
installed=""  # set while the package may be on the system
cleanup() {
  if [ -n "$installed" ]; then
    echo "removing ${packages[*]} left installed by a failed check" >&2
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
# Nothing the shells below do may read or write the real home folder.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
cache_value() {  # cache_value NAME: the value of NAME in the CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
# same_list WHAT EXPECTED ACTUAL: both are newline-separated sorted lists.
same_list() {
  if [ "$2" != "$3" ]; then
    fail "$1 differ from what is expected:"
    diff <(echo "$2") <(echo "$3") >&2 || true
  fi
}
expected_sorted=$(printf '%s\n' "${expected_files[@]}" | LC_ALL=C sort)

# --- the install tree -------------------------------------------------------
prefix="$work/prefix"
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install failed"
  exit 1
fi
same_list "installed files" "$expected_sorted" \
  "$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)"

for p in "${programs[@]}"; do
  exe="$prefix/bin/$p"
  if [ ! -x "$exe" ]; then
    fail "$exe is not an executable"
  elif ! out=$("$exe" --help 2>&1); then
    fail "$p --help exited with $?"
  elif [[ "$out" != "usage: $p "* ]]; then
    fail "$p --help does not print its usage: $out"
  fi

  page="$prefix/share/man/man1/$p.1.gz"
  if ! gzip -t "$page" 2>/dev/null; then
    fail "$page is not gzip-compressed"
  fi
  # `man vornmake` must find the page through the prefix, as man does for
  # /usr and /usr/local.
  found=$(MANPATH="$prefix/share/man" man -w "$p" 2>&1) || true
  [ "$found" = "$page" ] || fail "man -w $p found '$found', not $page"
  warnings=$(MANWIDTH=80 man -l --warnings=w "$page" 2>&1 >/dev/null) || true
  [ -z "$warnings" ] || fail "man warns about $p.1: $warnings"
  rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b) || true
  if ! grep -q '^NAME' <<<"$rendered" || ! grep -q '^SYNOPSIS' <<<"$rendered" ||
     ! grep -q -- "--help" <<<"$rendered"; then
    fail "man -l does not render $p.1 with NAME, SYNOPSIS and its flags: $rendered"
  fi

  # bash: the script defines the function and registers it for the program.
  bash_file="$prefix/share/bash-completion/completions/$p"
  compspec=$(bash --norc --noprofile -c 'source "$1" && complete -p "$2"' _ "$bash_file" "$p" 2>&1) ||
    fail "sourcing $bash_file does not register a completion for $p: $compspec"
  [[ "$compspec" == *"-F _${p}_bash_autocomplete"* ]] ||
    fail "$p completes with '$compspec', not _${p}_bash_autocomplete"
  # bash-completion finds the script by itself (no manual sourcing), through
  # the prefix's share folder, and the completion offers the program's flags.
  if [ -r /usr/share/bash-completion/bash_completion ]; then
    words=$(PATH="$prefix/bin:$PATH" XDG_DATA_DIRS="$prefix/share" \
      bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        __load_completion "$1" && complete -p "$1" >/dev/null || exit 1
        COMP_WORDS=("$1" --he); COMP_CWORD=1
        "_$1_bash_autocomplete"
        printf "%s\n" "${COMPREPLY[@]}"' _ "$p" 2>&1) ||
      fail "bash-completion does not load the completion of $p: $words"
    [ "$words" = "--help" ] || fail "bash completes '$p --he' to '$words', not --help"
  else
    echo "note: bash-completion is not installed; its loading of $p is not checked"
  fi

  # zsh: an interactive zsh that has the folder in its fpath and runs
  # compinit, as Debian's does for /usr/share/zsh/vendor-completions,
  # completes the flag on the first Tab; the command line then runs.
  zsh_dir="$prefix/share/zsh/vendor-completions"
  if command -v zsh >/dev/null && zsh -f -c 'zmodload zsh/zpty' 2>/dev/null; then
    zdot="$work/zsh-$p"
    mkdir -p "$zdot"
    cat >"$zdot/.zshrc" <<EOF
fpath=("$zsh_dir" \$fpath)
path=("$prefix/bin" \$path)
autoload -Uz compinit && compinit -u -d "$zdot/.zcompdump"
PS1='READY> '
EOF
    cat >"$zdot/type.zsh" <<'EOF'
zmodload zsh/zpty
zpty z zsh -d -i
zpty -r z out '*READY> ' || exit 1
zpty -w -n z "$1 --he"$'\t'" ; print FIN''ISHED"$'\n'
zpty -r z out '*FINISHED*' || exit 1
print -r -- "$out"
zpty -d z
EOF
    out=$(ZDOTDIR="$zdot" TERM=xterm timeout 60 zsh -f "$zdot/type.zsh" "$p" 2>&1) || true
    grep -q "usage: $p " <<<"$out" ||
      fail "zsh does not complete '$p --he' to --help on the first Tab: $out"
  else
    echo "note: zsh with its zpty module is not installed; the zsh completion of $p is only read"
    grep -qx "#compdef $p" "$zsh_dir/_$p" || fail "_$p has no '#compdef $p' line"
  fi
done

# --- a C program on the installed libvorn -----------------------------------
# Built once through pkg-config, once through find_package, and linked
# statically; each round-trips a patch and writes the patch of two files,
# which must be vornmake's.
cc=${CC:-cc}
san=()
if [ "$(cache_value VORN_SANITIZE)" = ON ]; then san=(-fsanitize=address,undefined); fi
consumer_src="$source_dir/tests/consumer"
head -c 20000 /dev/urandom >"$work/old"
{ head -c 7000 "$work/old"; echo inserted; tail -c 12000 "$work/old"; } >"$work/new"
"$prefix/bin/vornmake" "$work/old" "$work/new" "$work/program.patch" 2>/dev/null ||
  fail "the installed vornmake failed"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
needs_libvorn() { readelf -d "$1" | grep -q 'NEEDED.*\[libvorn\.so\.0\]'; }
check_consumer() {  # check_consumer HOW EXE SHARED(1/0)
  local out
  rm -f "$work/consumer.patch"
  if ! out=$(LD_LIBRARY_PATH="$prefix/lib" "$2" "$work/old" "$work/new" "$work/consumer.patch" 2>&1); then
    fail "the consumer built $1 failed: $out"
  elif ! cmp -s "$work/consumer.patch" "$work/program.patch"; then
    fail "the consumer built $1 wrote another patch than vornmake"
  fi
  if [ "$3" = 1 ] && ! needs_libvorn "$2"; then
    fail "the consumer built $1 does not load libvorn.so.0"
  elif [ "$3" = 0 ] && needs_libvorn "$2"; then
    fail "the consumer built $1 loads libvorn.so.0, linked statically"
  fi
}
if ! command -v pkg-config >/dev/null; then
  fail "pkg-config is not installed"
elif ! "$cc" "${san[@]}" -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags vorn) \
    "$consumer_src/vorn_consumer.c" -o "$work/consumer-pc" $(pkg-config --libs vorn) \
    >"$work/cc.log" 2>&1; then
  cat "$work/cc.log" >&2
  fail "the consumer does not build through pkg-config"
else
  check_consumer "through pkg-config" "$work/consumer-pc" 1
fi
if ! "$cc" "${san[@]}" -std=c99 $(pkg-config --cflags vorn) "$consumer_src/vorn_consumer.c" \
    -o "$work/consumer-static" -Wl,-Bstatic -lvorn -Wl,-Bdynamic \
    $(pkg-config --static --libs vorn | sed 's/ -lvorn\b//') >"$work/cc.log" 2>&1; then
  cat "$work/cc.log" >&2
  fail "the consumer does not link statically with pkg-config --static"
else
  check_consumer "statically through pkg-config --static" "$work/consumer-static" 0
fi
for static in OFF ON; do
  dir="$work/consumer-cmake-$static"
  if ! { cmake -S "$consumer_src" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
           -DVORN_CONSUMER_STATIC=$static -DCMAKE_C_FLAGS="${san[*]}" \
           -DCMAKE_EXE_LINKER_FLAGS="${san[*]}" && cmake --build "$dir"; } \
       >"$work/cmake-consumer.log" 2>&1; then
    cat "$work/cmake-consumer.log" >&2
    fail "the consumer does not build through find_package (static: $static)"
  else
    check_consumer "through find_package (static: $static)" "$dir/vorn_consumer" \
      "$([ $static = ON ] && echo 0 || echo 1)"
  fi
done

# --- the Python package through pip, on the installed libvorn ---------------
# As the README says: in a virtual environment on Debian's python3, offline,
# `pip install --no-build-isolation` and a wheel, built on the installed
# libvorn through pkg-config; the wheel then goes into a fresh environment.
# Each import round-trips a patch and makes vornmake's patch of two files.
python_check='
import sys, vorn
old, new, want = (open(p, "rb").read() for p in sys.argv[1:4])
patch = vorn.make(old, new)
assert patch == want, "the patch is not vornmake'"'"'s"
assert vorn.apply(old, patch) == new
assert vorn.__version__ == vorn.library_version == sys.argv[4], vorn.library_version
print(vorn.__file__)
'
check_python() {  # check_python HOW PYTHON: imports vorn from PYTHON's site
  local out
  if ! out=$(cd "$work" && env -u PYTHONPATH "$2" -c "$python_check" "$work/old" \
               "$work/new" "$work/program.patch" "$(cache_value CMAKE_PROJECT_VERSION)" 2>&1); then
    fail "vorn $1 does not round-trip: $out"
  elif [[ "$out" == "$source_dir"/* ]]; then
    fail "vorn $1 was imported from the source tree: $out"
  elif readelf -d "$(dirname "$out")"/_vorn*.so | grep -q 'NEEDED.*libvorn'; then
    fail "vorn $1 loads libvorn.so: its module must hold libvorn"
  fi
}
if [ ${#files_python3_vorn[@]} -gt 0 ]; then
  # pip builds in the folder it is given: a copy keeps the tree clean.
  cp -r "$source_dir/python" "$work/python-src"
  rm -rf "$work/python-src/build" "$work/python-src"/*.egg-info
  pip_quiet=(--quiet --no-index --disable-pip-version-check)
  if ! { "$python" -m venv --system-site-packages "$work/venv-pip" &&
         "$work/venv-pip/bin/python" -m pip install "${pip_quiet[@]}" \
           --no-build-isolation "$work/python-src" &&
         "$work/venv-pip/bin/python" -m pip wheel "${pip_quiet[@]}" --no-deps \
           --no-build-isolation -w "$work/wheels" "$work/python-src"; } \
       >"$work/pip.log" 2>&1; then
    cat "$work/pip.log" >&2
    fail "pip does not install or build a wheel of the Python package"
  else
    check_python "installed by pip" "$work/venv-pip/bin/python"
    wheels=("$work"/wheels/vorn-*.whl)
    if [ ${#wheels[@]} -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
      fail "pip wheel made ${wheels[*]}, not one wheel of vorn"
    elif ! { "$python" -m venv "$work/venv-wheel" &&
             "$work/venv-wheel/bin/python" -m pip install "${pip_quiet[@]}" "${wheels[0]}"; } \
           >"$work/pip.log" 2>&1; then
      cat "$work/pip.log" >&2
      fail "the wheel does not install into a fresh virtual environment"
    else
      check_python "from the wheel" "$work/venv-wheel/bin/python"
    fi
  fi

  # A fresh checkout, read-only, with no libvorn for pkg-config to find: pip
  # builds the tree's libvorn itself, outside the checkout, and as an
  # unprivileged user when this runs as root.
  checkout="$work/checkout"
  mkdir -p "$checkout"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z | xargs -0 cp --parents -t "$checkout")
  else
    tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$checkout" -xf -
  fi
  chmod -R a-w "$checkout"
  as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    chmod 755 "$work"
    mkdir -p "$work/user" && chown 65534:65534 "$work/user"
  else
    mkdir -p "$work/user"
  fi
  before=$(ls -lR "$checkout" | md5sum)
  if ! (cd "$work/user" && "${as_user[@]}" env -u PKG_CONFIG_PATH HOME="$work/user" \
          CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-8}" bash -c '
          "$1" -m venv --system-site-packages venv &&
          venv/bin/python -m pip install "${@:3}" --no-build-isolation "$2/python" &&
          venv/bin/python -m pip wheel "${@:3}" --no-deps --no-build-isolation -w wheels "$2/python"
        ' _ "$python" "$checkout" "${pip_quiet[@]}") >"$work/pip-tree.log" 2>&1; then
    cat "$work/pip-tree.log" >&2
    fail "pip does not install or build a wheel from a read-only checkout without PKG_CONFIG_PATH"
  else
    check_python "installed by pip from a read-only checkout" "$work/user/venv/bin/python"
    [ -f "$(echo "$work"/user/wheels/vorn-*.whl)" ] ||
      fail "pip wheel from a read-only checkout made no wheel of vorn"
  fi
  [ "$(ls -lR "$checkout" | md5sum)" = "$before" ] || fail "the pip build wrote into the checkout"
  chmod -R u+w "$checkout"
fi

# --- the Debian packages ----------------------------------------------------
skip=""
if [ "$(cache_value VORN_SANITIZE)" = ON ]; then
  skip="this is a sanitizer build"
elif [ "$(id -u)" -ne 0 ]; then
  skip="not running as root"
else
  for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps cpack flock file; do
    command -v "$tool" >/dev/null || { skip="$tool is not installed"; break; }
  done
fi
if [ -z "$skip" ]; then
  # One run at a time on this machine, whatever the build folder.
  exec 9</var/lib/dpkg
  flock -w 600 9 || { fail "could not lock /var/lib/dpkg for the package checks"; exit 1; }
  for f in "${deb_files[@]}"; do
    if [ -e "/usr/$f" ]; then skip="/usr/$f already exists"; fi
  done
  for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null) || true
    if [ -n "$status" ] && [ "${status:0:2}" != "un" ]; then
      skip="the package $package is already on this system ($status)"
    fi
  done
fi
if [ -n "$skip" ]; then
  echo "skipping the Debian package checks: $skip"
fi
if [ -z "$skip" ]; then
  cpack_ok=1
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    cpack_ok=0
  version=$(cache_value CMAKE_PROJECT_VERSION)
  arch=$(dpkg --print-architecture)
  debs=()
  for package in "${packages[@]}"; do
    deb="$work/pkg/${package}_${version}_${arch}.deb"
    if [ "$cpack_ok" -ne 1 ] || [ ! -f "$deb" ]; then
      cat "$work/cpack.log" >&2
      ls "$work/pkg" >&2 || true
      fail "cpack -G DEB did not make ${package}_${version}_${arch}.deb"
      exit 1
    fi
    debs+=("$deb")
    info=$(dpkg-deb --info "$deb")
    echo "$info"
    field() { dpkg-deb --field "$deb" "$1"; }
    case $package in
      vornmake) section=utils ;;
      libvorn0) section=libs ;;
      python3-vorn) section=python ;;
      *) section=libdevel ;;
    esac
    [ "$(field Package)" = "$package" ] || fail "Package is '$(field Package)'"
    [ "$(field Version)" = "$version" ] || fail "$package: Version is '$(field Version)', not $version"
    [ "$(field Section)" = "$section" ] || fail "$package: Section is '$(field Section)', not $section"
    [ "$(field Architecture)" = "$arch" ] || fail "$package: Architecture is '$(field Architecture)'"
    [ -n "$(field Maintainer)" ] || fail "$package has no Maintainer"
    if [ "$package" = python3-vorn ]; then
      grep -Fq "python3 (>= 3.$python_minor~), python3 (<< 3.$((python_minor + 1)))" <<<"$(field Depends)" ||
        fail "python3-vorn does not depend on python3 3.$python_minor: '$(field Depends)'"
    fi
    # The libraries libvorn calls: their development packages for a link
    # against libvorn-dev, and the libraries themselves (from
    # dpkg-shlibdeps) for the programs and the shared library.
    if [ "$package" = libvorn-dev ]; then
      needs=("libvorn0 (= $version)" libbz2-dev libdivsufsort-dev)
    else
      needs=(libbz2-1.0 libdivsufsort3)
    fi
    for need in "${needs[@]}"; do
      field Depends | tr ',' '\n' | sed 's/^ *//' |
        awk -v n="$need" '$0 == n || index($0, n " ") == 1 {found = 1} END {exit !found}' ||
        fail "$package: Depends does not name $need: '$(field Depends)'"
    done
    description=$(field Description)
    [ "$(wc -l <<<"$description")" -ge 2 ] ||
      fail "$package: the Description has no paragraph under its summary"
    same_list "files packaged in $package" "$(package_files "$package" | sed 's|^|usr/|')" \
      "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort)"
    bad_owner=$(dpkg-deb --contents "$deb" | awk '$2 != "root/root"')
    [ -z "$bad_owner" ] || fail "files not owned by root in $package: $bad_owner"
    dpkg-deb -x "$deb" "$work/extracted"
  done
  for f in bin/vornmake bin/vornmend lib/libvorn.so.0.2.0 "${files_python3_vorn[@]: -1}"; do
    file -b "$work/extracted/usr/$f" | grep -q ', stripped' ||
      fail "/usr/$f is not stripped in its package"
  done
  # The programs hold libvorn; the runtime package tells dpkg-shlibdeps
  # which package a program that links libvorn.so.0 needs.
  if readelf -d "$work/extracted/usr/bin/vornmake" | grep -q 'libvorn'; then
    fail "the packaged vornmake loads libvorn.so"
  fi
  dpkg-deb --ctrl-tarfile "${debs[1]}" | tar -xO ./shlibs 2>/dev/null |
    grep -qx "libvorn 0 libvorn0 (= $version)" ||
    fail "libvorn0 has no shlibs line 'libvorn 0 libvorn0 (= $version)'"

  # Folders the packages would create now, which removing them must take away.
  new_dirs=$(for f in "${deb_files[@]}"; do
    d=$(dirname "/usr/$f")
    while [ "$d" != /usr ]; do [ -d "$d" ] || echo "$d"; d=$(dirname "$d"); done
  done | sort -u)

  installed=1
  if ! dpkg -i "${debs[@]}" >"$work/dpkg-i.log" 2>&1; then
    cat "$work/dpkg-i.log" >&2
    fail "dpkg -i failed"
    exit 1
  fi
  for package in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${Status}' "$package")" = "install ok installed" ] ||
      fail "dpkg does not list $package as installed"
    same_list "files dpkg lists for $package" "$(package_files "$package" | sed 's|^|/usr/|')" \
      "$(dpkg -L "$package" | while read -r f; do [ -d "$f" ] || echo "$f"; done | LC_ALL=C sort)"
  done
  for p in "${programs[@]}"; do
    [ -x "/usr/bin/$p" ] || fail "/usr/bin/$p is missing after dpkg -i"
    (cd "$work" && env PATH=/usr/bin:/bin "$p" --help >/dev/null 2>&1) ||
      fail "the installed $p --help failed"
    [ "$(MANPATH=/usr/share/man man -w "$p" 2>&1)" = "/usr/share/man/man1/$p.1.gz" ] ||
      fail "man does not find the installed page of $p"
  done
  # A C program builds on the installed packages as on any system library.
  if "$cc" -std=c99 "$consumer_src/vorn_consumer.c" -o "$work/consumer-system" \
       $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs vorn) >"$work/cc.log" 2>&1; then
    "$work/consumer-system" >/dev/null 2>&1 ||
      fail "the consumer built on the installed packages failed"
  else
    cat "$work/cc.log" >&2
    fail "the consumer does not build on the installed packages"
  fi

  # Debian's python3 imports the package as any other of its own.
  if [ ${#files_python3_vorn[@]} -gt 0 ]; then
    check_python "from python3-vorn" "$python"
  fi

  if ! dpkg --purge "${packages[@]}" >"$work/dpkg-r.log" 2>&1; then
    cat "$work/dpkg-r.log" >&2
    fail "dpkg --purge failed"
    exit 1
  fi
  installed=""
  for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null) || true
    if [ -n "$status" ] && [ "${status:0:2}" != "un" ]; then
      installed=1
      fail "dpkg still knows $package after dpkg --purge ($status)"
    fi
  done
  for f in "${deb_files[@]}"; do
    [ ! -e "/usr/$f" ] || fail "/usr/$f is still there after dpkg --purge"
  done
  for d in $new_dirs; do
    [ ! -e "$d" ] || fail "$d, made by the package, is still there after dpkg --purge"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "install_check: $failures check(s) failed" >&2
  exit 1
fi
echo "install_check: the installed tree is as expected"
