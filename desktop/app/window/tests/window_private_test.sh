#!/usr/bin/env bash
# What a window session keeps of the user's is the user's alone: `tavrin run` under Xvfb, in a home laid
# out as a desktop leaves it (the home and its XDG folders open to others), where an earlier version's
# web view left its data and cache under WebKit's own names ("tavrin" in the data and cache folders,
# folders 0755 and files 0644), with a link and a folder of another user's among them. After a session
# that opens both windows and has the main window's page process end once, nothing below the data,
# cache, state, config and runtime folders (the desktop's own files, the links and what other users
# own aside) is open to another user, another user can read none of it, the earlier web view's data is
# kept in the application's own folder, and no link was followed.
#   window_private_test.sh TAVRIN
set -u
# Below /tmp whatever TMPDIR is, so that another user can reach the home as on a real machine.
[ -n "${TAVRIN_WINDOW_TEST_WORK:-}" ] || export TMPDIR=/tmp
. "$(dirname "$0")/window_session.sh"
TAVRIN=$1

umask 022
chmod 711 "$work"
for d in "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME"; do
  mkdir -p "$d" && chmod 755 "$d"
done
as_root=false
[ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && as_root=true
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# ---- what an earlier version left
app_data=$XDG_DATA_HOME/app.tavrin.desktop
old_data=$XDG_DATA_HOME/tavrin old_cache=$XDG_CACHE_HOME/tavrin
kept=storage/earlier/LocalStorage/localstorage.sqlite3
mkdir -p "$(dirname "$old_data/$kept")"
sqlite3 "$old_data/$kept" "create table t(v); insert into t values('the page''s own')" || fail "sqlite3"
sqlite3 "$old_data/hsts-storage.sqlite" "create table t(v)" || fail "sqlite3"
# A link the user put there, to a file of theirs elsewhere.
echo "the user's own file" >"$work/decoy.txt"
ln -s "$work/decoy.txt" "$old_data/link"
# The cache's folder is a link to a folder elsewhere: neither followed nor used.
mkdir -p "$work/elsewhere" && echo x >"$work/elsewhere/file"
ln -s "$work/elsewhere" "$old_cache"
if [ $as_root = true ]; then
  mkdir -p "$old_data/theirs" && echo x >"$old_data/theirs/file" && chown -R 65534:65534 "$old_data/theirs"
fi

# ---- a session: both windows, and the main window's page process ended and started again
loaded() { logged "[Window] Page loaded in window $1"; }
times_loaded() { cat "$log_dir"/* 2>/dev/null | grep -cF -- "[Window] Page loaded in window main"; }
more_loaded() { [ "$(times_loaded)" -gt "$1" ]; }
"$TAVRIN" run >"$work/run.out" 2>&1 & app=$!; pids+=($app)
window_of main '^Tavrin$' $app || no_window "main window not shown" "$work/run.out" $app
wait_for loaded main || fail "page not loaded"
# The main window's page process, the only one yet.
before=$(times_loaded)
page=$(pgrep -P "$app" -f WebKitWebProcess | head -n1)
[ -n "$page" ] && kill -KILL "$page"
wait_for more_loaded "$before" || fail "the page did not come back after its process ended"
"$TAVRIN" invoke open_timeline_item_metadata_window >/dev/null || fail "open_timeline_item_metadata_window"
wait_for loaded timeline-item-metadata || fail "the metadata window's page not loaded"
"$TAVRIN" invoke force_exit >/dev/null 2>&1
wait_for bash -c '! kill -0 "$1"' _ "$app" || fail "the program did not end"

# ---- the earlier web view's folders
[ ! -e "$old_data" ] && [ "$(sqlite3 "$app_data/webview/$kept" 'select v from t')" = "the page's own" ] &&
  ok "the earlier web view's data is in the application's folder, its local storage kept" ||
  fail "the earlier web view's data was not moved: $(ls -la "$old_data" "$app_data/webview" 2>&1 | tr '\n' ' ')"
logged "[Window] Moved the web view's folder of an earlier version, $old_data, to $app_data/webview" &&
  ok "the move is logged" || fail "the move is not logged: $(grep -h 'web view' "$log_dir"/* | tr '\n' ' ')"
[ -f "$app_data/webview/storage/salt" ] && [ -d "$XDG_CACHE_HOME/app.tavrin.desktop/webview/WebKitCache" ] &&
  ok "the web view keeps its data and cache in the application's folders" ||
  fail "the web view's files: $(find "$XDG_DATA_HOME" "$XDG_CACHE_HOME" -path '*WebKit*' -o -name 'hsts*' | tr '\n' ' ')"
[ -L "$old_cache" ] && [ "$(stat -c %a "$work/elsewhere")" = 755 ] && [ "$(stat -c %a "$work/elsewhere/file")" = 644 ] &&
  [ "$(ls "$work/elsewhere")" = file ] && [ "$(stat -c %a "$work/decoy.txt")" = 644 ] &&
  ok "no link was followed" || fail "a link was followed: $(ls -la "$old_cache" "$work/elsewhere" "$work/decoy.txt" 2>&1 | tr '\n' ' ')"
if [ $as_root = true ]; then
  [ "$(stat -c %a:%u "$app_data/webview/theirs")" = 755:65534 ] && [ "$(stat -c %a:%u "$app_data/webview/theirs/file")" = 644:65534 ] &&
    ok "another user's folder is left as it is" || fail "another user's folder changed: $(ls -la "$app_data/webview/theirs")"
fi

# ---- nothing is open to another user
bases=("$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR")
# What is the program's, or its web view's: not the desktop's own files (read by the desktop's programs),
# nor what the session's other programs keep there (the keyring, the accessibility bus, dconf), nor links
# and what other users own.
ours() {
  find "${bases[@]}" -mindepth 1 \( -path "$XDG_DATA_HOME/applications" -o -path "$XDG_DATA_HOME/icons" -o \
    -path "$XDG_CONFIG_HOME/mimeapps.list" -o -path "$XDG_DATA_HOME/keyrings" -o -path "$XDG_RUNTIME_DIR/keyring" -o \
    -path "$XDG_RUNTIME_DIR/at-spi" -o -path "$XDG_RUNTIME_DIR/dconf" -o -path "$XDG_CONFIG_HOME/dconf" \) -prune -o \
    ! -type l -user "$(id -u)" "$@"
}
open=$(ours \( -type d -perm /077 -o ! -type d -perm /177 \) -printf '%m %p\n')
[ -z "$open" ] && ok "nothing the session made is open to other users ($(ours -print | wc -l) entries)" ||
  fail "open to other users: $open"
if [ $as_root = true ]; then
  nobody ls "$XDG_DATA_HOME" "$XDG_CACHE_HOME" >/dev/null || fail "the test's home is closed to the other user"
  mapfile -t files < <(ours -type f -print)
  mapfile -t dirs < <(ours -type d -print)
  read=$(nobody sh -c 'for f; do if [ -d "$f" ]; then ls -- "$f"; else cat -- "$f"; fi >/dev/null 2>&1 && echo "$f"; done; true' _ \
    "${files[@]}" "${dirs[@]}")
  [ -z "$read" ] && ok "another user reads none of ${#files[@]} files and lists none of ${#dirs[@]} folders" ||
    fail "another user reads: $read"
else
  echo "SKIP: reading as another user needs root and setpriv"
fi

[ $failures -eq 0 ] || { echo "--- its log"; cat "$log_dir"/* | tail -n 30; }
exit $((failures > 0))
