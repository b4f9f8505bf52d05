#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 into build-fuzz/ and runs them within a total budget
# (FUZZ_BUDGET seconds in all, default 180, so that the whole run stays under four minutes in CI;
# at most FUZZ_SECONDS each, default 45).
# Seeds: the target's committed corpus (<module>/fuzz/corpus/NAME) and past crashes
# (<module>/fuzz/regressions/NAME), plus a build seeds folder when a script makes one.
# FUZZ_ONLY=NAME runs one target. FUZZ_SKIP lists targets left out of this run (default: none).
# Any sanitizer report ends the target with an error (the build does not recover from one, and the
# options say so again), so a report fails this script as a crash does.
# A new crash leaves its input in build-fuzz/fuzz/NAME.crashes/: copy it to the target's regressions
# folder under a name that says what it checks, and mend the parser.
# FUZZ_BUILD=DIR takes the fuzz targets of a build configured already with TAVRIN_FUZZ (the clang
# sanitizer build of scripts/test.sh, where they stand beside the tests) instead of configuring build-fuzz/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$top/build-fuzz}
per_target=${FUZZ_SECONDS:-45}
budget=${FUZZ_BUDGET:-180}
if [ -z "${FUZZ_BUILD:-}" ]; then
  # Optimised at -O1, as fuzzing builds usually are: most of the executions' speed of -O2, in about half the
  # compile time of the instrumented code.
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DTAVRIN_FUZZ=ON -DTAVRIN_BENCH=OFF -DTAVRIN_LINE_TABLES=ON \
    "-DTAVRIN_SKIP=proto;testing;bench;libs/ipc-protocol" >/dev/null
fi
targets=$(cd "$build" && ninja -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): phony$/\1/p' | sort -u)
[ -n "$targets" ] || { echo "the fuzz build defines no fuzz targets"; exit 1; }
skip=" ${FUZZ_SKIP-} "
[ -n "${FUZZ_ONLY:-}" ] && targets=$FUZZ_ONLY
targets=$(for t in $targets; do [[ "$skip" == *" $t "* ]] || echo "$t"; done)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
cmake --build "$build" -j"$(nproc)" --target $targets
count=$(echo "$targets" | wc -w)
seconds=$(( budget / count )); [ "$seconds" -gt "$per_target" ] && seconds=$per_target; [ "$seconds" -lt 5 ] && seconds=5
status=0
for t in $targets; do
  corpus=$build/fuzz/$t.corpus
  mkdir -p "$corpus" "$build/fuzz/$t.crashes"
  seeds=()
  for d in "$top"/libs/*/fuzz/corpus/"$t" "$top"/libs/*/fuzz/regressions/"$t" \
           "$top"/desktop/app/*/fuzz/corpus/"$t" "$top"/desktop/app/*/fuzz/regressions/"$t" "$build/fuzz/$t.seeds"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  echo "fuzzing $t for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=131072 -print_final_stats=0 \
    -artifact_prefix="$build/fuzz/$t.crashes/" "$corpus" "${seeds[@]}" > "$build/fuzz/$t.log" 2>&1 || { status=1; tail -n 30 "$build/fuzz/$t.log"; }
  tail -n 2 "$build/fuzz/$t.log"
done
exit $status
