#!/usr/bin/env bash
# The shared base folder as two local users meet it. Two unprivileged users (numeric, made
# here with setpriv) share a temporary folder of mode 1777 holding the installed layout (the
# program in libexec beside it, the command a link to it). The program runs on a private Xvfb,
# each start in a network namespace of its own (its search never reaches the machine's network).
#   1. Code planted by the first user (QML modules for QtQuick.Window and QtQuick with a plugin
#      library, a qt.conf naming the first user's folders, an image-format plugin keyed ico)
#      never runs in the second user's program, and its window comes up; traced once, started
#      with the folder as its working folder, the program touches no path in the folder but its
#      own six files and its temporary files, and names no path relative to the working folder.
#   2. A FIFO, a folder, another user's 0666 file with content and a 50 MB file at each of the
#      three file paths: the window comes up within 10 s (scaled in the sanitizer builds),
#      another user's list adds no receiver, and what was planted is left as it was.
#   3. The writer: another user's 0666 list in a folder without the sticky bit, and the second
#      user's own 0666 list; the second user's save leaves a file only its owner can write.
#   4. The lock under umask 077: the second user's start ends with status 1.
#   5. Started with the folder as its working folder: a compiled document planted by the first
#      user where Qt would look for one beside the window's document (":/main.qmlc") never
#      shows, and a FIFO there never holds the start.
#   6. On a screen scaled by 2 (QT_SCALE_FACTOR, then Xft.dpi on the X server): a FIFO at the
#      name of a double-size icon never holds the start, and a picture there never becomes one
#      of the window's icons.
# Usage: test_shared_folder.sh <program> <folder of en_US.qm and zh_CN.qm> <icon> <moc>
#        <folder of the LeakSanitizer suppressions>
# Every time bound is in the normal build's seconds, scaled by PLX_TIME_SCALE (time_bounds.sh).
set -uo pipefail
. "$(dirname "$0")/support/time_bounds.sh"
export PATH=/usr/lib/qt5/bin:$PATH  # qmlcachegen
program=$1
qmdir=$2
icon=$3
moc=$4
supp=$5
fail=0
step="setup"
check() {  # check <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok ($step): $what"; else echo "FAILED ($step): $what"; fail=1; fi
}

