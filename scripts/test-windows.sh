#!/bin/sh
# Cross-builds the Windows DLL, host, tests and kvr.exe with mingw-w64 and
# runs the tests under Wine.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
export WINEDEBUG=-all
unset DISPLAY
# Wine's helper processes inherit whatever output they are given and outlive
# the tests; started here with none of ours, they cannot hold a pipe open.
wineserver -p >/dev/null 2>&1 </dev/null || true
wineboot -i >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k >/dev/null 2>&1 </dev/null || true' EXIT
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
exclude=""
[ "${KVR_SKIP_LARGE:-0}" = 1 ] && exclude="-LE large"
echo "== tests: windows"
# Wine now and then fails to start a program under load; a test that fails
# that way gets two more tries (a real failure fails all three).
ctest --preset windows -j "$jobs" --repeat until-pass:3 $exclude
