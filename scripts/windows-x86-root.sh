#!/bin/sh
# Makes build/windows-x86-root/root, a minimal Debian 12 system holding 32-bit
# Wine (from Debian's i386 packages) and the Unix tools the tests call, in which the 32-bit
# Windows build's tests run (scripts/test-windows-x86-run.sh); the host's own
# packages stay as they are. Then lays out the root so that the build's paths
# name the same files inside and out, and prints the root's path:
#   - the build folder, build/windows-x86, lives in the root at the same path,
#     and outside, build/windows-x86 is a link to it;
#   - a copy of the files git tracks, as the work tree has them, sits in the
#     root at the work tree's path (the tests read a few of them);
#   - inside the root, its own path leads back to its /.
# Nothing is mounted here. Run as root: debootstrap and chroot need it.
#   KVR_WINDOWS_X86_MIRROR   the Debian mirror (default http://deb.debian.org/debian)
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
base=$top/build/windows-x86-root
root=$base/root
log=$base/debootstrap.log
if [ ! -f "$root/.complete" ]; then
  rm -rf "$root"
  mkdir -p "$root"
  start=$(date +%s)
  mirror=${KVR_WINDOWS_X86_MIRROR:-http://deb.debian.org/debian}
  # An x86-64 system, so that the Unix tools the tests call are the ones the
  # other builds' tests call, with 32-bit Wine from the i386 architecture.
  if ! { debootstrap --variant=minbase --include=python3,zip,unzip,binutils-mingw-w64-i686 bookworm "$root" "$mirror" &&
         chroot "$root" dpkg --add-architecture i386 &&
         chroot "$root" apt-get update &&
         chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wine wine32:i386 &&
         chroot "$root" apt-get clean; } >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "making the root for 32-bit Wine failed; the whole log is $log" >&2
    exit 1
  fi
  touch "$root/.complete"
  echo "root for 32-bit Wine made in $(($(date +%s) - start)) s" >&2
fi

# Inside the root, its own path as seen from outside leads back to its /.
sh scripts/root-self-link.sh "$root"

# The copy of the work tree, made afresh; the build folder in it is kept.
src=$root$top
keep=$base/.build
rm -rf "$keep"
[ -d "$src/build/windows-x86" ] && [ ! -L "$src/build/windows-x86" ] && mv "$src/build/windows-x86" "$keep"
find "$src" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
git ls-files -z | tar --null --ignore-failed-read -T - -cf - | tar -C "$src" -xf -
mkdir -p "$src/build"
if [ -d "$keep" ]; then mv "$keep" "$src/build/windows-x86"; else mkdir -p "$src/build/windows-x86"; fi

# Outside, build/windows-x86 is a relative link into the root. A build made
# there before the root existed is dropped: its programs never ran anyway.
outside=$top/build/windows-x86
if [ ! -L "$outside" ]; then
  rm -rf "$outside"
fi
ln -sfn "windows-x86-root/root$top/build/windows-x86" "$outside"
echo "$root"
