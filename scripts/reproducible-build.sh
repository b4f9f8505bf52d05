#!/usr/bin/env bash
# Builds `tavrin` twice from clean in one folder and checks that the two builds made the same files, byte
# for byte: the program, its debugging information, its start-up order, its manual page and package list.
#   scripts/reproducible-build.sh [BUILD_DIR [CMAKE_ARGS...]]
# BUILD_DIR (default build-twice in the checkout) is removed before each build. $BUILD_JOBS and
# $BUILD_TARGETS (default tavrin) go to scripts/build.sh. With REPRODUCIBLE_NO_CCACHE=1 both builds compile
# every object instead of taking it from ccache, so the compiler's output is compared too (a cached object
# holds the paths of the checkout that first compiled it).
# Where a file differs, the sections of it that differ are named; the exit status is then 1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-twice}
[ $# -gt 0 ] && shift
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
saved=$(mktemp -d)
trap 'rm -rf "$saved"' EXIT
[ "${REPRODUCIBLE_NO_CCACHE:-}" = 1 ] && export CCACHE_DISABLE=1
files=(bin/tavrin bin/tavrin.debug bin/tavrin.packages desktop/app/src/startup-order.txt desktop/app/src/tavrin.1)

build() {
  rm -rf "$dir"
  BUILD_DIR=$dir BUILD_TARGETS=${BUILD_TARGETS:-tavrin} "$top/scripts/build.sh" "$@"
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

echo "first build from clean in $dir"
build "$@"
for f in "${files[@]}"; do
  [ -e "$dir/$f" ] || continue
  mkdir -p "$saved/$(dirname "$f")"
  cp "$dir/$f" "$saved/$f"
done
echo "second build from clean in $dir"
build "$@"
status=0
for f in "${files[@]}"; do
  if [ ! -e "$saved/$f" ] && [ ! -e "$dir/$f" ]; then
    continue
  elif [ ! -e "$saved/$f" ] || [ ! -e "$dir/$f" ]; then
    echo "DIFFERS: $f was made by one build only"
    status=1
  elif cmp -s "$saved/$f" "$dir/$f"; then
    echo "same: $f ($(sha256sum <"$dir/$f" | cut -c1-16))"
  else
    echo "DIFFERS: $f"
    sections "$saved/$f" "$dir/$f"
    status=1
  fi
done
exit $status
