#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 into build-fuzz/ and runs them for FUZZ_SECONDS in all
# (default 60), shared evenly among the targets. Seeds come from the target's seeds folder when the build
# makes one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-fuzz
seconds=${FUZZ_SECONDS:-60}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DTAVRIN_FUZZ=ON -DTAVRIN_BENCH=OFF \
  "-DTAVRIN_SKIP=proto;desktop/app;testing;bench;libs/resolve-client;libs/ipc-protocol" >/dev/null
targets=$(cd "$build" && ninja -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): phony$/\1/p' | sort -u)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
cmake --build "$build" -j"$(nproc)" --target $targets
# Targets whose seeds are made by a script of their own.
[[ " $targets " == *" fuzz_mxf "* ]] && SEEDS_ONLY=1 "$top/scripts/fuzz-mxf.sh" >/dev/null
count=$(echo $targets | wc -w)
per=$(( seconds / count ))
[ "$per" -ge 10 ] || per=10
status=0
for t in $targets; do
  corpus=$build/fuzz/$t.corpus
  mkdir -p "$corpus" "$build/fuzz/$t.crashes"
  seeds=()
  [ -d "$build/fuzz/$t.seeds" ] && seeds+=("$build/fuzz/$t.seeds")
  echo "fuzzing $t for ${per}s"
  ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -max_len=131072 -print_final_stats=0 \
    -artifact_prefix="$build/fuzz/$t.crashes/" "$corpus" "${seeds[@]}" > "$build/fuzz/$t.log" 2>&1 || { status=1; tail -n 30 "$build/fuzz/$t.log"; }
  tail -n 2 "$build/fuzz/$t.log"
done
exit $status
