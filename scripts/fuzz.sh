#!/bin/sh
# Builds the libFuzzer targets, replays every kept crash input, then fuzzes
# each target for a bounded time (KVR_FUZZ_SECONDS, default 60).
#   sh scripts/fuzz.sh [TARGET...]
set -eu
cd "$(dirname "$0")/.."
seconds=${KVR_FUZZ_SECONDS:-60}
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bin=build/fuzz/fuzz
work=build/fuzz/work
rm -rf "$work"
python3 fuzz/make_seeds.py "$work/seeds"
targets=${*:-$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')}
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for t in $targets; do
  echo "== fuzz: $t"
  if [ -d "fuzz/regressions/$t" ] && [ -n "$(ls "fuzz/regressions/$t")" ]; then
    "$bin/$t" fuzz/regressions/$t/* || status=1
  fi
  mkdir -p "$work/corpus/$t" "$work/crashes/$t"
  # Each input is bounded: 10 s and 2 GiB of memory (decompression must not
  # grow without bound), inputs up to 64 KiB.
  "$bin/$t" "$work/corpus/$t" "$work/seeds/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/crashes/$t/" 2>"$work/$t.log" || {
    status=1
    tail -60 "$work/$t.log"
    echo "crash input kept in $work/crashes/$t/; add it to fuzz/regressions/$t/ once fixed"
  }
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/$t.log" || true
done
exit $status
