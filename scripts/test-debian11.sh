#!/bin/sh
# Tries the packaged Linux library on Debian 11 (glibc 2.31): takes ZipKVR.so
# out of build/package/ZipKVR.xojo_plugin (scripts/package.sh makes it), puts
# it in the Debian 11 root beside the kvr built the same way, and runs kvr's
# job (scripts/run.sh) there, checked with that system's own tools. Run as
# root (chroot).
set -eu
cd "$(dirname "$0")/.."
root=$(sh scripts/debian11-root.sh)
kvr=$root/src/build/release/kvr
[ -x "$kvr" ] || { echo "no $kvr: run scripts/package.sh first" >&2; exit 1; }
dir=$root/opt/zipkvr
rm -rf "$dir"
mkdir -p "$dir"
unzip -q -j -d "$dir" build/package/ZipKVR.xojo_plugin "ZipKVR/Build Resources/Linux x86-64/ZipKVR.so"
cp "$kvr" "$dir/kvr"
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"
}
echo "== on $(in_root sh -c '. /etc/os-release && echo "$PRETTY_NAME"'), $(in_root ldd --version | head -n 1)"
in_root ldd /opt/zipkvr/ZipKVR.so
in_root /opt/zipkvr/kvr --version
in_root env KVR=/opt/zipkvr/kvr sh /src/scripts/run.sh /usr/share/doc/zlib1g-dev
echo "the packaged library loads and works on Debian 11"
