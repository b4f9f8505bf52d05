#!/usr/bin/env bash
# Sets up what building and running need, builds the program alone (no tests), and starts Tavrin.
# Arguments go to the program (default: run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" run
# Without the tests and benchmarks, whose packages `setup.sh run` does not install.
BUILD_TARGETS=tavrin "$top/scripts/build.sh" -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF
exec "${BUILD_DIR:-$top/build}/bin/tavrin" "${@:-run}"
