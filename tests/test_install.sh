#!/usr/bin/env bash
# run.sh as a user meets it, from a copy of the source that belongs to the user nobody (as a
# user's own checkout does), with the base folder and the release build folder pointed at
# temporary places:
#   1. without a display it builds and installs, then says that an X11 desktop is needed and
#      ends non-zero; the folder is root's with mode 1777, the icon and catalogs are root's and
#      read-only, the program is root's in libexec beside it (root's, mode 755) and the
#      command in the folder a root-owned link to it; another user can write his files there
#      but not change ours;
#   2. run on a display by root itself (no SUDO_USER), or through sudo by a second name of root
#      (a passwd line of uid 0 named toor, bound over /etc/passwd in a mount namespace of its
#      own) or by a name that names no user, it ends non-zero, says how to start the window as
#      the desktop user, and no program runs;
#   3. run again as "sudo" from the user nobody on a private Xvfb (inside a network namespace
#      of its own), it builds as nobody (the build folder becomes nobody's), starts quickly, the
#      window comes up centred as nobody's process, and closing it ends run.sh with status 0
#      and leaves nobody's settings file.
# Usage: test_install.sh <source dir> <folder for the screenshot>
# Every time bound is in the normal build's seconds, scaled by PLX_TIME_SCALE (time_bounds.sh).
set -uo pipefail
. "$(dirname "$0")/support/time_bounds.sh"
shots=$2
fail=0
step="setup"
check() {  # check <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED ($step): $what"; fail=1; fi
}

secs_since() { awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }

tmp=$(mktemp -d /tmp/plx-install-XXXXXX)
chmod 755 "$tmp"
# the source as a checkout of nobody's (without build folders), built in its build-release
src=$tmp/src
release=$src/build-release
mkdir "$src"
tar -C "$1" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src" -xf -
chown -R nobody: "$src"
bindir=$tmp/opt/plorimax/bin
libexec=$tmp/opt/plorimax/libexec
xvfb_pid=
run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- 1. first run, no display ---------------------------------------------------------------
step="first run without a display"
start=$(date +%s%N)
env -u DISPLAY -u SUDO_USER PLORIMAX_BIN_DIR="$bindir" PLX_RELEASE_DIR="$release" \
  bash "$src/run.sh" >"$tmp/first.log" 2>&1
rc=$?
echo "first run: $(secs_since "$start") s, exit status $rc"
check "ends non-zero without a display" test "$rc" -ne 0
check "says that it needs an X11 desktop" grep -q "needs an X11 desktop" "$tmp/first.log"
check "says how to start it from one" grep -q "$bindir/plorimax" "$tmp/first.log"
[ $fail = 0 ] || { cat "$tmp/first.log"; exit 1; }

mode_owner() { stat -c '%a %U:%G' "$1"; }
check "folder root:root 1777" test "$(mode_owner "$bindir")" = "1777 root:root"
check "libexec root:root 0755" test "$(mode_owner "$libexec")" = "755 root:root"
check "program in libexec root:root 0755" test "$(mode_owner "$libexec/plorimax")" = "755 root:root"
check "command a root-owned link to it" test "$(stat -c '%F %U' "$bindir/plorimax")" = "symbolic link root"
check "link names the program" test "$(readlink "$bindir/plorimax")" = "$libexec/plorimax"
check "only the program in libexec" test "$(ls "$libexec")" = plorimax
for f in plorimax.ico en_US.qm zh_CN.qm; do
  check "$f root:root 0644" test "$(mode_owner "$bindir/$f")" = "644 root:root"
done
check "only the four installed files" test "$(ls "$bindir" | sort | tr '\n' ' ')" = \
  "en_US.qm plorimax plorimax.ico zh_CN.qm "
check "another user may create files" runuser -u nobody -- touch "$bindir/probe"
check "another user cannot change the program" \
  bash -c "! runuser -u nobody -- sh -c ': > \"$bindir/plorimax\"' 2>/dev/null"
check "another user cannot remove the catalogs" \
  bash -c "! runuser -u nobody -- rm -f \"$bindir/en_US.qm\" 2>/dev/null"
rm -f "$bindir/probe"
before=$(stat -c '%Y' "$libexec/plorimax" "$bindir/plorimax")

# Processes running the program of this test's folder, as "user pid" lines.
running_programs() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [ "$exe" = "$libexec/plorimax" ] && echo "$(stat -c %U "$p") ${p#/proc/}"
  done
}

# ---- 2. and 3. on a display: as root itself, then as sudo from nobody --------------------------
step="runs on a display"
# The program, in a namespace of its own, reaches the server through its socket file: a display
# number far above the first free ones that servers started elsewhere try (they would replace
# the socket files of numbers whose abstract sockets they cannot see).
n=$((600 + $$ % 300))
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
display=":$n"
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
xvfb_up() { xdpyinfo -display "$display" >/dev/null 2>&1; }
within 10 xvfb_up
check "Xvfb up on $display" xvfb_up
runtime=$tmp/run-nobody
install -d -o nobody -m 700 "$runtime"

step="run on a display by root itself"
unshare -n -- env -u SUDO_USER DISPLAY="$display" PLORIMAX_BIN_DIR="$bindir" \
  PLX_RELEASE_DIR="$release" timeout "$(bound 300)" bash "$src/run.sh" >"$tmp/root.log" 2>&1
