#!/bin/sh
# Cross-builds the plugin, host, kvr and tests for the other Linux targets
# and runs each suite, with the host's strict options: Linux X86 on this
# processor, Linux arm64 and Linux ARM under qemu-user. The tests labelled
# "large" (gigabytes of disk, minutes of time) are left out here.
#   sh scripts/test-cross.sh [PRESET...]   (default: linux-x86 linux-arm64 linux-arm)
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
presets=${*:-linux-x86 linux-arm64 linux-arm}
status=0
for preset in $presets; do
  start=$(date +%s)
  cmake --preset "$preset" >/dev/null
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    status=1
    continue
  fi
  built=$(date +%s)
  echo "== tests: $preset"
  ctest --preset "$preset" -j "$jobs" -LE large || status=1
  echo "$preset: build $((built - start)) s, tests $(($(date +%s) - built)) s"
done
exit $status
