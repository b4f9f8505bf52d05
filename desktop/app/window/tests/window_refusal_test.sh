#!/usr/bin/env bash
# A start refused after its windows were made is seen where it was started: `tavrin run` under Xvfb,
# with a store.bin and then a data.db that it cannot read (another user's, 0600, as `sudo tavrin run`
# leaves them; where the test is not root, the user's own file made unreadable), shows in a message box
# the very line it prints on standard error and logs; closing the box ends the start with status 1, the
# file as it was and nothing of an instance left behind. The browser form started without a terminal
# (from the menu) shows the same box; with a terminal it says it there alone. A bad TAVRIN_PORT and a
# lock that cannot be taken show their lines in it too.
#   window_refusal_test.sh TAVRIN
set -u
# Below /tmp whatever TMPDIR is, so that another user can reach the home.
[ -n "${TAVRIN_WINDOW_TEST_WORK:-}" ] || export TMPDIR=/tmp
. "$(dirname "$0")/window_session.sh"
TAVRIN=$1

data=$XDG_DATA_HOME/app.tavrin.desktop
mkdir -p "$data"
"$TAVRIN" invoke db_get_migration_info >/dev/null 2>&1 || fail "the database was not made"
echo '{"theme":"dark"}' >"$data/store.bin"
# As whom the program runs: user 65534 in a home of its own where the test is root (the files the
# program cannot read stay root's), else the user itself.
as=()
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  chmod 711 "$work"
  # A checkout below a folder the other user cannot enter: a copy of the program it can run.
  if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$TAVRIN"; then
    mkdir -p "$work/bin" && cp "$TAVRIN" "$work/bin/tavrin" && chmod 755 "$work/bin" "$work/bin/tavrin"
    TAVRIN=$work/bin/tavrin
  fi
  # The display's cookie, in a copy of the other user's.
  cp "$XAUTHORITY" "$work/xauthority" && export XAUTHORITY=$work/xauthority
  chown -R 65534:65534 "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$XAUTHORITY"
  # The session bus is root's: the other user's program is refused there, as it would be.
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  theirs() { chown 0:0 "$1" && chmod 600 "$1"; }
  mine() { chown 65534:65534 "$1"; }
else
  echo "NOTE: not root: the user's own files made unreadable stand in for another user's"
  theirs() { chmod 000 "$1"; }
  mine() { chmod 600 "$1"; }
fi
# What an instance leaves where it runs: its sockets, the sockets shared with Resolve, and its lock held
# (the lock's file stays, free, as after any run).
lock=$XDG_RUNTIME_DIR/app.tavrin.desktop/instance.lock
instance_files() {
  find "$XDG_RUNTIME_DIR/app.tavrin.desktop" "$TAVRIN_APP_SOCKET" "$TAVRIN_BRIDGE_SOCKET" ! -type d ! -path "$lock" 2>/dev/null
  [ ! -e "$lock" ] || flock -n "$lock" true || echo "$lock (held)"
}

# refused FILE TAG [RUN_ARGS...]: FILE (store.bin or data.db) is another user's; `tavrin run RUN_ARGS`
# shows its line in a box and ends with status 1 once it is closed.
refused() {
  local file=$data/$1 tag=$2 box text= line= status sum before
  shift 2
  sum=$(cksum <"$file")
  theirs "$file"
  before=$(stat -c '%u %a %s %Y' "$file")
  setsid "${as[@]}" "$TAVRIN" run "$@" </dev/null >"$work/run.out" 2>&1 & app=$!; pids+=($app)
  if window_of box '^Tavrin$' $app; then
    ok "$file: a message box is shown"
    text=$(box_text "$box")
    line=$(grep -F 'tavrin: cannot start: ' "$work/run.out")
    [ -n "$line" ] && [ "$text" = "$line" ] && ok "$file: the box says the line on standard error" ||
      fail "$file: the box says '$text'; standard error: $(cat "$work/run.out")"
    [ -z "$(instance_files)" ] && ok "$file: nothing of an instance while it is shown" || fail "left: $(instance_files)"
    xdotool key Return
  else
    fail "no message box for $file ($*)"
    echo "--- its output"; cat "$work/run.out"
    kill $app 2>/dev/null
  fi
  wait_for bash -c "! kill -0 $app" || { fail "still running after the box was closed"; kill -9 $app; }
  wait $app; status=$?
  [ $status -eq 1 ] && ok "$file: the start ends with status 1" || fail "$file: status $status"
  grep -qF "$(basename "$file")" <<<"$line" && ok "$file: the line names the file" || fail "$file: line '$line'"
  logged "[$tag] Start-up refused: ${line#tavrin: cannot start: }" && ok "$file: the line is in the log" ||
    fail "$file: log: $(cat "$log_dir"/* 2>/dev/null | tail -n 5)"
  local after
  after=$(stat -c '%u %a %s %Y' "$file")
  mine "$file"
  [ "$after" = "$before" ] && [ "$(cksum <"$file")" = "$sum" ] && ok "$file: left as it was" || fail "$file was changed"
  [ -z "$(instance_files)" ] && ok "$file: nothing left behind" || fail "left: $(instance_files)"
}

