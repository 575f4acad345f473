#!/bin/sh
# Fetches the source of zlib as this machine's Debian release ships it
# (Debian's source package) into DEST, without touching the system's apt
# configuration. minizip lives in its contrib/minizip folder. With PACKAGE
# libdeflate, fetches libdeflate's source the same way.
#   usage: fetch-zlib-source.sh DEST [zlib|libdeflate]
#
# The versions the archive serves change under a build: a point release
# replaces the one in the release's main suite, and the security suite may
# list a source whose files it does not serve. So every version that the
# release's suites list is tried, newest first, until one downloads and
# unpacks. ZLIB_SOURCE_VERSION, when set, is tried before the others; when
# the archive lists nothing at all, the version last checked here is tried.
# The build itself checks that the text it edits is still what it expects.
#   ZLIB_SOURCE_RELEASE   the Debian release (default: this machine's, else bookworm)
set -eu
dest=$1
package=${2:-zlib}
case $package in
  zlib) fallback=1:1.2.13.dfsg-1 check=contrib/minizip/unzip.c ;;
  libdeflate) fallback=1.14-1 check=libdeflate.h ;;
  *) echo "fetch-zlib-source.sh: no package $package" >&2; exit 2 ;;
esac
release=${ZLIB_SOURCE_RELEASE:-}
if [ -z "$release" ] && [ -r /etc/os-release ]; then
  release=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}" || true)
fi
release=${release:-bookworm}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# One private source list per suite, so that a version both suites list is
# tried from each in turn.
suites="$release=http://deb.debian.org/debian $release-updates=http://deb.debian.org/debian
  $release-security=http://deb.debian.org/debian-security"
: >"$work/candidates"
for entry in $suites; do
  suite=${entry%%=*}
  mkdir -p "$work/$suite/lists/partial"
  echo "deb-src [signed-by=$keyring] ${entry#*=} $suite main" >"$work/$suite/sources.list"
  opts="-o Dir::Etc::SourceList=$work/$suite/sources.list -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists=$work/$suite/lists -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq"
  # shellcheck disable=SC2086
  apt-get $opts update 2>/dev/null || continue
  # shellcheck disable=SC2086
  apt-cache $opts showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | while read -r v; do
    echo "$v $suite"
  done >>"$work/candidates"
done

# Newest first (Debian's version order), the preferred version in front.
: >"$work/ordered"
while [ -s "$work/candidates" ]; do
  best=$(head -n 1 "$work/candidates")
  while read -r v s; do
    dpkg --compare-versions "$v" gt "${best% *}" && best="$v $s"
  done <"$work/candidates"
  echo "$best" >>"$work/ordered"
  grep -vxF "$best" "$work/candidates" >"$work/rest" || true
  mv "$work/rest" "$work/candidates"
done
if [ -n "${ZLIB_SOURCE_VERSION:-}" ]; then
  { grep "^$ZLIB_SOURCE_VERSION " "$work/ordered" || true; grep -v "^$ZLIB_SOURCE_VERSION " "$work/ordered" || true; } >"$work/rest"
  mv "$work/rest" "$work/ordered"
fi
[ -s "$work/ordered" ] || echo "$fallback $release" >"$work/ordered"

while read -r version suite; do
  rm -rf "$work/get"
  mkdir "$work/get"
  opts="-o Dir::Etc::SourceList=$work/$suite/sources.list -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists=$work/$suite/lists -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq"
  # shellcheck disable=SC2086
  if ( cd "$work/get" && apt-get $opts source --download-only "$package=$version" >/dev/null 2>&1 &&
       dpkg-source --no-check -x ./*.dsc src >/dev/null 2>&1 ) &&
     [ -f "$work/get/src/$check" ]; then
    mkdir -p "$(dirname "$dest")"
    rm -rf "$dest"
    mv "$work/get/src" "$dest"
    echo "$package source $version from $suite" >"$dest/.source-version"
    echo "fetched $package source $version from $suite"
    exit 0
  fi
  echo "$package source $version from $suite could not be fetched; trying an older one" >&2
done <"$work/ordered"
echo "no $package source of $release could be fetched (tried: $(cut -d' ' -f1 "$work/ordered" | tr '\n' ' '))" >&2
exit 1
