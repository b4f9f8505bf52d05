#!/usr/bin/env bash
# Builds the thumbnail normaliser's fuzz target with clang 19 in build-fuzz/ and runs it for a bounded time.
# Usage: scripts/fuzz-thumbnail.sh [seconds]   (default 60)
# Seeds: small pictures of every decoded format, each behind two bytes that choose a transform.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
build=$top/build-fuzz
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DTAVRIN_FUZZ=ON -DTAVRIN_BENCH=OFF \
  "-DTAVRIN_SKIP=proto;desktop/app;testing;bench;libs/resolve-client;libs/ipc-protocol" >/dev/null
cmake --build "$build" -j3 --target fuzz_thumbnail

t=fuzz_thumbnail
corpus=$build/fuzz/$t.corpus
crashes=$build/fuzz/$t.crashes
mkdir -p "$corpus" "$crashes"
echo "fuzzing $t for ${secs}s"
ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$top/libs/media-metadata/fuzz/corpus/$t"
