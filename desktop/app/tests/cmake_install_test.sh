#!/usr/bin/env bash
# `cmake --install` into temporary prefixes, one with the characters a desktop entry must escape, one in a
# private home's ~/.local as the README says and one staged with DESTDIR as a package build does: the
# installed program runs, the desktop entry's Exec names it (as GLib reads the entry, and unquoted where
# the path needs no quotes), the icon is in the hicolor theme, the manual page reads with `man -l`, and
# the debugging information split from the program is found through its build ID and its debug link (by
# gdb where it is installed). With ~/.local installed and the build tree's program running, generic
# xdg-open (a display but no known desktop) hands a tavrin:// link to the running instance.
#   cmake_install_test.sh CMAKE BUILD_DIR BUNDLE_ID
set -euo pipefail
cmake=$1 build=$2 id=$3
# Short enough for the sockets of the program that runs in a private home below it.
base=${TMPDIR:-/tmp}
[ "${#base}" -le 32 ] || base=/tmp
tmp=$(mktemp -d "$base/tavrin-install-XXXXXX")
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
  local page=$root/share/man/man1/tavrin.1
  [ -f "$page" ] || fail "no manual page at $page"
  man -l "$page" 2>&1 | grep -q 'tavrin invoke' || fail "man -l $page: $(man -l "$page" 2>&1 | head -n 5)"
  # The environment and the exit statuses, as the help gives them.
  local text
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
  for want in ENVIRONMENT TAVRIN_PORT TAVRIN_WRITE_TIMEOUT_MS XDG_RUNTIME_DIR 'EXIT STATUS'; do
    grep -qF -- "$want" <<<"$text" || fail "the manual page does not say $want"
  done
  grep -qE '^ +2 +the command line was refused' <<<"$text" || fail "the manual page does not give exit status 2"
  # What reads outside input or speaks TLS is Debian's shared library, so that its security updates reach
  # the installed program: linked, or loaded on its first call (libs/lazy-link), and never a copy of the
  # program's own (where a copy is known by a text of its own: OpenSSL's source paths in its error
  # records, SQLite's own schema table, zlib's copyright).
  local needed lib marker
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in libssl.so.3:ssl/statem/ libsqlite3.so.0:sqlite_temp_master libwebp.so.7: "libz.so.1: inflate 1." libzstd.so.1: \
             libbrotlidec.so.1: libcares.so.2: libsodium.so.23: libstb.so.0: libopus.so.0: \
             "libjpeg.so.62:JPEG parameter struct mismatch" "libpng16.so.16:libpng version"; do
    marker=${lib#*:} lib=${lib%%:*}
    grep -qxF "$lib" <<<"$needed" && continue
    grep -aqF "$lib" "$bin" || fail "the program neither links nor loads the shared $lib: $(tr '\n' ' ' <<<"$needed")"
    [ -z "$marker" ] || ! grep -aqF -- "$marker" "$bin" || fail "the program carries a copy of $lib of its own"
  done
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

# Into ~/.local of a private home, as the README says; then the build tree's program runs there, as
# scripts/run.sh starts it, and keeps the installed entry (its program is there).
home=$tmp/home
mkdir -p "$home" "$tmp/run" && chmod 700 "$tmp/run"
"$cmake" --install "$build" --prefix "$home/.local" >"$tmp/local.log" || { cat "$tmp/local.log"; fail "install into ~/.local"; }
check "$home/.local" "$home/.local"
# Unquoted where the path needs no quotes (the temporary folder may hold a space, which needs them).
want="$home/.local/bin/tavrin"
case $want in *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*) want="\"$want\"" ;; esac
grep -qxF "Exec=$want run %u" "$home/.local/share/applications/$id.desktop" ||
  fail "~/.local entry: $(grep '^Exec=' "$home/.local/share/applications/$id.desktop")"
in_home() {
  env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_CURRENT_DESKTOP \
    -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID -u WAYLAND_DISPLAY -u DISPLAY \
    HOME="$home" XDG_RUNTIME_DIR="$tmp/run" TAVRIN_APP_SOCKET="$tmp/app.sock" TAVRIN_BRIDGE_SOCKET="$tmp/bridge.sock" \
    TAVRIN_DIALOG_ANSWER= BROWSER=false "$@"
}
log=$home/.local/state/$id/logs/Tavrin.log
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
in_home "$build/bin/tavrin" run >"$tmp/run.out" 2>&1 &
app=$!
trap 'kill $app 2>/dev/null || true; wait $app 2>/dev/null || true; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/../../../testing/support/wait.sh"
wait_until logged "[DeepLink] Deep link handler registered" || fail "the build tree's program did not start: $(cat "$tmp/run.out")"
logged "starts another installed program, $home/.local/bin/tavrin; left as it is" || fail "the installed entry was not kept"
# Generic xdg-open takes the Exec line's first word as the program, without unquoting it, and splits its
# list of data folders on white space: below a home that holds any, it finds no entry whatever it says.
if [[ $home == *[[:space:]]* ]]; then
  echo "generic xdg-open left out: it cannot find an entry below $home"
else
  in_home DISPLAY=:2147483647 xdg-open 'tavrin://open?from=generic' >"$tmp/open.out" 2>&1 ||
    fail "generic xdg-open: $(cat "$tmp/open.out")"
  wait_until logged "[DeepLink] Received URL: tavrin://open?…" || fail "the link did not reach the running instance"
fi
in_home "$build/bin/tavrin" invoke force_exit >/dev/null
wait_until bash -c "! kill -0 $app" || fail "the instance did not end"
rm -rf "$home/.local"

# Staged for a package: the files under DESTDIR, the entry naming the final place.
DESTDIR="$tmp/stage" "$cmake" --install "$build" --prefix /usr >"$tmp/stage.log" || { cat "$tmp/stage.log"; fail "staged install"; }
grep -qx 'Exec=/usr/bin/tavrin run %u' "$tmp/stage/usr/share/applications/$id.desktop" ||
  fail "staged entry: $(grep '^Exec=' "$tmp/stage/usr/share/applications/$id.desktop")"
[ "$("$tmp/stage/usr/bin/tavrin" --version)" = "$("$build/bin/tavrin" --version)" ] || fail "staged program"
[ -f "$tmp/stage/usr/share/man/man1/tavrin.1" ] || fail "no staged manual page"
if readelf -S "$tmp/stage/usr/bin/tavrin" | grep -q '\.gnu_debuglink'; then
  ls "$tmp/stage/usr/lib/debug/.build-id/"*/*.debug >/dev/null || fail "staged debugging information"
fi
echo "install checks passed"
