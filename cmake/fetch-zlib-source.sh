#!/bin/sh
# Fetches the source of the zlib release this machine has (Debian's source
# package) into DEST, without touching the system's apt configuration.
# minizip lives in its contrib/minizip folder.
#   usage: fetch-zlib-source.sh DEST
set -eu
dest=$1
version=${ZLIB_SOURCE_VERSION:-1:1.2.13.dfsg-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" >"$work/sources.list"
opts="-o Dir::Etc::SourceList=$work/sources.list -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists=$work/lists -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq"
apt-get $opts update
( cd "$work" && apt-get $opts source --download-only "zlib=$version" )
( cd "$work" && dpkg-source --no-check -x ./*.dsc src >/dev/null )
test -f "$work/src/contrib/minizip/unzip.c"
mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv "$work/src" "$dest"
