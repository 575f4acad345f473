#!/bin/bash
# Times kvr against the programs a user would otherwise pick for the same
# job (Info-ZIP zip and unzip, GNU gzip, pigz, 7-Zip), on the same data, in
# pairs run back to back so that both sides see the same machine load: once
# on all cores and once pinned to one (taskset -c CPU). Prints, per case, the
# median seconds of each side, kvr's time over the peer's, the target for
# that ratio and the peak resident memory of each side (from /usr/bin/time).
#
#   usage: scripts/bench-peers.sh [-k KVR] [-w WORK] [-n RUNS] [-s MB] [-c CPU] [-o one|all|both] [CASE...]
#
#   -k KVR   the kvr to time (default: build/default/kvr)
#   -w WORK  folder for the data and the outputs (default: /tmp/kvr-bench-peers);
#            the data is made there on the first run and kept
#   -n RUNS  pairs per case (default 3); the median of each side counts
#   -s MB    size of the big file (default 100)
#   -c CPU   the core of the one-core runs (default 0)
#   -o MODE  one, all or both core settings (default both)
#   CASE     only the cases whose names contain one of these words
#
# Installs nothing: a peer that is missing is named with its Debian package
# and its cases are left out.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
kvr=$here/build/default/kvr
work=/tmp/kvr-bench-peers
runs=3
mb=100
cpu=0
mode=both
while getopts k:w:n:s:c:o: opt; do
  case $opt in
    k) kvr=$OPTARG ;;
    w) work=$OPTARG ;;
    n) runs=$OPTARG ;;
    s) mb=$OPTARG ;;
    c) cpu=$OPTARG ;;
    o) mode=$OPTARG ;;
    *) sed -n '9,19p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
filters=("$@")
kvr=$(realpath "$kvr")
[ -x "$kvr" ] || { echo "no kvr at $kvr: build it first (cmake --build --preset default)" >&2; exit 2; }

missing=""
have() { command -v "$1" >/dev/null 2>&1; }
for pair in zip:zip unzip:unzip gzip:gzip pigz:pigz 7z:p7zip-full; do
  have "${pair%%:*}" || missing="$missing ${pair#*:}"
done
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (apt-get install -y --no-upgrade time)" >&2; exit 2; }
[ -z "$missing" ] || echo "missing peers, their cases are left out: apt-get install -y --no-upgrade$missing" >&2

# ---- data
mkdir -p "$work"
data=$work/data
if [ ! -f "$data/.made" ]; then
  echo "making the data in $data" >&2
  rm -rf "$data"
  mkdir -p "$data/tree" "$data/big"
  # ~4,000 files: headers and documentation, text of many sizes.
  find /usr/include /usr/share/doc -type f -size -2M 2>/dev/null | sort | head -n 4000 |
    while read -r f; do
      d=$data/tree/$(dirname "${f#/}")
      mkdir -p "$d" && cp "$f" "$d/" 2>/dev/null || true
    done
  # Big files: text (headers) and machine code (shared libraries), each
  # repeated up to half the size.
  half=$((mb * 1024 * 1024 / 2))
  fill() {  # fill OUT SOURCES...: the sources' bytes, over and over, up to $half
    out=$1; shift
    : >"$out"
    while [ "$(stat -c %s "$out")" -lt "$half" ]; do
      find "$@" -type f 2>/dev/null | sort | xargs cat 2>/dev/null | head -c "$half" >>"$out" || true
    done
    truncate -s "$half" "$out"
  }
  fill "$data/big/text.bin" /usr/include
  fill "$data/big/code.bin" /usr/lib/x86_64-linux-gnu
  cat "$data/big/text.bin" "$data/big/code.bin" >"$data/big.bin"
  (cd "$data" && zip -q -6 -r tree.zip tree && zip -q -6 -r bigfiles.zip big && gzip -6 -c big.bin >big.bin.gz)
  touch "$data/.made"
fi
echo "data: $(find "$data/tree" -type f | wc -l) files in the tree ($(du -sm "$data/tree" | cut -f1) MB)," \
  "big file $(($(stat -c %s "$data/big.bin") / 1048576)) MB" >&2

