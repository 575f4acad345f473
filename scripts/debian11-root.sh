#!/bin/sh
# Makes build/debian11/root, a minimal Debian 11 (bullseye, glibc 2.31, gcc 10)
# system from Debian's packages, in which the Linux libraries that ship are
# built (the release presets: gcc for x86-64, bullseye's cross compilers for
# Linux X86, arm64 and ARM, whose target libraries live in /usr/TRIPLE) and
# tried (scripts/test-debian11.sh); then puts
# in its /src a copy of the files git tracks, as the work tree has them, and
# prints the root's path. The build folder inside /src is kept between runs.
# Run as root: debootstrap and chroot need it.
#   KVR_DEBIAN11_MIRROR   the Debian mirror (default http://deb.debian.org/debian)
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
root=$top/build/debian11/root
log=$top/build/debian11/debootstrap.log
packages=g++,zlib1g-dev,g++-i686-linux-gnu,g++-aarch64-linux-gnu,g++-arm-linux-gnueabihf
# The marker holds the package list the root was made with: a root made with
# another list is made again.
if [ "$(cat "$root/.complete" 2>/dev/null)" != "$packages" ]; then
  rm -rf "$root"
  mkdir -p "$root"
  start=$(date +%s)
  if ! debootstrap --variant=minbase --include=$packages bullseye "$root" \
      "${KVR_DEBIAN11_MIRROR:-http://deb.debian.org/debian}" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "debootstrap of Debian 11 failed; the whole log is $log" >&2
    exit 1
  fi
  # The downloaded packages are not needed once unpacked.
  rm -f "$root"/var/cache/apt/archives/*.deb
  echo "$packages" >"$root/.complete"
  echo "Debian 11 root made in $(($(date +%s) - start)) s" >&2
fi

# Inside the root, its own path as seen from outside leads back to its /.
sh scripts/root-self-link.sh "$root"

src=$root/src
rm -rf "$root/.src-build"
[ -d "$src/build" ] && mv "$src/build" "$root/.src-build"
rm -rf "$src"
mkdir -p "$src"
git ls-files -z | tar --null --ignore-failed-read -T - -cf - | tar -C "$src" -xf -
[ -d "$root/.src-build" ] && mv "$root/.src-build" "$src/build"
echo "$root"
