#!/bin/sh
# Installs what building and testing need, from Debian's packages. Run as root.
set -eu
export DEBIAN_FRONTEND=noninteractive
packages="cmake g++ make pkg-config zlib1g-dev libgtest-dev libbenchmark-dev dpkg-dev ca-certificates
  python3 zip unzip gzip binutils debootstrap
  g++-mingw-w64-x86-64-posix wine64 wine
  g++-mingw-w64-i686-posix util-linux
  g++-i686-linux-gnu g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user
  clang libclang-rt-14-dev"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  apt-get update -qq
  apt-get install -y -qq --no-upgrade $missing
fi
