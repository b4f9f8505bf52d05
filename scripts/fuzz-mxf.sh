#!/usr/bin/env bash
# Builds the MXF fuzz target with clang 19 in build-fuzz/ and runs it for a bounded time.
# Usage: scripts/fuzz-mxf.sh [seconds]   (default 90)
# The seeds are small ffmpeg-made clips (the largest, one D-10 frame, is 320 KB); a crash leaves its input in build-fuzz/fuzz/fuzz_mxf.crashes/.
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
# Each seed is written once; a seed added here is made on the next run.
ff() {
  local out=$seeds/$1; shift
  [ -s "$out" ] || ffmpeg -nostdin -v error -y "$@" "$out"
}
ff mpeg2_422.mxf -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.2 \
   -c:v mpeg2video -pix_fmt yuv422p -c:a pcm_s24le -ac 2 -timecode 01:00:00:00
ff dropframe_8ch.mxf -f lavfi -i testsrc=size=64x48:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 0.2 \
   -c:v mpeg2video -c:a pcm_s16le -ac 8 -timecode '00:59:59;28'
ff mpeg2_420.mxf -f lavfi -i testsrc=size=64x48:rate=25 -t 0.3 -c:v mpeg2video -pix_fmt yuv420p -g 2
# Interlaced pictures stored as fields.
ff interlaced.mxf -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.12 \
   -c:v mpeg2video -pix_fmt yuv422p -flags +ildct+ilme -top 1 -g 2 -c:a pcm_s24le -ac 2 -f mxf
# D-10: one frame (its size is fixed by the format), AES3 sound elements.
ff d10.mxf -f lavfi -i testsrc=size=720x608:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.04 \
   -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 2000000 -rc_init_occupancy 2000000 \
   -g 1 -flags +ildct+ilme -top 1 -intra_vlc 1 -non_linear_quant 1 -qmin 1 -qmax 12 -dc 10 -ps 1 \
   -c:a pcm_s16le -ac 4 -f mxf_d10
# OP-Atom: clip-wrapped picture, clip-wrapped sound with a WAVE descriptor.
ff opatom_video.mxf -f lavfi -i testsrc=size=256x144:rate=25 -t 0.12 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p \
   -f mxf_opatom
ff opatom_sound.mxf -f lavfi -i sine=sample_rate=48000 -t 0.2 -c:a pcm_s24le -ac 1 -f mxf_opatom
ff one_frame.mxf -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 1 -c:v mpeg2video -pix_fmt yuv422p

[ "${SEEDS_ONLY:-}" = "1" ] && exit 0
echo "fuzzing $t for ${secs}s"
ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$build/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -max_len=393216 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$seeds" "$top/libs/media-metadata/fuzz/corpus/$t"