out=$work/out
# ---- timing
# One run of a command line: "seconds peak-KiB" on stdout. The command's own
# output goes to a file, so a failure shows.
one() {
  local prep=$1 cmd=$2 pin=$3
  rm -rf "$out" && mkdir -p "$out"
  [ -z "$prep" ] || (cd "$out" && sh -c "$prep")
  local wrap=()
  [ "$pin" = one ] && wrap=(taskset -c "$cpu")
  if ! (cd "$out" && "${wrap[@]}" /usr/bin/time -f '%e %M' -o "$work/time" sh -c "$cmd" >"$work/log" 2>&1); then
    echo "failed: $cmd (see $work/log)" >&2
    tail -3 "$work/log" >&2
    echo "nan 0"
    return
  fi
  cat "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wanted() {
  [ ${#filters[@]} -eq 0 ] && return 0
  for f in "${filters[@]}"; do case $1 in *"$f"*) return 0 ;; esac; done
  return 1
}

printf '%-28s %-5s %8s %8s %6s %8s %8s %8s  %s\n' case cores kvr_s peer_s ratio target kvr_MB peer_MB peer
# pair NAME PEER-PROGRAM TARGET PREP KVR-COMMAND PEER-COMMAND [PIN]
pair() {
  local name=$1 prog=$2 target=$3 prep=$4 kcmd=$5 pcmd=$6 pin=$7
  wanted "$name" || return 0
  have "$prog" || return 0
  local kt=() pt=() km=0 pm=0 r t m
  for ((r = 0; r < runs; r++)); do
    read -r t m < <(one "$prep" "$kcmd" "$pin"); kt+=("$t"); [ "$m" -gt "$km" ] && km=$m
    read -r t m < <(one "$prep" "$pcmd" "$pin"); pt+=("$t"); [ "$m" -gt "$pm" ] && pm=$m
  done
  local k p
  k=$(printf '%s\n' "${kt[@]}" | median)
  p=$(printf '%s\n' "${pt[@]}" | median)
  awk -v n="$name" -v c="$pin" -v k="$k" -v p="$p" -v t="$target" -v km="$km" -v pm="$pm" -v peer="$prog" 'BEGIN {
    ratio = (p > 0) ? sprintf("%.2f", k / p) : "-"
    printf "%-28s %-5s %8.2f %8.2f %6s %8s %8.0f %8.0f  %s\n", n, c, k, p, ratio, t, km / 1024, pm / 1024, peer }'
}

D=$data
K=$kvr
L=$work/tree.list  # the tree's files, relative to it
(cd "$D/tree" && find . -type f | sed 's|^\./||' | sort) >"$L"
cases() {
  local pin=$1  # all or one: the cores the runs may use
  for lv in 6 9; do
    pair "zip -$lv tree" zip "$([ "$pin" = one ] && echo '<=0.90' || echo '-')" "" \
      "$K zip -$lv -q out.zip $D/tree" "zip -q -$lv -r out.zip $D/tree" "$pin"
    pair "zip -$lv tree vs 7z" 7z "$([ "$pin" = all ] && echo '<=0.50' || echo '-')" "" \
      "$K zip -$lv -q out.zip $D/tree" "7z a -bd -bso0 -tzip -mx=$lv out.zip $D/tree" "$pin"
    pair "zip -$lv bigfiles" zip "-" "" \
      "$K zip -$lv -q out.zip $D/big" "zip -q -$lv -r out.zip $D/big" "$pin"
    # The tree's files as one list in one CompressFiles call.
    pair "compress-files -$lv tree" zip "$([ "$pin" = one ] && echo '<=0.90' || echo '-')" "" \
      "$K compress-files -$lv out.zip $D/tree \$(cat $L)" "cd $D/tree && zip -q -$lv $out/out.zip -@ <$L" "$pin"
    pair "compress-files -$lv vs 7z" 7z "$([ "$pin" = all ] && echo '<=0.50' || echo '-')" "" \
      "$K compress-files -$lv out.zip $D/tree \$(cat $L)" "cd $D/tree && 7z a -bd -bso0 -tzip -mx=$lv $out/out.zip @$L" "$pin"
  done
  pair "gzip -6 big" gzip "-" "" "$K gzip -6 -c $D/big.bin >out.gz" "gzip -6 -c $D/big.bin >out.gz" "$pin"
  pair "gzip -6 big vs pigz" pigz "$([ "$pin" = all ] && echo '<=1.00' || echo '-')" "" \
    "$K gzip -6 -c $D/big.bin >out.gz" "pigz -6 -c $D/big.bin >out.gz" "$pin"
  pair "gunzip big" gzip "<=0.45" "" "$K gunzip -c $D/big.bin.gz >out" "gzip -d -c $D/big.bin.gz >out" "$pin"
  pair "gunzip big vs pigz" pigz "<=1.00" "" "$K gunzip -c $D/big.bin.gz >out" "pigz -d -c $D/big.bin.gz >out" "$pin"
  for a in tree bigfiles; do
    pair "extract $a" unzip "<=0.50" "" "$K extract -q -d x $D/$a.zip" "unzip -q $D/$a.zip -d x" "$pin"
    pair "extract $a vs 7z" 7z "<=1.00" "" "$K extract -q -d x $D/$a.zip" "7z x -bd -bso0 -ox $D/$a.zip" "$pin"
    pair "extract -o $a (over files)" unzip "<=0.50" "unzip -q $D/$a.zip -d x" \
      "$K extract -q -o -d x $D/$a.zip" "unzip -q -o $D/$a.zip -d x" "$pin"
    pair "test $a" unzip "<=0.50" "" "$K test $D/$a.zip >/dev/null" "unzip -tq $D/$a.zip" "$pin"
    pair "test $a vs 7z" 7z "<=1.00" "" "$K test $D/$a.zip >/dev/null" "7z t -bd -bso0 $D/$a.zip" "$pin"
  done
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" >&2
[ "$mode" = one ] || cases all
[ "$mode" = all ] || cases one
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
