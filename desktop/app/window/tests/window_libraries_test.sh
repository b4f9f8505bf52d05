#!/usr/bin/env bash
# A system library that cannot be loaded (a file that is no library, first on the library path): `tavrin
# run` under Xvfb shows why in a message box before any window, socket or lock of its own; closing the box
# ends the start with exit status 1, the line on standard error and in the log, nothing left behind.
#   window_libraries_test.sh TAVRIN
set -u
. "$(dirname "$0")/window_session.sh"
TAVRIN=$1
line="tavrin: cannot load Debian's SQLite (libsqlite3.so.0, package libsqlite3-0): "
mkdir -p "$work/decoy" && echo "not a shared library" >"$work/decoy/libsqlite3.so.0"
# What an instance leaves where it runs: its lock and sockets, the sockets shared with Resolve.
instance_files() { find "$XDG_RUNTIME_DIR" "$TAVRIN_APP_SOCKET" "$TAVRIN_BRIDGE_SOCKET" ! -type d 2>/dev/null; }

LD_LIBRARY_PATH="$work/decoy" "$TAVRIN" run >"$work/run.out" 2>&1 & app=$!; pids+=($app)
if window_of box '^Tavrin$' $app; then
  ok "a message box is shown"
  [ -z "$(instance_files)" ] && ok "nothing of an instance while it is shown" || fail "left: $(instance_files)"
  xdotool windowactivate --sync "$box" 2>/dev/null || focus "$box"
  xdotool key Return
else
  no_window "no message box for a library that cannot be loaded" "$work/run.out" $app
fi
wait_for bash -c "! kill -0 $app" || { fail "still running after the box was closed"; kill -9 $app; }
wait $app; status=$?
[ $status -eq 1 ] && ok "the start ends with status 1" || fail "status $status"
grep -qF -- "$line" "$work/run.out" && ok "the line is on standard error" || fail "output: $(cat "$work/run.out")"
logged "[ERROR][tavrin_app_lib::libraries] $line" && ok "the line is in the log" || fail "log: $(cat "$log_dir"/* 2>/dev/null | tail -n 5)"
[ -z "$(instance_files)" ] && ok "nothing left behind" || fail "left: $(instance_files)"

[ $failures -eq 0 ] && echo "all library checks passed" || echo "$failures failure(s)"
exit $failures
