#!/bin/sh
# Builds the libFuzzer targets, replays every kept crash input and each
# target's kept corpus (fuzz/corpus/TARGET), then fuzzes each target from that
# corpus and the seeds of fuzz/make_seeds.py for a bounded time
# (KVR_FUZZ_SECONDS, default 60).
#   sh scripts/fuzz.sh [TARGET...]
# KVR_FUZZ_KEEP=1 merges what the run found into fuzz/corpus/TARGET, keeping
# the smallest set of inputs that covers as much (libFuzzer's -merge=1);
# KVR_FUZZ_JOBS=N fuzzes with N processes per target.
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
# Each input is bounded: 10 s and 2 GiB of memory (decompression must not
# grow without bound), inputs up to 64 KiB.
limits="-timeout=10 -rss_limit_mb=2048 -max_len=65536"
status=0
for t in $targets; do
  echo "== fuzz: $t"
  dict=
  case $t in
    unzip_memory_fuzz | extract_fuzz) dict=-dict=fuzz/zip.dict ;;
  esac
  kept=fuzz/corpus/$t
  mkdir -p "$work/corpus/$t" "$work/crashes/$t" "$work/seeds/$t"
  if [ -d "fuzz/regressions/$t" ] && [ -n "$(ls "fuzz/regressions/$t")" ]; then
    "$bin/$t" $limits fuzz/regressions/$t/* 2>"$work/$t.regressions.log" || {
      status=1
      tail -40 "$work/$t.regressions.log"
    }
  fi
  if [ -d "$kept" ]; then
    "$bin/$t" $limits -runs=0 "$kept" 2>"$work/$t.replay.log" || {
      status=1
      tail -40 "$work/$t.replay.log"
    }
    grep -E "INITED|DONE" "$work/$t.replay.log" | tail -1
    cp "$kept"/* "$work/corpus/$t/" 2>/dev/null || true
  fi
  run="-max_total_time=$seconds -print_final_stats=1 -artifact_prefix=$work/crashes/$t/"
  if [ "${KVR_FUZZ_JOBS:-1}" -gt 1 ]; then
    run="$run -fork=${KVR_FUZZ_JOBS}"
  fi
  "$bin/$t" "$work/corpus/$t" "$work/seeds/$t" $limits $dict $run 2>"$work/$t.log" || {
    status=1
    tail -60 "$work/$t.log"
    echo "crash input kept in $work/crashes/$t/; add it to fuzz/regressions/$t/ once fixed"
  }
  grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb" "$work/$t.log" || true
  grep -E "^#[0-9]+ +DONE" "$work/$t.log" || true
  if [ "${KVR_FUZZ_KEEP:-0}" = 1 ]; then
    merged=$work/merged/$t
    rm -rf "$merged"
    mkdir -p "$merged" "$kept"
    "$bin/$t" -merge=1 $limits "$merged" "$kept" "$work/corpus/$t" 2>"$work/$t.merge.log"
    rm -f "$kept"/*
    cp "$merged"/* "$kept/" 2>/dev/null || true
    echo "kept corpus: $(ls "$kept" | wc -l) inputs, $(du -sk "$kept" | cut -f1) KiB"
  fi
done
exit $status
