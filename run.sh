#!/usr/bin/env bash
# Installs the dependencies, builds a release of the sender as the desktop user who ran sudo,
# installs it (the program in /opt/plorimax/libexec, the command /opt/plorimax/bin/plorimax
# a link to it) and starts it as that user, on that user's display and sound server. Run
# again, it rebuilds only what changed and starts the program again. It never starts the
# window as root.
#
#   sudo ./run.sh
#
# For tests: PLORIMAX_BIN_DIR installs into (and runs the program from) another folder, the
# program going to libexec beside it; PLX_RELEASE_DIR builds in another folder (default:
# build-release beside this script).
set -euo pipefail
cd "$(dirname "$0")"
src=$(pwd)
if [ "$(id -u)" != 0 ]; then
  echo "run.sh installs packages and writes /opt/plorimax/bin: run it as 'sudo ./run.sh'" >&2
  exit 1
fi

bindir=${PLORIMAX_BIN_DIR:-/opt/plorimax/bin}
bindir=${bindir%/}
# The shared folder holds no code: the program lives in a folder only root can write.
libexec=$(dirname "$bindir")/libexec
build=${PLX_RELEASE_DIR:-$src/build-release}
user=${SUDO_USER:-}
# root is known by its number (any name of uid 0); a name that names no user is no user
if [ -n "$user" ]; then
  user_uid=$(id -u -- "$user" 2>/dev/null || true)
  if [ -z "$user_uid" ] || [ "$user_uid" = 0 ]; then user=; fi
fi

bash scripts/install-deps.sh program

# A release build of the program alone (no tests, no benchmarks), made by the user who ran
# sudo: the build folder is theirs and they can remove it without root.
as_builder() {
  if [ -n "$user" ]; then
    runuser -u "$user" -- env HOME="$(getent passwd "$user" | cut -d: -f6)" "$@"
  else
    "$@"
  fi
}
if [ -n "$user" ]; then
  if [ ! -e "$build" ]; then
    install -d -o "$user" -g "$(id -g "$user")" "$build"
  elif [ -d "$build" ] && [ ! -L "$build" ] && [ -n "$(find "$build" ! -user "$user" -print -quit)" ]; then
    chown -R -h -P "$user:$(id -g "$user")" "$build"  # built by an earlier run as root
  fi
fi
if [ ! -f "$build/build.ninja" ]; then
  as_builder cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
as_builder cmake --build "$build" -j "$(nproc)" --target plorimax

program=$(find "$build" -type f -name plorimax -perm -u+x -print -quit)
icon=$src/qml/plorimax.ico
en_qm=$(find "$build" -type f -name en_US.qm -print -quit)
zh_qm=$(find "$build" -type f -name zh_CN.qm -print -quit)
for f in "$program" "$icon" "$en_qm" "$zh_qm"; do
  if [ ! -f "$f" ]; then
    echo "run.sh: the build did not give the program, its icon and both catalogs" >&2
    exit 1
  fi
done

# The folder is shared like /tmp: every user's run writes its settings, receiver list and
# lock file there, while the icon and the catalogs stay root's and read-only. The program is
# in libexec, which only root can write (Qt looks for plugins and modules beside the program):
# the command in the shared folder is a root-owned link to it.
# (install -d sets the owner and mode of a folder that exists already too)
parent=$(dirname "$bindir")
[ -d "$parent" ] || install -d -o root -g root -m 0755 "$parent"
install -d -o root -g root -m 1777 "$bindir"
install -d -o root -g root -m 0755 "$libexec"
install -C -o root -g root -m 0755 "$program" "$libexec/plorimax"
if [ ! -L "$bindir/plorimax" ] || [ "$(readlink "$bindir/plorimax")" != "$libexec/plorimax" ]; then
  # made where only root writes, then renamed over the name users type in one step
  ln -sfn "$libexec/plorimax" "$libexec/plorimax.link"
  mv -Tf "$libexec/plorimax.link" "$bindir/plorimax"
fi
install -C -o root -g root -m 0644 "$icon" "$bindir/plorimax.ico"
install -C -o root -g root -m 0644 "$en_qm" "$bindir/en_US.qm"
install -C -o root -g root -m 0644 "$zh_qm" "$bindir/zh_CN.qm"
echo "installed in $bindir (the program in $libexec)"

if [ -z "${DISPLAY:-}" ]; then
  cat >&2 <<EOF
The sender is installed, but it needs an X11 desktop to show its window, and this shell
has none (DISPLAY is not set). Start it from a terminal of your X11 desktop session:
    sudo ./run.sh          (from this folder), or
    $bindir/plorimax
EOF
  exit 1
fi

if [ -z "$user" ]; then
  cat >&2 <<EOF
The sender is installed, but its window is never started as root, and this shell was not
started through sudo by a desktop user. Start it as yourself from a terminal of your X11
desktop session:
    sudo ./run.sh          (from this folder), or
    $bindir/plorimax
EOF
  exit 1
fi

# Start it as the desktop user who ran sudo, on that user's display and sound server.
uid=$(id -u "$user")
home=$(getent passwd "$user" | cut -d: -f6)
runtime=${XDG_RUNTIME_DIR:-}
# sudo hands root a runtime folder of its own (or none): the user's is /run/user/<uid>
if [ -z "$runtime" ] || [ "$runtime" = /run/user/0 ]; then
  runtime=/run/user/$uid
fi
xauth=${XAUTHORITY:-}
if [ -z "$xauth" ] && [ -f "$home/.Xauthority" ]; then
  xauth=$home/.Xauthority
fi
vars=(HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin
      DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$runtime" PLORIMAX_BIN_DIR="$bindir")
[ -n "$xauth" ] && vars+=(XAUTHORITY="$xauth")
for v in LANG LANGUAGE LC_ALL LC_MESSAGES PULSE_SERVER DBUS_SESSION_BUS_ADDRESS; do
  [ -n "${!v:-}" ] && vars+=("$v=${!v}")
done
echo "starting $bindir/plorimax as $user on $DISPLAY"
exec runuser -u "$user" -- env -i "${vars[@]}" "$bindir/plorimax"