tmp=$(mktemp -d /tmp/plx-shared-XXXXXX)
chmod 755 "$tmp"
xvfb_pid=
prog_pid=
cleanup() {
  [ -n "$prog_pid" ] && kill -KILL "$prog_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Two users no other process uses, each with a home (also its runtime folder) of its own.
u1=$((61000 + ($$ % 2000) * 2))
u2=$((u1 + 1))
for u in $u1 $u2; do install -d -o "$u" -g "$u" -m 700 "$tmp/home-$u"; done
as_user() {  # as_user <uid> <command...>
  local u=$1; shift
  setpriv --reuid="$u" --regid="$u" --clear-groups -- "$@"
}

# The program in libexec (only root writes there); each case gets a base folder of its own.
install -d -m 755 "$tmp/libexec" "$tmp/cases" "$tmp/logs" "$tmp/lsan"
install -m 755 "$program" "$tmp/libexec/plorimax"
install -m 644 "$supp"/lsan_program.supp "$tmp/lsan/"
install -d -m 1777 "$tmp/markers"
marker=$tmp/markers/ran
new_base() {  # new_base <mode>: prints a fresh base folder with the installed files
  local base
  base=$(mktemp -d "$tmp/cases/XXXXXX")
  chmod "$1" "$base"
  ln -s "$tmp/libexec/plorimax" "$base/plorimax"
  install -m 644 "$qmdir/en_US.qm" "$qmdir/zh_CN.qm" "$icon" "$base/"
  echo "$base"
}

# Xvfb on a number far above the ones other servers try first; the program reaches it through
# its socket file from its own network namespace.
n=$((450 + $$ % 140))
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
display=":$n"
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$tmp/logs/xvfb.log" 2>&1 &
xvfb_pid=$!
xvfb_up() { xdpyinfo -display "$display" >/dev/null 2>&1; }
within 10 xvfb_up
check "Xvfb up on $display" bash -c "kill -0 $xvfb_pid && xdpyinfo -display $display >/dev/null 2>&1"
[ $fail = 0 ] || exit 1

# The sanitizer build's program: Qt's xcb platform hands strndup texts without their end, and
# leak stacks need whole unwinding to match the suppressions.
asan=${ASAN_OPTIONS:-}
asan=${asan//strict_string_checks=1/strict_string_checks=0}
lsan="fast_unwind_on_malloc=0:suppressions=$tmp/lsan/lsan_program.supp"

# start_program <log> <uid> <base> [umask] [command prefix...]: starts the program as that user
# and sets prog_pid and prog_start. It starts in the folder start_dir (when set) with the
# variables of start_env added.
start_dir=
start_env=()
start_program() {
  local log=$1 u=$2 base=$3 mask=${4:-022}
  shift 3; [ $# -gt 0 ] && shift
  prog_start=$(date +%s%N)
  "$@" unshare -n -- setpriv --reuid="$u" --regid="$u" --clear-groups -- \
    env -i PATH=/usr/bin:/bin HOME="$tmp/home-$u" XDG_RUNTIME_DIR="$tmp/home-$u" \
      DISPLAY="$display" LANG=C.UTF-8 PLORIMAX_BIN_DIR="$base" \
      ASAN_OPTIONS="$asan" LSAN_OPTIONS="$lsan" "${start_env[@]}" \
    sh -c 'umask "$1"; if [ -n "$2" ]; then cd "$2" || exit 99; fi; exec "$3"' \
      sh "$mask" "$start_dir" "$base/plorimax" >"$log" 2>&1 &
  prog_pid=$!
}

# The window as xwininfo lists it: its size on the screen (twice as large on a screen scaled
# by 2; centred, it then starts above the screen) and where its close button is.
win_size=360x600
close_at="1100 260"
# window_line: the line of the program's window in the list of top-level windows
window_line() {
  xwininfo -display "$display" -root -children 2>/dev/null | grep -E " $win_size\+-?[0-9]+\+-?[0-9]+ "
}

# wait_window <seconds>: 0 once the window is on the screen, measured from the start
window_secs=
wait_window() {
  local limit now
  limit=$(bound_ns "$1")
  window_secs=
  while :; do
    now=$(date +%s%N)
    if window_line >/dev/null; then
      window_secs=$(awk -v a="$prog_start" -v b="$now" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
      return 0
    fi
    [ $((now - prog_start)) -gt "$limit" ] && return 1
    kill -0 "$prog_pid" 2>/dev/null || return 1
    sleep 0.05
  done
}

# close_program: clicks the close button (at the top right of the centred window) every 3 s
# until the program ends, killing it after 30 s; sets prog_rc ("killed" then).
close_program() {
  local end now next=0
  prog_rc=
  end=$(($(date +%s%N) + $(bound_ns 30)))
  while kill -0 "$prog_pid" 2>/dev/null; do
    now=$(date +%s%N)
    [ "$now" -lt "$end" ] || break
    if [ "$now" -ge "$next" ]; then
      DISPLAY=$display timeout "$(bound 5)" xdotool mousemove $close_at click 1 >/dev/null 2>&1
      next=$((now + 3000000000))
    fi
    sleep 0.1
  done
  if kill -0 "$prog_pid" 2>/dev/null; then
    kill -KILL "$prog_pid" 2>/dev/null
    prog_rc=killed
  fi
  wait "$prog_pid"
  local rc=$?
  [ -n "$prog_rc" ] || prog_rc=$rc
  prog_pid=
}

# run_window <log> <base> <seconds> [inspect]: the second user's program comes up within that
# time and ends with status 0 when its window is closed; the function `inspect` runs before the
# close, while the window is up (if it came up)
run_window() {
  local log=$1 base=$2 secs=$3 inspect=${4:-}
  start_program "$log" "$u2" "$base"
  wait_window "$secs"
  local up=$?
  [ $up = 0 ] && sleep 0.5  # the first click goes to a painted window
  [ -n "$inspect" ] && "$inspect"
  close_program
  check "window up within $(bound "$secs") s (${window_secs:-never})" test $up = 0
  check "the program ends with status 0 (got $prog_rc)" test "$prog_rc" = 0
  [ $up = 0 ] && [ "$prog_rc" = 0 ] || { echo "--- program output"; tail -20 "$log"; }
}

# ---- 1. planted code ------------------------------------------------------------------------
step="building the planted libraries"
# Each library is a real Qt plugin (Qt reads its metadata before loading it) whose load writes
# the marker.
plant=$tmp/plant
install -d -m 755 "$plant"
build_plant() {  # build_plant <name> <interface id> <metadata json>
  local name=$1 iid=$2 meta=$3
  printf '%s\n' "$meta" >"$plant/$name.json"
  cat >"$plant/$name.cpp" <<EOF
#include <QObject>
#include <QtPlugin>
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void MarkLoaded() {
    int fd = open("$marker", O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
        (void)!write(fd, "$name\\n", sizeof "$name");
        close(fd);
    }
}
class Planted : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "$iid" FILE "$name.json")
};
#include "$name.moc"
EOF
  "$moc" "$plant/$name.cpp" -o "$plant/$name.moc" &&
    g++ -shared -fPIC -DQT_NO_DEBUG -I"$plant" $(pkg-config --cflags Qt5Core) \
      "$plant/$name.cpp" -o "$plant/lib$name.so" $(pkg-config --libs Qt5Core)
}
check "QML plugin built" build_plant qmlplant "org.qt-project.Qt.QQmlExtensionInterface/1.0" '{}'
check "image-format plugin built" build_plant icoplant \
  "org.qt-project.Qt.QImageIOHandlerFactoryInterface" '{ "Keys": [ "ico" ], "MimeTypes": [ "image/vnd.microsoft.icon" ] }'
check "platform plugin built" build_plant xcbplant \
  "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" '{ "Keys": [ "xcb" ] }'
chmod -R a+rX "$plant"
[ $fail = 0 ] || exit 1

# The first user's own folder that a planted qt.conf names: plugins and QML modules of his.
theirs=$tmp/theirs-$u1
install -d -o "$u1" -g "$u1" -m 755 "$theirs"
as_user "$u1" sh -c '
  d=$1; p=$2
  mkdir -p "$d/plugins/platforms" "$d/plugins/imageformats" "$d/qml/QtQuick.2" "$d/qml/QtQuick/Window.2"
  cp "$p/libxcbplant.so" "$d/plugins/platforms/libqxcb.so"
  cp "$p/libicoplant.so" "$d/plugins/imageformats/libqico.so"
  for m in QtQuick.2:QtQuick QtQuick/Window.2:QtQuick.Window; do
    printf "module %s\nplugin qmlplant\n" "${m#*:}" >"$d/qml/${m%%:*}/qmldir"
    cp "$p/libqmlplant.so" "$d/qml/${m%%:*}/"
  done' sh "$theirs" "$plant"

# plant_<kind> <base>: run by the first user
plant_window_module() {
  mkdir -p "$1/QtQuick/Window.2"
  printf 'module QtQuick.Window\nplugin qmlplant\n' >"$1/QtQuick/Window.2/qmldir"
  cp "$2/libqmlplant.so" "$1/QtQuick/Window.2/"
}
plant_quick_module() {
  local d
  for d in QtQuick.2 QtQuick; do
    mkdir -p "$1/$d"
    printf 'module QtQuick\nplugin qmlplant\n' >"$1/$d/qmldir"
    cp "$2/libqmlplant.so" "$1/$d/"
  done
}
plant_qt_conf() {
  printf '[Paths]\nPrefix=%s\nPlugins=plugins\nQml2Imports=qml\nImports=qml\n' "$3" >"$1/qt.conf"
}
plant_image_plugin() {
  mkdir -p "$1/imageformats"
  cp "$2/libicoplant.so" "$1/imageformats/libqico.so"
  cp "$2/libicoplant.so" "$1/imageformats/libicoplant.so"
}
export -f plant_window_module plant_quick_module plant_qt_conf plant_image_plugin

for kind in window_module quick_module qt_conf image_plugin; do
  step="planted $kind"
  base=$(new_base 1777)
  rm -f "$marker"
  as_user "$u1" bash -c 'plant_'"$kind"' "$@"' sh "$base" "$plant" "$theirs"
  run_window "$tmp/logs/plant-$kind.log" "$base" 20
  check "planted code did not run" test ! -e "$marker"
done

step="traced with every planting"
base=$(new_base 1777)
rm -f "$marker"
for kind in window_module quick_module qt_conf image_plugin; do
  as_user "$u1" bash -c 'plant_'"$kind"' "$@"' sh "$base" "$plant" "$theirs"
done
# strace is the tracer, so LeakSanitizer (which traces the process itself) cannot run
saved_lsan=$lsan
lsan="detect_leaks=0"
asan_saved=$asan
asan="${asan:+$asan:}detect_leaks=0"
start_dir=$base
start_program "$tmp/logs/traced.log" "$u2" "$base" 022 \
  strace -f -qq -e trace=%file -o "$tmp/logs/strace.log"
start_dir=
wait_window 60
up=$?
[ $up = 0 ] && sleep 0.5
close_program
lsan=$saved_lsan
asan=$asan_saved
check "window up under strace" test $up = 0
check "planted code did not run" test ! -e "$marker"
# every path in the folder that a call named, but the program's start itself (execve)
touched=$(grep -v ' execve(' "$tmp/logs/strace.log" | grep -oE "\"$base/[^\"]*\"" |
          tr -d '"' | sed "s|^$base/||" | sort -u)
echo "paths touched in the folder: $(echo $touched)"
unexpected=$(grep -vxE '(plorimax\.conf|hostname\.info|Corvelin\.lock|en_US\.qm|zh_CN\.qm|plorimax\.ico)(\.tmp\.[^/]+)?' \
             <<<"$touched" || true)
check "only its six files and their temporary files (others: ${unexpected:-none})" test -z "$unexpected"
check "the trace shows the lock and the list" \
  bash -c 'grep -qx Corvelin.lock <<<"$1" && grep -qx hostname.info <<<"$1"' sh "$touched"
# The program's own calls (from its start on: the wrappers before it exec into it) that name a
# path relative to the working folder: a first argument that is a path not starting with "/",
# or one given with AT_FDCWD. Paths relative to a folder the program opened (a descriptor
# other than AT_FDCWD) and empty paths (the descriptor itself) are not looked up there.
relative=$(awk -v start="execve(\"$base/plorimax\"" '
  !started { if (index($0, start) && / = 0$/) started = 1; next }
  /^[0-9]+ +[a-z0-9_]+\("[^\/"]/ || /AT_FDCWD, "[^\/"]/' "$tmp/logs/strace.log")
check "the program started under the trace" grep -qF "execve(\"$base/plorimax\"" "$tmp/logs/strace.log"
check "no path relative to the working folder (found: $(grep -c . <<<"$relative"))" test -z "$relative"
[ -z "$relative" ] || head -20 <<<"$relative"

# ---- 2. what another user leaves at the three file paths --------------------------------------
receiver=10.77.0.1
content_of() {  # content_of <file name>: something the program would take for its own
  case $1 in
    hostname.info) printf '{"Dev_Num":1,"Devices":[{"name":"planted","ipaddress":"%s"}]}\n' "$receiver" ;;
    plorimax.conf) printf 'EncMode=1\nViewScale=2\n' ;;
    *) printf 'planted\n' ;;
  esac
}
export -f content_of
export receiver
# state <path>: type, owner, mode and content checksum
state() { stat -c '%F %u %a %s' "$1"; [ -f "$1" ] && cksum <"$1"; }
for file in plorimax.conf hostname.info Corvelin.lock; do
  for kind in fifo folder foreign big; do
    step="$kind at $file"
    base=$(new_base 1777)
    timeout "$(bound 60)" setpriv --reuid="$u1" --regid="$u1" --clear-groups -- bash -c '
      p=$1/$2
      case $3 in
        fifo) mkfifo -m 666 "$p" ;;
        folder) mkdir -m 777 "$p" ;;
        foreign) content_of "$2" >"$p"; chmod 666 "$p" ;;
        big) { content_of "$2"; head -c 50000000 /dev/zero | tr "\0" " "; } >"$p"; chmod 644 "$p" ;;
      esac' sh "$base" "$file" "$kind"
    before=$(state "$base/$file")
    # A FIFO opened for reading would hold the start with no end (the program has no timeout
    # of its own there): the bound tells a held start from a free one in every build.
    run_window "$tmp/logs/$kind-$file.log" "$base" 10
    check "left as it was" test "$(state "$base/$file")" = "$before"
    if [ "$file" = hostname.info ]; then
      check "no receiver of another user's list" bash -c "! grep -q '$receiver' '$tmp/logs/$kind-$file.log'"
    fi
  done
