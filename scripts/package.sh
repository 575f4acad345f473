#!/bin/sh
# Makes the plugin package as it ships, in build/package:
#   ZipKVR.xojo_plugin         the Linux library, the Windows DLL and the help
#   ZipKVR-VERSION-debug.zip   the two libraries' debug information
# then checks both archives with Info-ZIP and the package's layout, version,
# libraries and their debug links (scripts/check_package.py).
# The Linux library is built with Debian 11's toolchain inside a Debian 11
# root (scripts/debian11-root.sh), so it loads on glibc 2.31 and later; the
# Windows DLL is the windows preset's. Run as root.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target ZipKVR
root=$(sh scripts/debian11-root.sh)
start=$(date +%s)
(
  cd "$root/src"
  cmake --preset release -DKVR_WINDOWS_DLL="$top/build/windows/ZipKVR.dll" >/dev/null
  cmake --build --preset release -j "$jobs"
  cmake --build --preset release --target xojo_plugin
)
echo "release build in the Debian 11 root: $(($(date +%s) - start)) s"
rm -rf build/package
cp -r "$root/src/build/release/package" build/package
version=$(sed -n 's/^project(ZipKVR VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
unzip -tq build/package/ZipKVR.xojo_plugin
unzip -tq "build/package/ZipKVR-$version-debug.zip"
python3 scripts/check_package.py build/package "$version" "$top"
