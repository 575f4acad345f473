#!/bin/sh
# Builds the Linux and Windows libraries and makes build/default/ZipKVR.xojo_plugin,
# then checks it with Info-ZIP and its layout.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target kvr ZipKVR
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target ZipKVR
cmake --build --preset default --target xojo_plugin
package=build/default/ZipKVR.xojo_plugin
unzip -tq "$package"
python3 scripts/check_package.py "$package"
