#!/usr/bin/env bash
# The main window outlives its page's process: `tavrin run` under Xvfb with WebKit's own renderer, as
# users get it; the page process is killed, the page comes back and a call typed into it is answered
# through the window's channel; ended again and again within a minute, the window shows the page that
# says what happened instead of reloading for ever, with a link that loads the page again.
# Where no GPU render node can be opened (the Xvfb of the tests, most often), the page is drawn without
# the DMA-BUF renderer, whose software GL would composite every frame on the CPU; a renderer the
# environment chooses is kept.
#   window_page_test.sh TAVRIN
set -u
TAVRIN_WINDOW_WEBKIT_DEFAULTS=1
. "$(dirname "$0")/window_session.sh"
TAVRIN=$1

times_logged() { cat "$log_dir"/* 2>/dev/null | grep -cF -- "$1"; }
more_logged() { [ "$(times_logged "$1")" -gt "$2" ]; }
# The page process of the main window: WebKit starts it as a child of the program.
page_process() { pgrep -P "$app" -f WebKitWebProcess | head -n1; }
# Whether the page process of the program $1 has a thread that composites its frames with GL.
composites_with_gl() {
  local page
  page=$(pgrep -P "$1" -f WebKitWebProcess | head -n1)
  [ -n "$page" ] && cat /proc/"$page"/task/*/comm 2>/dev/null | grep -q Compositor
}
gpu_node=false
for node in /dev/dri/renderD*; do [ -r "$node" ] && [ -w "$node" ] && gpu_node=true; done
loaded="[Window] Page loaded in window main"
ended="[Window] The page process of window main ended (it crashed)"
# kill_page: kills the page process that runs now and waits until the program has seen it end.
kill_page() {
  local before pid
  before=$(times_logged "$ended")
  pid=$(page_process)
  [ -n "$pid" ] || { fail "no page process under $app: $(pgrep -a -P "$app")"; return 1; }
  kill -KILL "$pid"
  wait_for more_logged "$ended" "$before"
}

"$TAVRIN" run >"$work/run.out" 2>&1 & app=$!; pids+=($app)
window_of main '^Tavrin$' $app || no_window "main window not shown" "$work/run.out" $app
wait_for logged "$loaded" || fail "page not loaded"
echo "renderer: WEBKIT_DISABLE_COMPOSITING_MODE=${WEBKIT_DISABLE_COMPOSITING_MODE:-unset} WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER:-unset}"
if [ $gpu_node = false ]; then
  ! composites_with_gl $app && logged "[Window] No GPU render node can be opened" &&
    ok "without a GPU render node the page is drawn without software GL compositing" ||
    fail "the page process composites with software GL: $(cat /proc/"$(page_process)"/task/*/comm | sort | uniq -c | tr '\n' ' ')"
fi

loads=$(times_logged "$loaded")
kill_page && logged "$ended; reloading the page" && ok "the end of the page process is logged with its reason" ||
  fail "the end is not logged: $(cat "$log_dir"/* | tail -n 5)"
wait_for more_logged "$loaded" "$loads" && ok "the page is loaded again" || fail "the page did not come back"
# The page asks for the command list through ipc once loaded, and takes keys once it has it: typed
# again while the call has not arrived.
arrived() {
  local try until
  for try in 1 2 3 4 5; do
    sleep 1
    type_call "$main" register_exit_blocker '{"id":"page","reason":"after a reload"}'
    until=$((SECONDS + 5))
    while [ $SECONDS -lt $until ]; do
      logged "[ExitBlocker] Registered blocker 'page': after a reload" && return 0
      sleep 0.1
    done
  done
  return 1
}
if ! arrived; then
  fail "the call typed into the reloaded page did not arrive"
elif wait_for page_shows "$main" -x 'null'; then
  ok "a call from the reloaded page is answered through the window's channel"
else
  fail "no answer after the reload: $(xclip -o -selection clipboard 2>/dev/null | tail -n 5)"
fi
kill -0 $app 2>/dev/null || fail "the program ended with its page"

# Two more ends within the minute: the second reload, then the page that says so.
kill_page && wait_for more_logged "$loaded" "$((loads + 1))" || fail "not reloaded a second time"
kill_page
wait_for logged "[Window] The page process of window main ended (it crashed), 3 times in 60 s; no longer reloading the page" &&
  ok "the third end within a minute stops the reloads" || fail "still reloading: $(cat "$log_dir"/* | tail -n 5)"
wait_for page_shows "$main" -F '页面已停止' && page_shows "$main" -F 'export_diagnostics' &&
  ok "the window says what happened and how to report it" || fail "page: $(xclip -o -selection clipboard 2>/dev/null | head -n 5)"
# Its one link loads the page again, in a new process.
loads=$(times_logged "$loaded")
focus "$main"; xdotool key Escape Tab Return
wait_for more_logged "$loaded" "$loads" && ok "its link loads the page again" || fail "the link did not load the page"
"$TAVRIN" invoke unregister_exit_blocker '{"id":"page"}' >/dev/null || fail "the instance does not answer invoke"
"$TAVRIN" invoke force_exit >/dev/null
wait_for bash -c "! kill -0 $app" || fail "no exit"

# The environment's choice of WebKit's renderer is kept.
WEBKIT_DISABLE_DMABUF_RENDERER=0 "$TAVRIN" run >"$work/run2.out" 2>&1 & app=$!; pids+=($app)
window_of main '^Tavrin$' $app || no_window "main window not shown with the renderer chosen" "$work/run2.out" $app
wait_for composites_with_gl $app && ok "the renderer the environment chooses is kept" ||
  fail "WEBKIT_DISABLE_DMABUF_RENDERER=0 was not kept: $(cat /proc/"$(page_process)"/task/*/comm | sort | uniq -c | tr '\n' ' ')"
# Its WebKit processes write their shader cache into the private home as they end: waited for too.
webkit=$(pgrep -P $app -f WebKit | tr '\n' ' ')
"$TAVRIN" invoke force_exit >/dev/null
all_gone() { local p; for p in "$@"; do kill -0 "$p" 2>/dev/null && return 1; done; return 0; }
wait_for all_gone $app $webkit || fail "no exit with the renderer chosen"

[ $failures -eq 0 ] && echo "all page checks passed" || { echo "$failures failure(s)"; for f in "$log_dir"/*; do tail -n 30 "$f"; done; }
exit $failures
