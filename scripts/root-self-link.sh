#!/bin/sh
# Inside a root made by debootstrap, makes the root's own path as seen from
# outside lead back to its /, so that paths under the root name the same
# files inside and out, with no bind mounts. The link is relative: followed
# from outside, it stays within the root.
#   sh scripts/root-self-link.sh ROOT
set -eu
root=$1
for path in "$root" "$(cd "$root" && pwd -P)"; do
  parent=$(dirname "$path")
  up=$(echo "${parent#/}" | sed 's|[^/][^/]*|..|g')
  mkdir -p "$root$parent"
  ln -sfn "${up:-.}" "$root$path"
done
