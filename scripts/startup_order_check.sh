#!/bin/sh
# Checks the start-up order file against the program it was linked into:
#   scripts/startup_order_check.sh ORDER PROGRAM [NM]
# Counts the listed names that PROGRAM (or PROGRAM.debug beside it) does not define; fails when one of
# them is on the leading command's path (the block under the file's first comment, which every build
# has), or when more than a tenth of the list is gone. Either way scripts/startup-order.sh remakes it.
# Needs only nm and awk: the link reads the file in every build that has lld, python3 or not.
set -eu
order=$1
program=$2
nm=${3:-nm}
symbols=$program
[ -f "$program.debug" ] && symbols=$program.debug
defined=$(mktemp)
trap 'rm -f "$defined"' EXIT
if ! "$nm" --defined-only "$symbols" >"$defined"; then
  echo "$nm could not read $symbols" >&2
  exit 1
fi
awk -v order="$order" -v symbols="$symbols" '
  NR == FNR { if (NF == 3) defined[$3] = 1; next }
  /^[ \t]*$/ { next }
  /^#/ { comments++; next }
  {
    listed++
    hot = comments == 1
    if (hot) hot_listed++
    if (!($1 in defined)) {
      missing++
      if (hot) { hot_missing++; print "  missing on the hot path: " $1 }
      else if (shown < 20) { shown++; print "  missing: " $1 }
    }
  }
  END {
    printf "%d of %d symbols in %s are not in %s (%d of the %d on the hot path)\n",
      missing, listed, order, symbols, hot_missing, hot_listed
    if (hot_listed == 0) { print "the order file marks no hot path: remake it with scripts/startup-order.sh"; exit 1 }
    if (hot_missing > 0 || missing * 10 > listed) {
      print "the start-up order file is stale: remake it with scripts/startup-order.sh"
      exit 1
    }
  }' "$defined" "$order"
