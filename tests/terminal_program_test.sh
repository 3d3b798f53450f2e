#!/bin/bash
# The progress line of both programs on a terminal, in a tmux pane: it
# appears on a run that lasts, stays within COLUMNS, and the screen the run
# leaves shows the log lines alone.
# Usage: terminal_program_test.sh VORNMAKE VORNMEND
set -eu
vornmake=$1
vornmend=$2
if ! command -v tmux >/dev/null; then
  echo "SKIP: tmux is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi

dir=$(mktemp -d)
# Each pane gets a server of its own: a new session on the socket of a
# server still shutting down fails with "server exited unexpectedly".
runs=0
server="vorn-terminal-test-$$-$runs"
cleanup() {
  tmux -L "$server" kill-server 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# A new file that matches nothing of the old one: its patch is about as long,
# in several bzip2 blocks.
head -c 100000 /dev/urandom >"$dir/old"
head -c 4000000 /dev/urandom >"$dir/new"
"$vornmake" "$dir/old" "$dir/new" "$dir/patch" 2>"$dir/make.err"
[ ! -s "$dir/make.err" ] || fail "vornmake wrote on a pipe: $(cat "$dir/make.err")"
patch_size=$(stat -c %s "$dir/patch")

# Runs COMMAND as the only thing in a pane of 100 columns, its output saved
# raw as well; returns once the pane is up.
start() {
  tmux -L "$server" kill-server 2>/dev/null || true
  runs=$((runs + 1))
  server="vorn-terminal-test-$$-$runs"
  rm -f "$dir/raw" "$dir/done"
  tmux -L "$server" new-session -d -x 100 -y 10 \
    "$1; echo \$? >'$dir/done'; sleep 600"
  tmux -L "$server" pipe-pane -o "cat >>'$dir/raw'"
}
# The pane's text, blank lines at the end dropped.
screen() {
  tmux -L "$server" capture-pane -p | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}
wait_done() {
  for _ in $(seq 300); do
    [ -s "$dir/done" ] && return 0
    sleep 0.1
  done
  fail "the run did not end"
}

# vornmend with the patch coming through a pipe, part of it held back: the
# line shows how far the run is while it waits. On one processor the patch
# is decoded as it comes, not read ahead for decoders on other threads.
mkfifo "$dir/fifo"
start "COLUMNS=16 taskset -c 0 '$vornmend' '$dir/old' '$dir/out' '$dir/fifo'"
exec 3>"$dir/fifo"
head -c $((patch_size / 2)) "$dir/patch" >&3
sleep 1.3
tail -c +$((patch_size / 2 + 1)) "$dir/patch" | head -c $((patch_size / 4)) >&3
sleep 0.7
during=$(screen)
tail -c +$((patch_size / 2 + patch_size / 4 + 1)) "$dir/patch" >&3
exec 3>&-
wait_done
after=$(screen)
[ "$(cat "$dir/done")" = 0 ] || fail "vornmend failed: $after"
cmp -s "$dir/out" "$dir/new" || fail "vornmend rebuilt another file"
line=$(printf '%s\n' "$during" | tail -n 1)
case "$line" in
  applying*) ;;
  *) fail "no progress line while the patch waits: '$during' $(cat -A "$dir/raw")" ;;
esac
[ ${#line} -le 15 ] || fail "the line is wider than COLUMNS less one: '$line'"
log='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Going to create a file of 4000000 bytes\.$'
[ "$(printf '%s\n' "$after" | wc -l)" = 1 ] || fail "the screen after vornmend: '$after'"
printf '%s\n' "$after" | grep -Eq "$log" || fail "the screen after vornmend: '$after'"

# vornmake on an old file that comes through a pipe after a second: the run
# draws its line past the first second and leaves an empty screen.
start "'$vornmake' '$dir/fifo' '$dir/new' '$dir/patch2'"
exec 3>"$dir/fifo"
sleep 1.2
cat "$dir/old" >&3
exec 3>&-
wait_done
after=$(screen)
[ "$(cat "$dir/done")" = 0 ] || fail "vornmake failed: $after"
cmp -s "$dir/patch2" "$dir/patch" || fail "vornmake wrote another patch"
[ -z "$after" ] || fail "the screen after vornmake is not empty: '$after'"
grep -q $'\r\e\\[Kscanning' "$dir/raw" || fail "vornmake drew no line: $(cat -A "$dir/raw")"
echo "PASS"
