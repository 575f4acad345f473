#!/bin/sh
# Builds the plugin and kvr, then runs kvr on a real job with files this
# machine has: zips a documentation folder, lists and tests the archive,
# extracts it into another folder and compares that with the original; then
# gunzips one of the folder's .gz files and gzips it again, checked with GNU
# gzip. Every step goes through the plugin loaded into our host.
#   scripts/run.sh [FOLDER]    (default: zlib's documentation folder)
#   KVR=PATH scripts/run.sh    runs that kvr (and the plugin beside it) unbuilt
set -eu
cd "$(dirname "$0")/.."
if [ -n "${KVR:-}" ]; then
  kvr=$KVR
else
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)"
  kvr="$(pwd)/build/default/kvr"
fi

src="${1:-/usr/share/doc/zlib1g-dev}"
[ -d "$src" ] || src=/usr/share/common-licenses
src="$(cd "$src" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT INT TERM

step() {
  printf '\n$ kvr %s\n' "$*"
  "$kvr" "$@"
}

# An independent tool checking kvr's work.
check() {
  printf '\n$ %s\n' "$*"
  "$@"
}

cd "$(dirname "$src")"
name="$(basename "$src")"
step zip -9 "$work/docs.zip" "$name"
step list "$work/docs.zip"
step test "$work/docs.zip"
if command -v unzip >/dev/null 2>&1; then
  check unzip -tq "$work/docs.zip"
fi
step extract "$work/docs.zip" "$work/extracted"
check diff -r "$src" "$work/extracted/$name"
echo "extracted tree is identical to $src"

gz="$(find "$src" -name '*.gz' -type f | head -n 1)"
if [ -n "$gz" ]; then
  cp "$gz" "$work/sample.gz"
  step gunzip "$work/sample.gz"
  gzip -dc "$gz" | cmp - "$work/sample"
  echo "gunzip gave what GNU gzip gives"
  cp "$work/sample" "$work/sample.orig"
  step gzip -9 "$work/sample"
  check gzip -tv "$work/sample.gz"
  step gunzip "$work/sample.gz"
  cmp "$work/sample" "$work/sample.orig"
  echo "gzip and gunzip round trip is exact; GNU gzip accepts the gzip file"
  step crc32 "$work/sample"
fi
