#!/usr/bin/env bash
# Builds the MXF fuzz target with clang 19 in build-fuzz/ and runs it for a bounded time.
# Usage: scripts/fuzz-mxf.sh [seconds]   (default 90)
# The seeds are small ffmpeg-made clips; a crash leaves its input in build-fuzz/fuzz/fuzz_mxf.crashes/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-90}
build=$top/build-fuzz
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DTAVRIN_FUZZ=ON -DTAVRIN_BENCH=OFF \
  "-DTAVRIN_SKIP=proto;desktop/app;testing;bench;libs/resolve-client;libs/ipc-protocol" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_mxf

t=fuzz_mxf
seeds=$build/fuzz/$t.seeds
corpus=$build/fuzz/$t.corpus
crashes=$build/fuzz/$t.crashes
mkdir -p "$seeds" "$corpus" "$crashes"
if [ -z "$(ls -A "$seeds")" ]; then
  ff() { ffmpeg -nostdin -v error -y "$@"; }
  ff -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.2 \
     -c:v mpeg2video -pix_fmt yuv422p -c:a pcm_s24le -ac 2 -timecode 01:00:00:00 "$seeds/mpeg2_422.mxf"
  ff -f lavfi -i testsrc=size=64x48:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 0.2 \
     -c:v mpeg2video -c:a pcm_s16le -ac 8 -timecode '00:59:59;28' "$seeds/dropframe_8ch.mxf"
  ff -f lavfi -i testsrc=size=64x48:rate=25 -t 0.3 -c:v mpeg2video -pix_fmt yuv420p -g 2 "$seeds/mpeg2_420.mxf"
fi

[ "${SEEDS_ONLY:-}" = "1" ] && exit 0
echo "fuzzing $t for ${secs}s"
ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -max_len=131072 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$seeds" "$top/libs/media-metadata/fuzz/corpus/$t"
