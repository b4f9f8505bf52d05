#!/usr/bin/env bash
# Writes desktop/app/src/startup-order.txt: the functions that start-up and a few short commands run,
# and the data they read or write, which the link of `tavrin` places together at the front of the code
# and of each data section (see desktop/app/src/CMakeLists.txt).
# Run it after changes that move start-up work around, then rebuild:
#   scripts/startup-order.sh [path/to/tavrin]
# Needs valgrind, python3 and ffmpeg. Names that no longer exist are ignored by the link, so an old list
# only costs start-up time, never correctness.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$top/build/bin/tavrin}
out=$top/desktop/app/src/startup-order.txt
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
symbols=$bin
[ -f "$bin.debug" ] && symbols=$bin.debug

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A private home: nothing of the user's is read or written.
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config \
  XDG_CACHE_HOME=$work/home/cache XDG_STATE_HOME=$work/home/state XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 \
  -c:v mpeg2video -c:a pcm_s16le -timecode 01:00:00:00 -f mxf "$work/clip.mxf"
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=duration=1 -t 1 \
  -c:v mpeg4 -c:a aac "$work/clip.mov"

n=0
profile() {
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.$n" "$bin" "$@" >/dev/null 2>&1 || true
  # Every load and store, of which only those into the executable's own data are kept.
  valgrind --tool=lackey --trace-mem=yes --log-file="$work/mem.log" "$bin" "$@" >/dev/null 2>&1 || true
  python3 "$top/scripts/startup_order.py" touched "$work/symbols" <"$work/mem.log" >"$work/data.$n"
  rm -f "$work/mem.log"
  n=$((n + 1))
}
# The executable's symbols with their addresses, sizes and kinds.
nm -S --defined-only "$symbols" | awk 'NF == 4' >"$work/symbols"
# The metadata call first: it is the command whose start-up is measured (bench/startup).
profile invoke get_media_metadata "{\"p\":\"$work/clip.mxf\"}"
profile --help
profile invoke get_gpu_info
profile invoke get_media_metadata "{\"p\":\"$work/clip.mov\"}"
profile invoke get_media_metadata "{\"p\":\"$work/missing.mxf\"}"
profile invoke no_such_command
# The first run creates the database; the later ones open it.
profile invoke db_get_migration_info
profile invoke db_get_migration_info

for ((i = 0; i < n; i++)); do
  sed -nE "s/^c?fn=\([0-9]+\) (.*)$/\1/p" "$work/cg.$i" | sed -E "s/'[0-9]+$//" >"$work/touched.$i"
  cat "$work/data.$i" >>"$work/touched.$i"
done
# Functions of system archives built without a section per function: the linker can only move such a
# function with the whole code of its object.
for lib in grpc gpr upb address_sorting cares re2 crypto ssl sqlite3; do
  for a in /usr/lib/x86_64-linux-gnu/lib$lib.a; do
    [ -f "$a" ] && nm --defined-only "$a" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[tTwW]$/ { print $3 }'
  done
done | sort -u >"$work/coarse"
profiles=()
for ((i = 0; i < n; i++)); do profiles+=("$work/touched.$i"); done
python3 "$top/scripts/startup_order.py" rank "$work/symbols" "$work/coarse" "${profiles[@]}" >"$out.tmp"
mv "$out.tmp" "$out"
echo "$(wc -l <"$out") symbols in $out"
