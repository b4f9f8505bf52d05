#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: in the plain build each GoogleTest program once
# whole (all its tests in one process, scripts/run-programs.sh) and ctest's other tests; in the sanitizer
# build every test through ctest, each in a process of its own. So every test runs both ways, and a test
# that passes only one way fails. Both run in a shuffled order (run-programs.sh prints its seed); a test
# without a time limit of its own has ctest's, which TAVRIN_TEST_TIMEOUT hands it for its waits.
# A part whose tests fail does not stop the run: every part runs, the failed ones are named at the end
# and the run fails. A build that fails stops it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# Warnings are errors in every build of the tests (TAVRIN_WERROR=OFF in the environment to explore).
werror=${TAVRIN_WERROR:-ON}
jobs=$(nproc)
failed=()
# part NAME COMMAND...: runs a part of the tests; a failure is noted and the run goes on.
part() {
  local name=$1
  shift
  "$@" || failed+=("$name")
}
# Tests and benchmarks on, whatever an earlier `scripts/run.sh` left in the build's cache.
"$top/scripts/build.sh" -DTAVRIN_TESTS=ON -DTAVRIN_BENCH=ON -DTAVRIN_WERROR="$werror" -DTAVRIN_LINE_TABLES=ON
part "the test programs run whole" "$top/scripts/run-programs.sh" "$top/build"
plain_others() {
  (cd "$top/build" && TAVRIN_TEST_TIMEOUT=300 ctest --output-on-failure --schedule-random -j"$jobs" --timeout 300 -R "$(cat whole/others.regex)")
}
part "the other tests of the plain build" plain_others
if [ "${TAVRIN_SKIP_SANITIZE:-}" != "1" ]; then
  # The sanitizer build is clang's, with the parsers' libFuzzer targets beside the tests: one build for
  # both. The fuzz targets then run for a bounded time each, and the tests through ctest.
  BUILD_DIR="$top/build-asan" BUILD_TYPE=Debug "$top/scripts/build.sh" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DTAVRIN_SANITIZE=ON -DTAVRIN_FUZZ=ON -DTAVRIN_TESTS=ON -DTAVRIN_BENCH=OFF -DTAVRIN_WERROR="$werror" -DTAVRIN_LINE_TABLES=ON
  part "fuzzing" env FUZZ_BUILD="$top/build-asan" "$top/scripts/fuzz.sh"
  sanitized() {
    (cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TAVRIN_TEST_TIMEOUT=600 \
       ctest --output-on-failure --schedule-random -j"$jobs" --timeout 600 -LE no-sanitize)
  }
  part "the sanitizer build's tests" sanitized
else
  # The parsers' fuzz targets, in a build of their own, for a bounded time each.
  part "fuzzing" "$top/scripts/fuzz.sh"
fi
if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "every test passed"
