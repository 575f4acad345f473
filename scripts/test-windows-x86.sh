#!/bin/sh
# Cross-builds the 32-bit Windows DLL, host, tests and kvr.exe with mingw-w64
# and runs the tests, without the large ones, under the 32-bit Wine of a
# Debian root of its own (scripts/windows-x86-root.sh makes it on the first
# run, scripts/test-windows-x86-run.sh runs each program there). Run as root.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
export WINEDEBUG=-all
unset DISPLAY
sh scripts/windows-x86-root.sh >/dev/null
# The root's wineserver (started by the first program) is ended at the end:
# its mount namespace, with the root's /proc, goes with it.
trap 'sh scripts/test-windows-x86-run.sh --stop' EXIT
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86 -j "$jobs"
echo "== tests: windows-x86"
# As for the 64-bit build: a test that fails because Wine did not start gets
# two more tries.
ctest --preset windows-x86 -j "$jobs" --repeat until-pass:3 -LE large
