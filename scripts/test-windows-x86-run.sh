#!/bin/sh
# Runs a program of the 32-bit Windows build under the 32-bit Wine of the
# root that scripts/windows-x86-root.sh makes, in the caller's folder, with
# the caller's environment; CTest's emulator for the windows-x86 preset.
#   scripts/test-windows-x86-run.sh PROGRAM.exe ARGS...   through Wine
#   scripts/test-windows-x86-run.sh --unix COMMAND ARGS... a Unix command in the root
#   scripts/test-windows-x86-run.sh --stop                 ends the root's wineserver
# The root's Wine has its own prefix, build/windows-x86-root/root/wine.
#
# Wine needs /proc, so the root's wineserver runs in a mount namespace of its
# own in which the root's /proc is mounted; nothing is ever mounted outside
# it, and when the server ends (a minute after its last program, or on
# `wineserver -k`), the namespace and its mounts go with it. Every program
# runs in that same namespace: the server opens the files its programs name,
# so a file system a test mounts (a small one, to fill it) must be one the
# server sees. Run as root (unshare, nsenter and chroot need it).
set -eu
base=$(cd "$(dirname "$0")/.." && pwd)/build/windows-x86-root
root=$base/root
if [ ! -f "$root/.complete" ]; then
  echo "no root for 32-bit Wine at $root: run scripts/windows-x86-root.sh first" >&2
  exit 127
fi
export WINEPREFIX="$root/wine"
dir=$(pwd)
physical=$(cd "$root" && pwd -P)
running() {
  pid=$(cat "$base/server.pid" 2>/dev/null || true)
  [ -n "$pid" ] && [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$physical" ]
}
case "${1:-}" in
  --unix) shift ;;
  --stop)
    if running; then nsenter --target "$pid" --mount chroot "$root" wineserver -k </dev/null >/dev/null 2>&1 || true; fi
    exit 0 ;;
  *) set -- wine "$@" ;;
esac

# The server, found by the id it left, or started; one runner at a time.
exec 9>"$base/server.lock"
flock 9
if ! running; then
  mkdir -p "$WINEPREFIX"  # the server works in it; the first program fills it
  unshare --mount --propagation private sh -c '
    mount -t proc proc "$1/proc"
    exec chroot "$1" wineserver --foreground --persistent=60' sh "$root" </dev/null >/dev/null 2>&1 9>&- &
  pid=$!
  waited=0
  until [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$physical" ]; do
    [ -d "/proc/$pid" ] && [ $waited -lt 100 ] || { echo "the root's wineserver did not start" >&2; exit 1; }
    sleep 0.05
    waited=$((waited + 1))
  done
  echo "$pid" >"$base/server.pid"
  # Wine's helper processes (made with the prefix the first time) outlive the
  # program that starts them and keep whatever output it has: started here
  # with none of ours, they cannot hold CTest's pipe open.
  nsenter --target "$pid" --mount chroot "$root" wineboot </dev/null >/dev/null 2>&1 9>&- || true
fi
exec 9>&-
exec nsenter --target "$pid" --mount chroot "$root" /bin/sh -c 'cd "$0" 2>/dev/null || cd /; exec "$@"' "$dir" "$@"
