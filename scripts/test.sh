#!/bin/sh
# Builds the plain and the sanitizer build and runs their tests, then the
# cross targets' and the Windows builds', and makes the package. The large
# tests (multi-gigabyte inputs, slow under the sanitizers and the emulators)
# run in the plain build and the Windows x64 build only.
#   scripts/test.sh            all tests, the large ones included
#   KVR_SKIP_LARGE=1 scripts/test.sh   without the tests labelled "large"
#   KVR_SKIP_WINDOWS=1 scripts/test.sh without the Windows build under Wine
#   KVR_SKIP_CROSS=1 scripts/test.sh   without the Linux X86, arm64 and ARM builds
#   KVR_SKIP_WINDOWS_X86=1 scripts/test.sh without the 32-bit Windows build under 32-bit Wine
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
for preset in default sanitize; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
exclude=""
[ "${KVR_SKIP_LARGE:-0}" = 1 ] && exclude="-LE large"
status=0
echo "== tests: default"
ctest --preset default -j "$jobs" $exclude || status=1
echo "== tests: sanitize"
ctest --preset sanitize -j "$jobs" -LE large || status=1
if [ "${KVR_SKIP_CROSS:-0}" != 1 ]; then
  # Linux X86, arm64 and ARM, without their large tests (scripts/test-cross.sh).
  sh scripts/test-cross.sh || status=1
fi
if [ "${KVR_SKIP_WINDOWS_X86:-0}" != 1 ]; then
  # The 32-bit Windows build, without its large tests, in a root of its own
  # with 32-bit Wine (scripts/test-windows-x86.sh).
  sh scripts/test-windows-x86.sh || status=1
fi
if [ "${KVR_SKIP_WINDOWS:-0}" != 1 ]; then
  sh scripts/test-windows.sh || status=1
  # The plugin package as it ships (the Linux library built in a Debian 11
  # root), made and checked.
  echo "== plugin package"
  sh scripts/package.sh || status=1
fi
exit $status
