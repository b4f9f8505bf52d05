#!/usr/bin/env bash
# Installs what is missing from Debian's packages. `setup.sh run`: what building and running need;
# `setup.sh test` (the default): that and what the tests need.
# Safe to run again: only missing packages are installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/packages-build.txt" "$here/packages-run.txt")
[ "${1:-test}" = "run" ] || lists+=("$here/packages-test.txt")
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^#' | tr ' ' '\n' | sed '/^$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Node packages used by the test peers (none are needed at run time).
if [ "${1:-test}" != "run" ] && [ -f "$here/../testing/package.json" ] && [ ! -d "$here/../testing/node_modules" ]; then
  (cd "$here/../testing" && npm ci --no-audit --no-fund 2>/dev/null || npm install --no-audit --no-fund)
fi
