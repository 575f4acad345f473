#!/bin/sh
# Makes the plugin package as it ships, in build/package:
#   ZipKVR.xojo_plugin         a library for each platform built here, and the help
#   ZipKVR-VERSION-debug.zip   the libraries' debug information
# then checks both archives with Info-ZIP and the package's layout, version,
# libraries and their debug links (scripts/check_package.py).
# The Linux libraries are built with Debian 11's toolchains inside a Debian 11
# root (scripts/debian11-root.sh), so they load on glibc 2.31 and later:
# gcc for Linux x86-64 (the release preset), bullseye's cross compilers for
# Linux X86, arm64 and ARM (the release-linux-* presets). The Windows DLLs are
# the windows and windows-x86 presets'. Run as root.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
start=$(date +%s)
for preset in windows windows-x86; do
  cmake --preset $preset >/dev/null
  cmake --build --preset $preset -j "$jobs" --target ZipKVR
done
echo "Windows DLLs: $(($(date +%s) - start)) s"
root=$(sh scripts/debian11-root.sh)
(
  cd "$root/src"
  for preset in release-linux-x86 release-linux-arm64 release-linux-arm; do
    start=$(date +%s)
    cmake --preset $preset >/dev/null
    cmake --build --preset $preset -j "$jobs"
    echo "$preset in the Debian 11 root: $(($(date +%s) - start)) s"
  done
  start=$(date +%s)
  cmake --preset release -DKVR_WINDOWS_LIBRARY="$top/build/windows/ZipKVR.dll" \
    -DKVR_WINDOWS_X86_LIBRARY="$top/build/windows-x86/ZipKVR.dll" >/dev/null
  # One build for the package and what it needs: a second one would compile
  # everything again, as make sees the compiler's own headers inside the root
  # missing from this machine.
  cmake --build --preset release -j "$jobs" --target xojo_plugin
  echo "release in the Debian 11 root: $(($(date +%s) - start)) s"
)
rm -rf build/package
cp -r "$root/src/build/release/package" build/package
version=$(sed -n 's/^project(ZipKVR VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
unzip -tq build/package/ZipKVR.xojo_plugin
unzip -tq "build/package/ZipKVR-$version-debug.zip"
python3 scripts/check_package.py build/package "$version" "$top"
