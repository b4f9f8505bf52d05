#!/usr/bin/env bash
# The application's windows and tray, driven as a user would: `tavrin run` under Xvfb with a private
# session bus, a stand-in status-notifier watcher and, in the last run, a stand-in desktop portal; keys
# typed into the page, menu entries clicked over D-Bus, windows found and measured with xdotool.
#   window_test.sh TAVRIN WATCHER_PY SCREENSHOT
set -u
. "$(dirname "$0")/window_session.sh"
TAVRIN=$1 WATCHER=$2 SCREENSHOT=$3
# Debian's Python, which has the D-Bus bindings.
PY=/usr/bin/python3

times_logged() { cat "$log_dir"/* 2>/dev/null | grep -cF -- "$1"; }
# more_logged TEXT COUNT: TEXT logged more than COUNT times.
more_logged() { [ "$(times_logged "$1")" -gt "$2" ]; }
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
  local x=$((X + WIDTH - 28)) y=$((Y + 26))
  # --sync waits for the pointer to move, for many seconds when it is already there.
  eval "$(xdotool getmouselocation --shell | sed 's/^/POINTER_/')"
  [ "$POINTER_X,$POINTER_Y" = "$x,$y" ] || xdotool mousemove --sync $x $y
  xdotool click 1
}
page_text() { xclip -o -selection clipboard 2>/dev/null; }
main_hidden() { no_window_named '^Tavrin$'; }
# The TCP ports that process $1 and its children listen on, one "address:port" a line.
tcp_listeners() {
  local p
  for p in $1 $(pgrep -P "$1"); do ss -Hltnp | grep -F "pid=$p," | awk '{print $4}'; done
}

"$PY" "$WATCHER" serve "$work/items" & pids+=($!)
wait_for watcher_up || fail "watcher did not start"

# ---- first run
"$TAVRIN" run >"$work/run1.out" 2>&1 & app=$!; pids+=($app)
window_of main '^Tavrin$' $app || no_window "main window not shown" "$work/run1.out" $app
xprop -id "$main" WM_CLASS | grep -q '"Tavrin"' && ok "main window shown, class Tavrin" || fail "WM_CLASS: $(xprop -id "$main" WM_CLASS)"
grep -q "is running in its window" "$work/run1.out" && ok "no loopback address printed" || fail "$(cat "$work/run1.out")"
wait_for logged "[Window] Page loaded in window main" || fail "page not loaded"
sleep 1  # the page asks for the command list through ipc once loaded
listening=$(tcp_listeners $app)
[ -z "$listening" ] && ok "no TCP port listened on" || fail "listening on: $(echo $listening)"

# The tray: one item with the two entries and the separator between them, in order.
wait_for test -s "$work/items" || fail "no tray item registered"
item=$(head -n1 "$work/items")
menu=$("$PY" "$WATCHER" menu "$item" | "$PY" -c 'import json,sys; print("|".join(json.loads(l)["label"] or json.loads(l)["type"] for l in sys.stdin))')
[ "$menu" = "显示主窗口|separator|退出" ] && ok "tray menu: $menu" || fail "tray menu: $menu"
wait_for logged "[Tray] System tray created" && ok "tray creation logged once registered" || fail "tray creation not logged"

# A command from the page through ipc, then the tray's quit refused with the event to the page.
type_call "$main" register_exit_blocker '{"id":"page","reason":"held by the page"}'
wait_for logged "[ExitBlocker] Registered blocker 'page': held by the page" || fail "the page's call did not arrive"
"$PY" "$WATCHER" click "$item" 退出
wait_for logged "[Tray] Quit blocked: 1 blocker(s) active" && ok "quit refused while blocked" || fail "quit not refused"
kill -0 $app 2>/dev/null || fail "application ended although blocked"
wait_for page_shows "$main" -F 'exit-blocked-event: {"blockers":[{"id":"page","reason":"held by the page"}]}' &&
  ok "page called register_exit_blocker and received exit-blocked-event" || fail "page text: $(page_text | tail -n 5)"
# The exact name from the filter, with its readable help (Chinese, in its Simplified forms) beside the
# raw description; the screenshot shows them.
# Invoked with its template: the answer takes the focus, out of the inputs, for page_shows.
type_call "$main" get_media_metadata || fail "the page did not take get_media_metadata"
wait_for page_shows "$main" -F '读取一个媒体文件或图像序列的元数据' && ok "Enter takes get_media_metadata; its help is shown" ||
  fail "help not shown: $(page_text | head -n 20)"
xdotool key Escape End; sleep 0.2
import -window root "$SCREENSHOT" && ok "screenshot $SCREENSHOT"

# The metadata window by its command, with the label's grants checked on its own calls.
"$TAVRIN" invoke open_timeline_item_metadata_window >/dev/null || fail "open_timeline_item_metadata_window"
window_of meta '^元数据$' $app || fail "metadata window not shown"
# 360 wide, at the right edge of the 1600 x 1000 screen less 40, its height (800) centred.
xdotool getwindowgeometry "$meta" | grep -q "Position: 1200,100 " && ok "metadata window placed on the primary monitor" ||
  fail "metadata window at $(xdotool getwindowgeometry "$meta" | grep Position)"
wait_for logged "[Window] Page loaded in window timeline-item-metadata" || fail "metadata page not loaded"
sleep 1
type_call "$meta" 'plugin:os|platform' '{}'
wait_for page_shows "$meta" -x '"linux"' && ok "metadata window: plugin:os|platform granted" || fail "platform: $(page_text | grep -A2 Answer)"
type_call "$meta" 'plugin:window|set_size' '{}'
wait_for page_shows "$meta" -F 'Command plugin:window|set_size not allowed by ACL' && ok "metadata window: resizing refused by ACL" ||
  fail "set_size: $(page_text | grep -A2 Answer)"

# An event the main page sends to the metadata window reaches that window's page.
type_call "$main" 'plugin:event|emit_to' '{"target":"timeline-item-metadata","event":"page-said","payload":{"x":1}}'
wait_for page_shows "$meta" -F 'page-said: {"x":1}' && ok "plugin:event|emit_to reaches the metadata window's page" ||
  fail "emit_to: $(page_text | grep -A2 page-said)"

# Chrome: the command hides the window buttons of the main window and shows them again.
# The window is drawn anew a moment after each change: the pictures are taken until they show it (the
# buttons as they were first: two pictures alike, the focus drawn).
focus "$main"
buttons_settled() { buttons "$main" "$work/shown.png" && sleep 0.2 && buttons "$main" "$work/shown2.png" && [ "$(differing "$work/shown.png" "$work/shown2.png")" -eq 0 ]; }
buttons_hidden() { buttons "$main" "$work/hidden.png" && [ "$(differing "$work/shown.png" "$work/hidden.png")" -gt 50 ]; }
buttons_back() { buttons "$main" "$work/again.png" && [ "$(differing "$work/shown.png" "$work/again.png")" -eq 0 ]; }
wait_for buttons_settled || fail "the window's buttons keep changing"
"$TAVRIN" invoke set_traffic_light_visible '{"visible":false}' >/dev/null || fail "set_traffic_light_visible"
wait_for buttons_hidden && hidden=1 || hidden=0
"$TAVRIN" invoke set_traffic_light_visible '{"visible":true}' >/dev/null
[ $hidden = 1 ] && wait_for buttons_back && ok "set_traffic_light_visible hides and shows the window buttons" ||
  fail "window buttons did not change"

# The page operations through ipc: the window's size from GTK, a file dialog over
# the window (answered by Escape), and "closeToTray" saved through the store, which the close button then
# follows at once.
type_call "$main" 'plugin:window|inner_size' '{}'
wait_for page_shows "$main" -E '"width": ?[1-9][0-9]*' && ok "plugin:window|inner_size answers the window's size" ||
  fail "inner_size: $(page_text | grep -A4 Answer)"
type_call "$main" 'plugin:window|current_monitor' '{}'
wait_for page_shows "$main" -E '"width": ?1600' && ok "plugin:window|current_monitor answers the 1600 x 1000 screen" ||
  fail "current_monitor: $(page_text | grep -A8 Answer)"
type_call "$main" 'plugin:window|monitor_from_point' '{"x":"a","y":0}'
wait_for page_shows "$main" -F 'invalid type: string \"a\", expected f64' && ok "plugin:window|monitor_from_point names an argument of another type" ||
  fail "monitor_from_point: $(page_text | grep -A4 Answer)"
# A position read as a record (a repeated key counts once, its last value), of another shape refused; a
# theme other than light, dark or null refused.
type_call "$main" 'plugin:window|set_position' '{"value":{"Physical":[70,80]}}'
wait_for page_shows "$main" -F 'invalid args `value` for command `set_position`: a position' &&
  ok "plugin:window|set_position refuses a position of another shape" || fail "set_position: $(page_text | grep -A4 Answer)"
# The metadata window stays where it was placed (1200,100), out of the way of the main window's buttons.
type_call "$main" 'plugin:window|set_position' '{"label":"timeline-item-metadata","value":{"Physical":{"x":3,"y":4},"Physical":{"x":1200,"y":100}}}'
type_call "$main" 'plugin:window|outer_position' '{"label":"timeline-item-metadata"}'
wait_for page_shows "$main" -zE '"x": ?1200,[[:space:]]*"y": ?100' &&
  ok "plugin:window|set_position moves the window where its last key says" ||
  fail "outer_position after set_position: $(page_text | grep -A4 Answer)"
type_call "$main" 'plugin:window|set_theme' '{"value":5}'
wait_for page_shows "$main" -F 'plugin:window|set_theme: the theme is \"light\", \"dark\" or null' &&
  ok "plugin:window|set_theme refuses another theme" || fail "set_theme: $(page_text | grep -A4 Answer)"
type_call "$main" 'plugin:dialog|open' '{"options":{"title":"选择片段","multiple":true}}'
if window_of chooser '^选择片段$' $app; then
  ok "plugin:dialog|open shows GTK's file chooser over the window"
  xdotool windowactivate --sync "$chooser"; xdotool key Escape
  wait_for no_window_named '^选择片段$' && ok "the chooser closed by Escape" || fail "the chooser stayed"
else
  fail "no file chooser: $(page_text | grep -A4 Answer)"
fi
type_call "$main" 'plugin:store|set' '{"rid":1,"key":"closeToTray","value":true}'
wait_for logged "[Store] The interface set closeToTray" || fail "the page's store|set did not arrive"
click_close "$main"
wait_for main_hidden && kill -0 $app && ok "closeToTray set by the page: closing hides the main window" ||
  fail "closeToTray from the page: window still shown or application ended"
"$PY" "$WATCHER" click "$item" 显示主窗口
window_of main '^Tavrin$' $app || fail "the tray did not bring the main window back"
type_call "$main" 'plugin:store|set' '{"rid":1,"key":"closeToTray","value":false}'
wait_for bash -c "[ \$(cat '$log_dir'/* | grep -cF '[Store] The interface set closeToTray') -ge 2 ]" || fail "closeToTray not turned off by the page"

# Closing the main window asks for the exit, which the blocker still refuses.
click_close "$main"
wait_for logged "[App Event] Exit blocked: 1 blocker(s) active" && kill -0 $app && has_window '^Tavrin$' &&
  ok "closing the main window is refused while blocked" || fail "close while blocked"

# Geometry to be restored by the next run.
xdotool windowsize --sync "$main" 1000 700; xdotool windowmove --sync "$main" 40 50; sleep 0.5
before=$(xdotool getwindowgeometry "$main" | tail -n2 | sed 's/ (screen.*//')

"$TAVRIN" invoke unregister_exit_blocker '{"id":"page"}' >/dev/null
# A dialog the page left open does not hold the application's end.
xdotool windowactivate --sync "$main"; sleep 0.3
type_call "$main" 'plugin:dialog|message' '{"message":"仍然开着","title":"开着的对话框"}'
wait_for has_window "^开着的对话框$" || fail "no message box: $(page_text | grep -A4 Answer; xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | head)"
"$PY" "$WATCHER" click "$item" 退出
if wait_for bash -c "! kill -0 $app"; then
  ok "tray quit without blockers ends the application, a message box of the page open"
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
window_of main '^Tavrin$' $app || no_window "main window not shown again" "$work/run2.out" $app
# The window manager places the window a moment after it is shown.
geometry_back() { after=$(xdotool getwindowgeometry "$main" | tail -n2 | sed 's/ (screen.*//') && [ "$before" = "$after" ]; }
wait_for geometry_back
after=$(xdotool getwindowgeometry "$main" | tail -n2 | sed 's/ (screen.*//')
[ "$before" = "$after" ] && ok "geometry restored: $(echo $after)" || fail "geometry before: $before after: $after"
click_close "$main"
wait_for main_hidden && kill -0 $app &&
  logged "[Tray] Minimizing to tray instead of closing" && ok "closeToTray: closing hides the main window" ||
  fail "closeToTray: window still shown or application ended"
timeout 20 "$TAVRIN" tavrin://open >"$work/link.out" 2>&1
wait_for has_window '^Tavrin$' && ok "tavrin://open brings the hidden main window back" || fail "tavrin://open: $(cat "$work/link.out")"
# The window brought back stays shown through the next change of its state.
"$TAVRIN" invoke set_traffic_light_visible '{"visible":true}' >/dev/null; sleep 0.5
has_window '^Tavrin$' && ok "shown by tavrin://open, still shown after a state change" || fail "hidden again by a state change"
click_close "$main"
wait_for main_hidden || fail "not hidden again"
wait_for test -s "$work/items" && item=$(head -n1 "$work/items")
"$PY" "$WATCHER" click "$item" 显示主窗口
wait_for has_window '^Tavrin$' && ok "the tray's first entry brings the main window back" || fail "tray show"
click_close "$main"
wait_for main_hidden || fail "not hidden before the second launch"
timeout 20 "$TAVRIN" run >"$work/run3.out" 2>&1 && grep -q "Handed over" "$work/run3.out" && ok "second launch handed over" ||
  fail "second launch: $(cat "$work/run3.out")"
logged "[SingleInstance] New instance with argv" || fail "second launch not received"
wait_for has_window '^Tavrin$' && ok "a second launch brings the hidden main window back" || fail "second launch did not show the window"
"$TAVRIN" invoke set_traffic_light_visible '{"visible":true}' >/dev/null; sleep 0.5
has_window '^Tavrin$' && ok "shown by a second launch, still shown after a state change" || fail "hidden again by a state change"
# A left click on the icon: the host calls the item's Activate.
click_close "$main"
wait_for main_hidden || fail "not hidden before the click on the icon"
"$PY" "$WATCHER" activate "$item" || fail "Activate refused by the tray item"
wait_for has_window '^Tavrin$' && ok "a left click on the tray icon brings the main window back" || fail "left click on the icon"
kill -TERM $app; wait_for bash -c "! kill -0 $app" || fail "no exit on SIGTERM"

# ---- third run, without "closeToTray" and without a status-notifier host: no tray, and closing the
# main window with no blocker ends the application
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null
"$PY" -c '
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["closeToTray"] = False
json.dump(d, open(p, "w"))' "$store" || fail "cannot clear closeToTray"
created=$(times_logged "[Tray] System tray created")
"$TAVRIN" run >"$work/run4.out" 2>&1 & app=$!; pids+=($app)
window_of main '^Tavrin$' $app || no_window "main window not shown without a tray" "$work/run4.out" $app
wait_for logged "[Tray] No status-notifier host on the session bus" && [ "$(times_logged "[Tray] System tray created")" = "$created" ] &&
  ok "no host: logged, and no tray creation logged" || fail "no-host logging"
click_close "$main"
if wait_for bash -c "! kill -0 $app"; then
  wait $app && ok "closing the main window with no blocker ends the application" || fail "exit code after closing"
else
  fail "still running after closing the main window"
  kill -9 $app; wait $app
fi
logged "[App Event] Exit requested, no blockers, allowing exit" || fail "exit not logged"

# ---- fourth run, with "closeToTray", the host starting after the application (as at a login): while
# there is none, closing minimises the main window; once the watcher is up the item registers by
# itself, its menu works, and closing hides the window to it
"$PY" -c '
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["closeToTray"] = True
json.dump(d, open(p, "w"))' "$store" || fail "cannot set closeToTray"
: >"$work/items"
created=$(times_logged "[Tray] System tray created")
no_host=$(times_logged "[Tray] No status-notifier host on the session bus yet")
started=$SECONDS
"$TAVRIN" run >"$work/run5.out" 2>&1 & app=$!; pids+=($app)
window_of main '^Tavrin$' $app || no_window "main window not shown before the host" "$work/run5.out" $app
wait_for more_logged "[Tray] No status-notifier host on the session bus yet" "$no_host" || fail "no host at start not logged"
click_close "$main"
wait_for logged "[Tray] No tray icon is shown; minimizing the main window instead of hiding it" && kill -0 $app &&
  ok "no host: closing minimises instead of hiding" || fail "no host: close with closeToTray"
# The watcher comes 2 s after the start, once the instance is up.
while [ $((SECONDS - started)) -lt 2 ]; do sleep 0.2; done
"$PY" "$WATCHER" serve "$work/items" & pids+=($!)
wait_for watcher_up || fail "late watcher did not start"
wait_for test -s "$work/items" && ok "the item registers with a host that came later" || fail "no item registered with the late host"
wait_for more_logged "[Tray] System tray created" "$created" &&
  ok "registration with the late host logged" || fail "registration with the late host not logged"
item=$(head -n1 "$work/items")
menu=$("$PY" "$WATCHER" menu "$item" | "$PY" -c 'import json,sys; print("|".join(json.loads(l)["label"] or json.loads(l)["type"] for l in sys.stdin))')
[ "$menu" = "显示主窗口|separator|退出" ] && ok "late host: tray menu $menu" || fail "late host: tray menu $menu"
xdotool windowmap --sync "$main" 2>/dev/null; xdotool windowactivate --sync "$main" 2>/dev/null
click_close "$main"
wait_for main_hidden && ok "late host: closing hides to the tray" || fail "late host: not hidden"
# The host goes away: the hidden window comes back (minimised), and the item registers again with the
# next host.
watcher=${pids[-1]}
kill "$watcher"; wait "$watcher" 2>/dev/null
wait_for has_window '^Tavrin$' && logged "[Tray] The main window hidden to the tray is minimized instead" &&
  ok "host gone: the hidden main window is brought back" || fail "host gone: main window still hidden"
: >"$work/items"
"$PY" "$WATCHER" serve "$work/items" & pids+=($!)
wait_for test -s "$work/items" && ok "the item registers again with the next host" || fail "no item with the next host"
item=$(head -n1 "$work/items")
click_close "$main"
wait_for main_hidden || fail "next host: not hidden"
"$PY" "$WATCHER" click "$item" 显示主窗口
wait_for has_window '^Tavrin$' && ok "late host: the tray's first entry brings the main window back" || fail "late host: tray show"
"$PY" "$WATCHER" click "$item" 退出
if wait_for bash -c "! kill -0 $app"; then
  ok "late host: the tray's quit ends the application"
else
  fail "late host: still running after quit"
  kill -9 $app; wait $app
fi

# ---- fifth run, with a desktop portal on the session bus: the page's file dialog is the portal's
portal_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop | grep -q true
}
"$PY" "$(dirname "$WATCHER")/../portal/file_chooser.py" "$work/picked clip.mxf" "$work/portal-calls" & pids+=($!)
wait_for portal_up || fail "the stand-in portal did not start"
loaded=$(times_logged "[Window] Page loaded in window main")
"$TAVRIN" run >"$work/run6.out" 2>&1 & app=$!; pids+=($app)
window_of main '^Tavrin$' $app || no_window "main window not shown with a portal" "$work/run6.out" $app
wait_for more_logged "[Window] Page loaded in window main" "$loaded" || fail "page not loaded with a portal"
sleep 1
type_call "$main" 'plugin:dialog|open' '{"options":{"title":"从门户选择"}}'
wait_for page_shows "$main" -F "\"$work/picked clip.mxf\"" && ok "plugin:dialog|open answered by the portal's file chooser" ||
  fail "portal dialog: $(page_text | grep -A4 Answer)"
grep -qF '"method": "OpenFile", "title": "从门户选择"' "$work/portal-calls" || fail "portal calls: $(cat "$work/portal-calls" 2>&1)"
"$TAVRIN" invoke force_exit >/dev/null
wait_for bash -c "! kill -0 $app" || { fail "still running after force_exit"; kill -9 $app; }

[ $failures -eq 0 ] && echo "all window checks passed" || { echo "$failures failure(s)"; for f in "$log_dir"/*; do tail -n 30 "$f"; done; }
exit $failures
