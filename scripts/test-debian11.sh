#!/bin/sh
# Tries each packaged Linux library on Debian 11 (glibc 2.31): takes it out of
# build/package/ZipKVR.xojo_plugin (scripts/package.sh makes it), puts it
# beside the kvr built for that target in the Debian 11 root, and runs kvr's
# job (scripts/run.sh) with it:
#   Linux x86-64 and Linux X86 inside the root, on this processor, checked
#     with that system's own tools (Linux X86 with the root's i386 libraries
#     in /usr/i686-linux-gnu, where its kvr names its loader);
#   Linux arm64 and Linux ARM under this machine's qemu-user, with the root's
#     target libraries (qemu -L ROOT/usr/TRIPLE) and checked with this
#     machine's tools: Debian 11's qemu-user would need its own libraries and
#     this machine's kernel binfmt set-up inside the root.
# kvr's host runs in its strict mode (KVR_STRICT_HOST=1), as in the suites.
# Run as root (chroot).
set -eu
export KVR_STRICT_HOST=1
cd "$(dirname "$0")/.."
root=$(sh scripts/debian11-root.sh)
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 KVR_STRICT_HOST=1 "$@"
}
echo "== on $(in_root sh -c '. /etc/os-release && echo "$PRETTY_NAME"'), $(in_root ldd --version | head -n 1)"

# Puts the packaged library of FOLDER beside the kvr of the build BUILD, in
# the root's /opt/zipkvr/BUILD.
install_target() {
  kvr=$root/src/build/$2/kvr
  [ -x "$kvr" ] || { echo "no $kvr: run scripts/package.sh first" >&2; exit 1; }
  dir=$root/opt/zipkvr/$2
  rm -rf "$dir"
  mkdir -p "$dir"
  unzip -q -j -d "$dir" build/package/ZipKVR.xojo_plugin "ZipKVR/Build Resources/$1/ZipKVR.so"
  cp "$kvr" "$dir/kvr"
}

rm -rf "$root/opt/zipkvr"
echo "== Linux x86-64"
install_target "Linux x86-64" release
in_root ldd /opt/zipkvr/release/ZipKVR.so
in_root /opt/zipkvr/release/kvr --version
in_root env KVR=/opt/zipkvr/release/kvr sh /src/scripts/run.sh /usr/share/doc/zlib1g-dev

echo "== Linux X86"
install_target "Linux X86" release-linux-x86
loader=/usr/i686-linux-gnu/lib/ld-linux.so.2
in_root $loader /usr/i686-linux-gnu/lib/libc.so.6 | head -n 1
in_root $loader --library-path /usr/i686-linux-gnu/lib --list /opt/zipkvr/release-linux-x86/ZipKVR.so
in_root /opt/zipkvr/release-linux-x86/kvr --version
in_root env KVR=/opt/zipkvr/release-linux-x86/kvr sh /src/scripts/run.sh /usr/share/doc/zlib1g-dev

for target in "Linux arm64:release-linux-arm64:aarch64-linux-gnu:qemu-aarch64:ld-linux-aarch64.so.1" \
    "Linux ARM:release-linux-arm:arm-linux-gnueabihf:qemu-arm:ld-linux-armhf.so.3"; do
  IFS=: read -r folder build triple qemu loader <<EOT
$target
EOT
  echo "== $folder, under $qemu"
  install_target "$folder" "$build"
  libs=$root/usr/$triple
  # kvr for run.sh: the target's kvr under qemu-user, with Debian 11's
  # libraries for the target.
  runner=$root/opt/zipkvr/$build/kvr-$qemu
  printf '#!/bin/sh\nexec %s -L "%s" "%s" "$@"\n' "$qemu" "$libs" "$root/opt/zipkvr/$build/kvr" >"$runner"
  chmod +x "$runner"
  "$qemu" -L "$libs" "$libs/lib/libc.so.6" | head -n 1
  "$qemu" -L "$libs" "$libs/lib/$loader" --list "$root/opt/zipkvr/$build/ZipKVR.so"
  "$runner" --version
  KVR=$runner sh scripts/run.sh "$root/usr/share/doc/zlib1g-dev"
done
echo "the packaged Linux libraries load and work on Debian 11"