done

# ---- 3. the writer ----------------------------------------------------------------------------
# another user's list in a folder without the sticky bit (where it may be replaced), and the
# second user's own list left writable by every user (an earlier version, umask 000)
for owner in foreign own; do
  step="writer, $owner 0666 list"
  if [ $owner = foreign ]; then
    base=$(new_base 0777)
    writer=$u1
  else
    base=$(new_base 1777)
    writer=$u2
  fi
  as_user "$writer" bash -c 'content_of hostname.info >"$1/hostname.info"; chmod 666 "$1/hostname.info"' sh "$base"
  run_window "$tmp/logs/writer-$owner.log" "$base" 20
  saved=$(stat -c '%u %a' "$base/hostname.info")
  check "the list is the second user's and only he can write it (owner and mode: $saved)" \
    test "$saved" = "$u2 644"
  if [ $owner = foreign ]; then
    check "no receiver of another user's list" bash -c "! grep -q '$receiver' '$tmp/logs/writer-$owner.log'"
  fi
done

# ---- 4. the lock under umask 077 --------------------------------------------------------------
step="lock under umask 077"
base=$(new_base 1777)
start_program "$tmp/logs/lock-first.log" "$u1" "$base" 077
wait_window 20
up=$?
first_pid=$prog_pid
check "first user's window up" test $up = 0
check "lock file readable by every user" test "$(stat -c '%u %a' "$base/Corvelin.lock" 2>/dev/null)" = "$u1 644"
start_program "$tmp/logs/lock-second.log" "$u2" "$base" 077
second_pid=$prog_pid
ended() { ! kill -0 "$1" 2>/dev/null; }
within 20 ended "$second_pid" || kill -KILL "$second_pid"
wait "$second_pid"
rc=$?
check "second user's start ends with status 1 (got $rc)" test "$rc" = 1
prog_pid=$first_pid
[ $up = 0 ] && sleep 0.5
close_program
check "first user's program ends with status 0 (got $prog_rc)" test "$prog_rc" = 0
check "lock file gone" test ! -e "$base/Corvelin.lock"

