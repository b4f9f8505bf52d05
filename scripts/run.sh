#!/usr/bin/env bash
# Sets up what is missing, builds, and starts Tavrin. Arguments go to the program (default: run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
exec "$top/build/bin/tavrin" "${@:-run}"
