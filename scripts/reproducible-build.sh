#!/usr/bin/env bash
# Builds `tavrin` twice from clean, from the checkout in two folders, and checks that the two builds made
# the same files, byte for byte: the program, its debugging information, its start-up order, its manual
# page and package list.
#   scripts/reproducible-build.sh [BUILD_DIR [CMAKE_ARGS...]]
# The first build is of this checkout in BUILD_DIR (default build-twice in the checkout); the second of a
# copy of the checkout's files (those git tracks or would, as they are in the working tree) in a folder of
# another name and depth, with a space in it, its build folder where BUILD_DIR is in this one (or beside
# the copy, for a BUILD_DIR outside the checkout); with REPRODUCIBLE_ONE_FOLDER=1 the second build is of
# this checkout again, in BUILD_DIR. Each build folder is removed before its build. $BUILD_JOBS
# and $BUILD_TARGETS (default tavrin) go to scripts/build.sh. With REPRODUCIBLE_NO_CCACHE=1 both builds
# compile every object instead of taking it from ccache, so the compiler's output is compared too.
# Where a file differs, the sections of it that differ are named; a start-up order that is empty (the
# profile could not be made) is no proof of one; the exit status is then 1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-twice}
[ $# -gt 0 ] && shift
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
saved=$(mktemp -d)
other=$(mktemp -d)
trap 'rm -rf "$saved" "$other"' EXIT
copy="$other/the other checkout/of tavrin"
case $dir in
  "$top"/*) other_dir=$copy/${dir#"$top"/} ;;
  *) other_dir="$other/the other build" ;;
esac
if [ "${REPRODUCIBLE_ONE_FOLDER:-}" = 1 ]; then
  copy=$top other_dir=$dir
fi
[ "${REPRODUCIBLE_NO_CCACHE:-}" = 1 ] && export CCACHE_DISABLE=1
files=(bin/tavrin bin/tavrin.debug bin/tavrin.packages desktop/app/src/startup-order.txt desktop/app/src/tavrin.1)

# build CHECKOUT BUILD_DIR CMAKE_ARGS...: a build from clean of CHECKOUT in BUILD_DIR.
build() {
  local checkout=$1 into=$2
  shift 2
  rm -rf "$into"
  BUILD_DIR=$into BUILD_TARGETS=${BUILD_TARGETS:-tavrin} "$checkout/scripts/build.sh" "$@"
}

# sections A B: the ELF sections whose contents differ between A and B.
sections() {
  python3 - "$1" "$2" <<'EOF'
import struct, sys
def sections(path):
    data = open(path, "rb").read()
    if data[:6] != b"\x7fELF\x02\x01":
        return {"(the whole file)": data}
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    return {data[names + n:data.index(b"\0", names + n)].decode(): data[o:o + s] if k != 8 else b""
            for n, k, _, _, o, s in headers}
a, b = sections(sys.argv[1]), sections(sys.argv[2])
for name in sorted(set(a) | set(b)):
    if a.get(name) != b.get(name):
        print("  section %s differs" % name)
EOF
}

echo "first build from clean of $top in $dir"
build "$top" "$dir" "$@"
for f in "${files[@]}"; do
  [ -e "$dir/$f" ] || continue
  mkdir -p "$saved/$(dirname "$f")"
  cp "$dir/$f" "$saved/$f"
done
if [ "$copy" != "$top" ]; then
  mkdir -p "$copy"
  # (A tracked file deleted in the working tree is not there to copy.)
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    (cd "$top" && tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$copy" -xf -
fi
echo "second build from clean of $copy in $other_dir"
build "$copy" "$other_dir" "$@"
status=0
order=desktop/app/src/startup-order.txt
for built in "$saved" "$other_dir"; do
  if [ -e "$built/$order" ] && [ ! -s "$built/$order" ]; then
    echo "EMPTY: $order of the build in ${built/#$saved/$dir}: the profile of short commands was not made (is valgrind there?)"
    status=1
  fi
done
for f in "${files[@]}"; do
  if [ ! -e "$saved/$f" ] && [ ! -e "$other_dir/$f" ]; then
    continue
  elif [ ! -e "$saved/$f" ] || [ ! -e "$other_dir/$f" ]; then
    echo "DIFFERS: $f was made by one build only"
    status=1
  elif cmp -s "$saved/$f" "$other_dir/$f"; then
    echo "same: $f ($(sha256sum <"$other_dir/$f" | cut -c1-16))"
  else
    echo "DIFFERS: $f"
    sections "$saved/$f" "$other_dir/$f"
    status=1
  fi
done
exit $status