# ---- 5. the working folder ---------------------------------------------------------------------
# Qt looks for a compiled document at a document's path plus "c"; for the window's document
# among the program's resources that is ":/main.qmlc", a path the kernel resolves in the
# working folder. The first user's document shows a window of the same size as the real one,
# with a title of its own.
planted_title="planted by the first user"
printf 'import QtQuick 2.12\nimport QtQuick.Window 2.12\nWindow { visible: true; width: 360; height: 600; title: "%s" }\n' \
  "$planted_title" >"$plant/planted.qml"
chmod a+r "$plant/planted.qml"
# list_windows: the top-level windows while the program runs, in $windows
list_windows() { windows=$(xwininfo -display "$display" -root -children 2>/dev/null); }
for kind in compiled fifo; do
  step="$kind document in the working folder"
  base=$(new_base 1777)
  as_user "$u1" sh -c '
    mkdir "$1/:" || exit 1
    case $2 in
      compiled) qmlcachegen --resource-path /main.qml "$3" -o "$1/:/main.qmlc" ;;
      fifo) mkfifo -m 666 "$1/:/main.qmlc" ;;
    esac' sh "$base" "$kind" "$plant/planted.qml"
  check "planted" test -e "$base/:/main.qmlc"
  before=$(state "$base/:/main.qmlc")
  start_dir=$base
  # a FIFO there would hold the start with no end: the bound tells that apart in every build
  run_window "$tmp/logs/cwd-$kind.log" "$base" 10 list_windows
  start_dir=
  check "the window is the program's own" \
    bash -c 'grep -E "\"plorimax\": .* $2\+" <<<"$1" >/dev/null' sh "$windows" "$win_size"
  check "no window of the planted document" bash -c '! grep -qF "\"$2\"" <<<"$1"' sh "$windows" "$planted_title"
  check "left as it was" test "$(state "$base/:/main.qmlc")" = "$before"
