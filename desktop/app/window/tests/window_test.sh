#!/usr/bin/env bash
# The application's windows and tray, driven as a user would: `tavrin run` under Xvfb with a private
# session bus and a stand-in status-notifier watcher; keys typed into the page, menu entries clicked
# over D-Bus, windows found and measured with xdotool.
#   window_test.sh TAVRIN WATCHER_PY SCREENSHOT
set -u
if [ -z "${TAVRIN_WINDOW_TEST_INNER:-}" ]; then
  export TAVRIN_WINDOW_TEST_INNER=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi
TAVRIN=$1 WATCHER=$2 SCREENSHOT=$3
# Debian's Python, which has the D-Bus bindings.
PY=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-window-XXXXXX")
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_STATE_HOME=$work/home/state XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
export TAVRIN_APP_SOCKET=$work/app.sock TAVRIN_BRIDGE_SOCKET=$work/bridge.sock
export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
# xdotool matches window names in the locale's encoding: the metadata window's title is Chinese.
export LC_ALL=C.UTF-8
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
log_dir=$XDG_STATE_HOME/app.tavrin.desktop/logs
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
# wait_for SECONDS COMMAND...: retries the command every 0.1 s.
wait_for() {
  local until=$((SECONDS + $1)); shift
  while ! "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $until ] && return 1
    sleep 0.1
  done
}
logged() { cat "$log_dir"/* 2>/dev/null | grep -qF -- "$1"; }
visible_window() { xdotool search --onlyvisible --name "$1" | head -n1; }
has_window() { [ -n "$(visible_window "$1")" ]; }
watcher_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true
}
# The top-right corner of a window's header bar, where its buttons are.
buttons() { import -window "$1" -crop 120x40+"$(($(xdotool getwindowgeometry "$1" | awk '/Geometry/{split($2,a,"x"); print a[1]}') - 120))"+0 "$2"; }
differing() { compare -metric AE "$1" "$2" null: 2>&1; }
# Clicks the close button of the header bar, as a user would.
click_close() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove --sync $((X + WIDTH - 28)) $((Y + 26)) click 1
}
page_text() { xclip -o -selection clipboard 2>/dev/null; }
# Types into the page of window $1: the filter takes $2 (Enter picks it), the arguments $3 (Ctrl+Enter
# invokes); the answer then takes the focus.
type_call() {
  xdotool windowfocus --sync "$1"
  xdotool key Escape
  xdotool type --delay 5 "$2"
  xdotool key Return
  xdotool type --delay 5 "$3"
  xdotool key ctrl+Return
}
# Copies the whole page of window $1 (the focus outside the inputs) and looks for the pattern $3 (grep
# with the options $2) in it.
page_shows() {
  xdotool windowfocus --sync "$1"
  xdotool key ctrl+a ctrl+c
  sleep 0.1
  xclip -o -selection clipboard 2>/dev/null | grep -q $2 -- "$3"
}

"$PY" "$WATCHER" serve "$work/items" & pids+=($!)
wait_for 5 watcher_up || fail "watcher did not start"

# ---- first run
"$TAVRIN" run >"$work/run1.out" 2>&1 & app=$!; pids+=($app)
wait_for 20 has_window '^Tavrin$' || { fail "main window not shown"; cat "$work/run1.out"; exit 1; }
main=$(visible_window '^Tavrin$')
xprop -id "$main" WM_CLASS | grep -q '"Tavrin"' && ok "main window shown, class Tavrin" || fail "WM_CLASS: $(xprop -id "$main" WM_CLASS)"
grep -q "is running in its window" "$work/run1.out" && ok "no loopback address printed" || fail "$(cat "$work/run1.out")"
wait_for 20 logged "[Window] Page loaded in window main" || fail "page not loaded"
sleep 1  # the page asks for the command list through ipc once loaded

# The tray: one item with the two entries and the separator between them, in order.
wait_for 10 test -s "$work/items" || fail "no tray item registered"
item=$(head -n1 "$work/items")
menu=$("$PY" "$WATCHER" menu "$item" | "$PY" -c 'import json,sys; print("|".join(json.loads(l)["label"] or json.loads(l)["type"] for l in sys.stdin))')
[ "$menu" = "显示主窗口|separator|退出" ] && ok "tray menu: $menu" || fail "tray menu: $menu"

# A command from the page through ipc, then the tray's quit refused with the event to the page.
type_call "$main" register_exit_blocker '{"id":"page","reason":"held by the page"}'
wait_for 5 logged "[ExitBlocker] Registered blocker 'page': held by the page" || fail "the page's call did not arrive"
"$PY" "$WATCHER" click "$item" 退出
wait_for 5 logged "[Tray] Quit blocked: 1 blocker(s) active" && ok "quit refused while blocked" || fail "quit not refused"
kill -0 $app 2>/dev/null || fail "application ended although blocked"
wait_for 5 page_shows "$main" -F 'exit-blocked-event: {"blockers":[{"id":"page","reason":"held by the page"}]}' &&
  ok "page called register_exit_blocker and received exit-blocked-event" || fail "page text: $(page_text | tail -n 5)"
import -window root "$SCREENSHOT" && ok "screenshot $SCREENSHOT"

# The metadata window by its command, with the label's grants checked on its own calls.
"$TAVRIN" invoke open_timeline_item_metadata_window >/dev/null || fail "open_timeline_item_metadata_window"
wait_for 10 has_window '^元数据$' || fail "metadata window not shown"
meta=$(visible_window '^元数据$')
# 360 wide, at the right edge of the 1600 x 1000 screen less 40, its height (800) centred.
xdotool getwindowgeometry "$meta" | grep -q "Position: 1200,100 " && ok "metadata window placed on the primary monitor" ||
  fail "metadata window at $(xdotool getwindowgeometry "$meta" | grep Position)"
wait_for 20 logged "[Window] Page loaded in window timeline-item-metadata" || fail "metadata page not loaded"
sleep 1
type_call "$meta" 'plugin:os|platform' '{}'
wait_for 5 page_shows "$meta" -x '"linux"' && ok "metadata window: plugin:os|platform granted" || fail "platform: $(page_text | grep -A2 Answer)"
type_call "$meta" 'plugin:window|set_size' '{}'
wait_for 5 page_shows "$meta" -F 'Command plugin:window|set_size not allowed by ACL' && ok "metadata window: resizing refused by ACL" ||
  fail "set_size: $(page_text | grep -A2 Answer)"

# Chrome: the command hides the window buttons of the main window and shows them again.
xdotool windowfocus --sync "$main"; sleep 0.2
buttons "$main" "$work/shown.png"
"$TAVRIN" invoke set_traffic_light_visible '{"visible":false}' >/dev/null || fail "set_traffic_light_visible"
sleep 0.3; buttons "$main" "$work/hidden.png"
"$TAVRIN" invoke set_traffic_light_visible '{"visible":true}' >/dev/null
sleep 0.3; buttons "$main" "$work/again.png"
[ "$(differing "$work/shown.png" "$work/hidden.png")" -gt 50 ] && [ "$(differing "$work/shown.png" "$work/again.png")" -eq 0 ] &&
  ok "set_traffic_light_visible hides and shows the window buttons" || fail "window buttons did not change"

# Closing the main window asks for the exit, which the blocker still refuses.
click_close "$main"
wait_for 5 logged "[App Event] Exit blocked: 1 blocker(s) active" && kill -0 $app && has_window '^Tavrin$' &&
  ok "closing the main window is refused while blocked" || fail "close while blocked"

# Geometry to be restored by the next run.
xdotool windowsize --sync "$main" 1000 700; xdotool windowmove --sync "$main" 40 50; sleep 0.5
before=$(xdotool getwindowgeometry "$main" | tail -n2 | sed 's/ (screen.*//')

"$TAVRIN" invoke unregister_exit_blocker '{"id":"page"}' >/dev/null
"$PY" "$WATCHER" click "$item" 退出
if wait_for 10 bash -c "! kill -0 $app"; then
  ok "tray quit without blockers ends the application"
  wait $app || fail "exit code of the first run"
else
  fail "still running after quit"
  kill -9 $app; wait $app
fi
logged "[Tray] Quit requested, exiting" || fail "quit not logged"

# ---- second run, with "closeToTray": the geometry comes back; closing hides, the tray brings it back;
# a second launch hands over and the first stays
store=$XDG_DATA_HOME/app.tavrin.desktop/store.bin
"$PY" -c '
import json, os, sys
p = sys.argv[1]
d = json.load(open(p)) if os.path.exists(p) else {}
d["closeToTray"] = True
os.makedirs(os.path.dirname(p), exist_ok=True)
json.dump(d, open(p, "w"))' "$store" ||
  fail "cannot set closeToTray"
: >"$work/items"
"$TAVRIN" run >"$work/run2.out" 2>&1 & app=$!; pids+=($app)
wait_for 20 has_window '^Tavrin$' || fail "main window not shown again"
main=$(visible_window '^Tavrin$')
sleep 0.5
after=$(xdotool getwindowgeometry "$main" | tail -n2 | sed 's/ (screen.*//')
[ "$before" = "$after" ] && ok "geometry restored: $(echo $after)" || fail "geometry before: $before after: $after"
click_close "$main"
wait_for 5 bash -c "! xdotool search --onlyvisible --name '^Tavrin\$'" && kill -0 $app &&
  logged "[Tray] Minimizing to tray instead of closing" && ok "closeToTray: closing hides the main window" ||
  fail "closeToTray: window still shown or application ended"
timeout 20 "$TAVRIN" tavrin://open >"$work/link.out" 2>&1
wait_for 5 has_window '^Tavrin$' && ok "tavrin://open brings the hidden main window back" || fail "tavrin://open: $(cat "$work/link.out")"
click_close "$main"
wait_for 5 bash -c "! xdotool search --onlyvisible --name '^Tavrin\$'" || fail "not hidden again"
wait_for 10 test -s "$work/items" && item=$(head -n1 "$work/items")
"$PY" "$WATCHER" click "$item" 显示主窗口
wait_for 5 has_window '^Tavrin$' && ok "the tray's first entry brings the main window back" || fail "tray show"
timeout 20 "$TAVRIN" run >"$work/run3.out" 2>&1 && grep -q "Handed over" "$work/run3.out" && ok "second launch handed over" ||
  fail "second launch: $(cat "$work/run3.out")"
logged "[SingleInstance] New instance with argv" || fail "second launch not received"
kill -TERM $app; wait_for 10 bash -c "! kill -0 $app" || fail "no exit on SIGTERM"

[ $failures -eq 0 ] && echo "all window checks passed" || { echo "$failures failure(s)"; for f in "$log_dir"/*; do tail -n 30 "$f"; done; }
exit $failures