rc=$?
check "ends non-zero" test "$rc" -ne 0 -a "$rc" -ne 124
check "says the window is never started as root" grep -q "never started as root" "$tmp/root.log"
check "says how to start it as the desktop user" grep -q "$bindir/plorimax" "$tmp/root.log"
check "no program runs" test -z "$(running_programs)"
[ $fail = 0 ] || cat "$tmp/root.log"

# root by another name, and a name of nobody at all: as root itself. Should a program start,
# it is seen (and ended) at once rather than when run.sh gives up.
sed '/^toor:/d' /etc/passwd >"$tmp/passwd"
echo 'toor:x:0:0:a second name of root:/root:/bin/bash' >>"$tmp/passwd"
chmod 644 "$tmp/passwd"
for sudo_user in toor no-such-user-$$; do
  step="run on a display with SUDO_USER=$sudo_user"
  unshare -m --propagation private -- bash -c '
    mount --bind "$1" /etc/passwd || exit 97
    shift
    exec unshare -n -- "$@"' sh "$tmp/passwd" \
    env SUDO_USER="$sudo_user" DISPLAY="$display" PLORIMAX_BIN_DIR="$bindir" \
      PLX_RELEASE_DIR="$release" bash "$src/run.sh" >"$tmp/sudo-$sudo_user.log" 2>&1 &
  run_pid=$!
  started=
  run_ended_or_program_started() {
    ! kill -0 "$run_pid" 2>/dev/null && return 0
    started=$(running_programs)
    [ -n "$started" ]
  }
  within 120 run_ended_or_program_started
  ended=yes
  if [ -n "$started" ] || kill -0 "$run_pid" 2>/dev/null; then
    ended=
    for p in $(awk '{ print $2 }' <<<"$started"); do kill -KILL "$p" 2>/dev/null; done
    kill "$run_pid" 2>/dev/null
  fi
  wait "$run_pid"
  rc=$?
  run_pid=
  check "ends by itself, non-zero (status $rc)" test -n "$ended" -a "$rc" -ne 0
  check "no program ran (user and process: ${started:-none})" test -z "$started"
  check "says the window is never started as root" grep -q "never started as root" "$tmp/sudo-$sudo_user.log"
  [ $fail = 0 ] || cat "$tmp/sudo-$sudo_user.log"
done

step="second run on a display"

start=$(date +%s%N)
# the program never sees the machine's network: a namespace of its own, no interface up
unshare -n -- env SUDO_USER=nobody DISPLAY="$display" XDG_RUNTIME_DIR="$runtime" \
  PLORIMAX_BIN_DIR="$bindir" PLX_RELEASE_DIR="$release" bash "$src/run.sh" >"$tmp/second.log" 2>&1 &
run_pid=$!
# quick: nothing to build or install again, only the checks of the packages, the build and
# the installed files
within 120 grep -q '^starting' "$tmp/second.log"
reached=$?
installed=$(secs_since "$start")
echo "second run: build and install checked in $installed s"
check "second run reaches the start within $(bound 120) s" test $reached = 0
check "nothing rebuilt or copied again" test "$(stat -c '%Y' "$libexec/plorimax" "$bindir/plorimax")" = "$before"
check "says it starts as nobody" grep -q "as nobody on $display" "$tmp/second.log"
check "the build folder is nobody's" test -z "$(find "$release" ! -user nobody -print -quit)"

window=
window_up() {
  window=$(xwininfo -display "$display" -root -children 2>/dev/null | grep -E ' 360x600\+780\+240 ' || true)
  [ -n "$window" ]
}
within 30 window_up
echo "window: ${window:-none} ($(secs_since "$start") s after the start)"
check "window 360x600 centred on the 1920x1080 screen" test -n "$window"
# run.sh ends as runuser (exec), whose child is the program
check "the program runs as nobody" test "$(ps -o user=,comm= --ppid "$run_pid" | tr -s ' ')" = "nobody plorimax"
check "no program runs as root" test -z "$(running_programs | grep '^root ')"
sleep 1  # let the window paint before the picture
shot="$shots/install-run-window.png"
import -display "$display" -window root -crop 360x600+780+240 +repage "$shot" 2>/dev/null
echo "screenshot: $shot"
check "screenshot taken" test -s "$shot"

step="closing the window"
DISPLAY=$display xdotool mousemove 1100 260 click 1  # the close button at (320..360, 0..40)
run_ended() { ! kill -0 "$run_pid" 2>/dev/null; }
if ! within 30 run_ended; then
  echo "the program still runs $(bound 30) s after the click on its close button: ended by the test"
  pkill -TERM -P "$run_pid" -x plorimax 2>/dev/null
  sleep 2
  kill "$run_pid" 2>/dev/null
fi
wait "$run_pid"
rc=$?
run_pid=
check "run.sh ends with status 0 when the window is closed" test "$rc" = 0
check "lock file gone" test ! -e "$bindir/Corvelin.lock"
check "settings file written by nobody" test "$(stat -c '%U' "$bindir/plorimax.conf" 2>/dev/null)" = nobody
[ $fail = 0 ] || { echo "--- second run log"; cat "$tmp/second.log"; }
exit $fail
