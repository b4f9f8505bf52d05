#!/usr/bin/env bash
# A session bus that takes every connection and never answers: `tavrin run` under Xvfb shows its window
# all the same once the bus's time limit has passed, without a tray, and leaves no thread waiting on the
# bus; the page's file dialog is GTK's own at once, and a notification is refused at once with why.
#   window_silent_bus_test.sh TAVRIN
set -u
. "$(dirname "$0")/window_session.sh"
TAVRIN=$1
page_text() { xclip -o -selection clipboard 2>/dev/null; }

# The silent bus: every connection is taken and held, nothing is read or answered.
python3 - "$work/silent-bus" <<'PY' & pids+=($!)
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
PY
wait_for test -S "$work/silent-bus" || { fail "the silent bus did not start"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/silent-bus"

started=$SECONDS
"$TAVRIN" run >"$work/run.out" 2>&1 & app=$!; pids+=($app)
wait_for has_window '^Tavrin$' || no_window "main window not shown with a silent session bus" "$work/run.out" $app
ok "main window shown after $((SECONDS - started)) s with a silent session bus"
main=$(visible_window '^Tavrin$')
logged "[Window] No session bus (the session bus did not answer within 5 s)" && ok "the silent bus is logged" ||
  fail "no log of the silent bus: $(cat "$log_dir"/* | tail -n 20)"
logged "[Tray] No tray: no session bus (the session bus did not answer within 5 s)" && ok "no tray, and the log says why" ||
  fail "tray: $(cat "$log_dir"/* | grep -F '[Tray]')"
wait_for logged "[Window] Page loaded in window main" || fail "page not loaded"
sleep 1  # the page asks for the command list through ipc once loaded
# The attempt given up ends its thread a moment later.
no_connecting_thread() { ! grep -qx tavrin-bus-open /proc/$app/task/*/comm; }
wait_for no_connecting_thread && ok "no thread left connecting to the silent bus" ||
  fail "a thread still connects: $(cat /proc/$app/task/*/comm | sort | uniq -c | tr '\n' ' ')"

asked=$SECONDS
type_call "$main" 'plugin:dialog|open' '{"options":{"title":"静默总线"}}'
if wait_for has_window '^静默总线$'; then
  took=$((SECONDS - asked))
  [ $took -lt 5 ] && ok "plugin:dialog|open shows GTK's file chooser in $took s" || fail "the file chooser took $took s"
  xdotool windowactivate --sync "$(visible_window '^静默总线$')"; xdotool key Escape
  wait_for page_shows "$main" -x 'null' && ok "the chooser closed by Escape answers null" || fail "chooser answer: $(page_text | tail -n 5)"
else
  fail "no file chooser: $(page_text | tail -n 5)"
fi

type_call "$main" 'plugin:notification|notify' '{"options":{"title":"静默"}}'
wait_for page_shows "$main" -F 'notifications are denied: no notification server answers on the session bus (no session bus: the session bus did not answer within 5 s)' &&
  ok "a notification is refused with why" || fail "notify: $(page_text | tail -n 5)"

"$TAVRIN" invoke force_exit >/dev/null
wait_for bash -c "! kill -0 $app" || { fail "still running after force_exit"; kill -9 $app; }

[ $failures -eq 0 ] && echo "all silent-bus checks passed" || { echo "$failures failure(s)"; for f in "$log_dir"/*; do tail -n 30 "$f"; done; }
exit $failures