refused store.bin Settings
refused data.db Migration
# The browser form from the menu: no terminal, a display.
refused data.db Migration --browser

# refused_by STATUS ENV...: `tavrin run` in the environment ENV is refused: the line of standard error in
# the box (a byte that is not UTF-8 shown as U+FFFD), and STATUS once it is closed.
refused_by() {
  local want=$1 box text= line= status
  shift
  setsid env "$@" "${as[@]}" "$TAVRIN" run </dev/null >"$work/run.out" 2>&1 & app=$!; pids+=($app)
  if window_of box '^Tavrin$' $app; then
    text=$(box_text "$box")
    line=$(grep -aF 'tavrin: cannot start: ' "$work/run.out")
    line=${line//$'\xe9'/$'\uFFFD'}
    [ -n "$line" ] && [ "$text" = "$line" ] && ok "$*: the box says the line on standard error" ||
      fail "$*: the box says '$text'; standard error: $(cat "$work/run.out")"
    xdotool key Return
  else
    fail "no message box for $*"
    echo "--- its output"; cat "$work/run.out"
    kill $app 2>/dev/null
  fi
  wait_for bash -c "! kill -0 $app" || { fail "still running after the box was closed"; kill -9 $app; }
  wait $app; status=$?
  [ $status -eq "$want" ] && ok "$*: the start ends with status $want" || fail "$*: status $status"
}
refused_by 2 TAVRIN_PORT=70000
# The folder of the single-instance lock is a file.
mkdir -p "$work/run-lock" && touch "$work/run-lock/app.tavrin.desktop" && chmod 700 "$work/run-lock"
[ ${#as[@]} -eq 0 ] || chown -R 65534:65534 "$work/run-lock"
refused_by 1 XDG_RUNTIME_DIR="$work/run-lock"
# A data folder whose path is not UTF-8 (a Latin-1 name), with a folder in store.bin's place.
latin=$work/$'caf\xe9'
mkdir -p "$latin/app.tavrin.desktop/store.bin"
[ ${#as[@]} -eq 0 ] || chown -R 65534:65534 "$latin"
refused_by 1 XDG_DATA_HOME="$latin"
# A data folder another user made first in a folder open to everyone (root's, where the test is root).
if [ ${#as[@]} -gt 0 ]; then
  mkdir -p "$work/shared" && chmod 1777 "$work/shared" && mkdir -m 755 "$work/shared/app.tavrin.desktop"
  refused_by 1 XDG_DATA_HOME="$work/shared"
fi

# The browser form from a terminal: the line there, no box.
theirs "$data/store.bin"
script -qec "$(printf '%q ' "${as[@]}" "$TAVRIN" run --browser)" "$work/typescript" </dev/null >"$work/run.out" 2>&1 & app=$!
pids+=($app)
wait_for bash -c "! kill -0 $app" || { fail "the browser form from a terminal did not end"; kill -9 $app; }
no_window_named '^Tavrin$' && ok "no box where a terminal shows the line" || fail "a box where a terminal shows the line"
grep -qF 'tavrin: cannot start: the settings file' "$work/run.out" && ok "the line is on the terminal" ||
  fail "terminal: $(cat "$work/run.out")"
mine "$data/store.bin"

[ $failures -eq 0 ] && echo "all refusal checks passed" || echo "$failures failure(s)"
exit $failures
