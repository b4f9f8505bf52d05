#!/usr/bin/env bash
# `cmake --install` into temporary prefixes, one with the characters a desktop entry must escape and one
# staged with DESTDIR as a package build does: the installed program runs, the desktop entry's Exec names
# it (as GLib reads the entry), the icon is in the hicolor theme, and the debugging information split from
# the program is found through its build ID and its debug link (by gdb where it is installed).
#   cmake_install_test.sh CMAKE BUILD_DIR BUNDLE_ID
set -euo pipefail
cmake=$1 build=$2 id=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# check ROOT PREFIX: ROOT is where the files are (PREFIX under DESTDIR, or PREFIX itself).
check() {
  local root=$1 prefix=$2
  local bin=$root/bin/tavrin entry=$root/share/applications/$id.desktop
  [ -x "$bin" ] || fail "no program at $bin"
  "$bin" --version | grep -q '^Tavrin ' || fail "$bin --version"
  [ -f "$root/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no icon"
  [ -f "$entry" ] || fail "no desktop entry"
  # The program as GLib reads the Exec line to launch it (the value unescaped, then split as a shell
  # would); GLib refuses an entry whose program it cannot find. Debian's own Python, which python3-gi serves.
  exe=$(/usr/bin/python3 -c 'import sys, gi; gi.require_version("Gio", "2.0"); from gi.repository import Gio, GLib
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
print(GLib.shell_parse_argv(info.get_commandline())[1][0] if info else "")' "$entry")
  [ "$exe" = "$prefix/bin/tavrin" ] || fail "the entry runs '$exe', not '$prefix/bin/tavrin': $(grep '^Exec=' "$entry")"
  if readelf -S "$bin" | grep -q '\.gnu_debuglink'; then
    notes=$(readelf -n "$bin")
    [[ $notes =~ Build\ ID:\ ([0-9a-f]{2})([0-9a-f]+) ]] || fail "the program has a debug link but no build ID"
    local debug=$root/lib/debug/.build-id/${BASH_REMATCH[1]}/${BASH_REMATCH[2]}.debug
    [ -f "$debug" ] || fail "no debugging information at $debug"
    readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "$debug holds no debugging information"
    [ "$(readelf --string-dump=.gnu_debuglink "$bin" | sed -n 's/^ *\[ *0\] *//p')" = tavrin.debug ] ||
      fail "the debug link does not name tavrin.debug"
    [ "$(readlink -f "$root/bin/.debug/tavrin.debug")" = "$(readlink -f "$debug")" ] ||
      fail "the debug link beside the program does not reach $debug"
    if command -v gdb >/dev/null; then
      # Through the build ID, with the debug folder where the prefix keeps it (Debian's is /usr/lib/debug) ...
      out=$(gdb -nx -batch -iex "set verbose on" -iex "set debug-file-directory $root/lib/debug" "$bin" 2>&1)
      grep -qF "Reading symbols from $debug" <<<"$out" || fail "gdb did not read $debug: $out"
      # ... and through the debug link, with gdb as it comes.
      out=$(gdb -nx -batch -iex "set verbose on" -iex "set debug-file-directory /nonexistent" \
                -ex "info line tavrin_app_lib::main_entry" "$bin" 2>&1)
      grep -qF "Reading symbols from $root/bin/.debug/tavrin.debug" <<<"$out" || fail "gdb did not follow the debug link: $out"
      grep -q 'Line [0-9]* of ".*run.cpp"' <<<"$out" || fail "gdb found no line of main_entry: $out"
    fi
  fi
}

prefix="$tmp/home of \"a\" user \$HOME \`x\`"
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
check "$prefix" "$prefix"
rm -rf "$prefix"  # one copy of the debugging information at a time

# Staged for a package: the files under DESTDIR, the entry naming the final place.
DESTDIR="$tmp/stage" "$cmake" --install "$build" --prefix /usr >"$tmp/stage.log" || { cat "$tmp/stage.log"; fail "staged install"; }
grep -qx 'Exec="/usr/bin/tavrin" run %u' "$tmp/stage/usr/share/applications/$id.desktop" ||
  fail "staged entry: $(grep '^Exec=' "$tmp/stage/usr/share/applications/$id.desktop")"
[ "$("$tmp/stage/usr/bin/tavrin" --version)" = "$("$build/bin/tavrin" --version)" ] || fail "staged program"
if readelf -S "$tmp/stage/usr/bin/tavrin" | grep -q '\.gnu_debuglink'; then
  ls "$tmp/stage/usr/lib/debug/.build-id/"*/*.debug >/dev/null || fail "staged debugging information"
fi
echo "install checks passed"
