#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks the installed tree as a
# user would meet it: the programs run, `man` finds and renders both pages
# without warnings, bash and zsh load the completions by themselves. As root,
# it also builds the Debian package, inspects it, installs it with dpkg and
# removes it again, leaving the system as it found it.
#   bash tests/install_check.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built CMake build folder)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
programs=(vornmake vornmend)
package=vornmake
# The installed files, relative to the prefix; nothing else may be installed.
expected_files=(
  bin/vornmake
  bin/vornmend
  share/bash-completion/completions/vornmake
  share/bash-completion/completions/vornmend
  share/man/man1/vornmake.1.gz
  share/man/man1/vornmend.1.gz
  share/zsh/vendor-completions/_vornmake
  share/zsh/vendor-completions/_vornmend
)

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install-check.XXXXXX")
installed=""  # set while the package may be on the system
cleanup() {
  if [ -n "$installed" ]; then
    echo "removing $package left installed by a failed check" >&2
    dpkg --purge "$package" >/dev/null 2>&1 || true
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

# --- the Debian package -----------------------------------------------------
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
  for f in "${expected_files[@]}"; do
    if [ -e "/usr/$f" ]; then skip="/usr/$f already exists"; fi
  done
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null) || true
  if [ -n "$status" ] && [ "${status:0:2}" != "un" ]; then
    skip="the package $package is already on this system ($status)"
  fi
fi
if [ -n "$skip" ]; then
  echo "skipping the Debian package checks: $skip"
fi
if [ -z "$skip" ]; then
  cpack_ok=1
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    cpack_ok=0
  debs=("$work"/pkg/"$package"_*.deb)
  if [ "$cpack_ok" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB did not make a $package package"
    exit 1
  fi
  deb=${debs[0]}
  version=$(cache_value CMAKE_PROJECT_VERSION)
  arch=$(dpkg --print-architecture)
  [ "$(basename "$deb")" = "${package}_${version}_${arch}.deb" ] ||
    fail "the package file is $(basename "$deb"), not ${package}_${version}_${arch}.deb"
  info=$(dpkg-deb --info "$deb")
  echo "$info"
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = "$package" ] || fail "Package is '$(field Package)'"
  [ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
  [ "$(field Section)" = utils ] || fail "Section is '$(field Section)', not utils"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
  [ -n "$(field Maintainer)" ] || fail "the package has no Maintainer"
  grep -Eq '(^|, )libbz2-[0-9.]+( |,|$)' <<<"$(field Depends)" ||
    fail "Depends does not name the bzip2 library: '$(field Depends)'"
  description=$(field Description)
  [ "$(wc -l <<<"$description")" -ge 2 ] ||
    fail "the Description has no paragraph under its summary"
  same_list "packaged files" "$(sed 's|^|usr/|' <<<"$expected_sorted")" \
    "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort)"
  bad_owner=$(dpkg-deb --contents "$deb" | awk '$2 != "root/root"')
  [ -z "$bad_owner" ] || fail "files not owned by root in the package: $bad_owner"
  dpkg-deb -x "$deb" "$work/extracted"
  for p in "${programs[@]}"; do
    file -b "$work/extracted/usr/bin/$p" | grep -q ', stripped' ||
      fail "/usr/bin/$p is not stripped in the package"
  done

  # Folders the package would create now, which removing it must take away.
  new_dirs=$(for f in "${expected_files[@]}"; do
    d=$(dirname "/usr/$f")
    while [ "$d" != /usr ]; do [ -d "$d" ] || echo "$d"; d=$(dirname "$d"); done
  done | sort -u)

  installed=1
  if ! dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1; then
    cat "$work/dpkg-i.log" >&2
    fail "dpkg -i failed"
    exit 1
  fi
  [ "$(dpkg-query -W -f='${Status}' "$package")" = "install ok installed" ] ||
    fail "dpkg does not list $package as installed"
  for p in "${programs[@]}"; do
    [ -x "/usr/bin/$p" ] || fail "/usr/bin/$p is missing after dpkg -i"
    (cd "$work" && env PATH=/usr/bin:/bin "$p" --help >/dev/null 2>&1) ||
      fail "the installed $p --help failed"
    [ "$(MANPATH=/usr/share/man man -w "$p" 2>&1)" = "/usr/share/man/man1/$p.1.gz" ] ||
      fail "man does not find the installed page of $p"
  done
  same_list "files dpkg lists for $package" "$(sed 's|^|/usr/|' <<<"$expected_sorted")" \
    "$(dpkg -L "$package" | while read -r f; do [ -d "$f" ] || echo "$f"; done | LC_ALL=C sort)"

  if ! dpkg -r "$package" >"$work/dpkg-r.log" 2>&1; then
    cat "$work/dpkg-r.log" >&2
    fail "dpkg -r failed"
    exit 1
  fi
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null) || true
  if [ -z "$status" ] || [ "${status:0:2}" = "un" ]; then
    installed=""
  else
    fail "dpkg still knows $package after dpkg -r ($status)"
  fi
  for f in "${expected_files[@]}"; do
    [ ! -e "/usr/$f" ] || fail "/usr/$f is still there after dpkg -r"
  done
  for d in $new_dirs; do
    [ ! -e "$d" ] || fail "$d, made by the package, is still there after dpkg -r"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "install_check: $failures check(s) failed" >&2
  exit 1
fi
echo "install_check: the installed tree is as expected"
