#!/bin/sh
# Builds the plugin and runs its main job: load it into our host with kvr and
# show what it registers.
set -eu
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)"
./build/default/kvr describe