done

# ---- 6. scaled screens --------------------------------------------------------------------------
# On a screen scaled by 2 or more, an icon made from a file name also loads "<name>@2x.ico" from
# its folder. The program's window is then 720x1200 on the 1920x1080 screen, centred (60 pixels
# above the top), its close button at the top right.
installed_sizes=$(identify -format '%wx%h\n' "$icon" | sort -u | tr '\n' ' ')
convert -size 37x37 xc:red "ico:$plant/picture37.ico"
chmod a+r "$plant/picture37.ico"
win_size=720x1200
close_at="1280 10"
# icon_sizes: the sizes in the program's window's _NET_WM_ICON (the whole property), in $sizes
icon_sizes() {
  local wid
  sizes=
  wid=$(window_line | awk '{ print $1; exit }')
  [ -n "$wid" ] || return 0
  sizes=$(xprop -display "$display" -len 100000000 -id "$wid" _NET_WM_ICON 2>/dev/null |
          grep -oE 'Icon \([0-9]+ x [0-9]+\)' | tr -dc '0-9x\n' | sort -u | tr '\n' ' ')
}
for scale in QT_SCALE_FACTOR Xft.dpi; do
  if [ $scale = QT_SCALE_FACTOR ]; then
    start_env=(QT_SCALE_FACTOR=2)
  else
    start_env=()
    echo 'Xft.dpi: 192' | xrdb -display "$display" -nocpp -merge
  fi
  for kind in fifo picture; do
    step="$kind at plorimax@2x.ico, scaled by $scale"
    base=$(new_base 1777)
    as_user "$u1" sh -c '
      case $2 in
        fifo) mkfifo -m 666 "$1/plorimax@2x.ico" ;;
        picture) cp "$3" "$1/plorimax@2x.ico" ;;
      esac' sh "$base" "$kind" "$plant/picture37.ico"
    # a FIFO there would hold the start with no end: the bound tells that apart in every build
    run_window "$tmp/logs/scaled-$scale-$kind.log" "$base" 10 icon_sizes
    if [ $kind = picture ]; then
      check "the window's icons are the installed icon's sizes (${sizes:-none}; installed: $installed_sizes)" \
        test "$sizes" = "$installed_sizes"
    fi
  done
  start_env=()
  [ $scale = Xft.dpi ] && xrdb -display "$display" -remove
done
win_size=360x600
close_at="1100 260"

exit $fail
