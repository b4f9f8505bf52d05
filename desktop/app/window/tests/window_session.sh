# What the window tests share; each sources it first thing, as `. "$(dirname "$0")/window_session.sh"`.
# The first run makes a private home and XDG folders (before anything, so that the session bus and every
# service it starts, a keyring or the accessibility bus, see only them), runs the calling script again
# inside a private session bus and Xvfb, removes the folders and exits with that run's status. The
# runtime folder holds the sockets of the program and of the session: under a long TMPDIR their paths
# would not fit a socket address, so the folders are then made under /tmp.
if [ -z "${TAVRIN_WINDOW_TEST_WORK:-}" ]; then
  base=${TMPDIR:-/tmp}
  [ "${#base}" -le 32 ] || base=/tmp
  work=$(mktemp -d "$base/tavrin-window-XXXXXX")
  for v in $(compgen -e XDG_); do unset "$v"; done
  export TAVRIN_WINDOW_TEST_WORK=$work HOME=$work/home TMPDIR=$work/tmp
  export XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config XDG_STATE_HOME=$work/home/state
  export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
  export XDG_DATA_DIRS=/usr/local/share:/usr/share XDG_CONFIG_DIRS=/etc/xdg
  mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS http_proxy HTTP_PROXY all_proxy ALL_PROXY
  # -noreset: Xvfb otherwise resets once its last client has gone, as between two runs of the program,
  # and a program that connects meanwhile finds no display. The display's number is the first free one
  # from a random start, not xvfb-run's 99: another checkout's window tests on this machine, or a test
  # that names :99 as a display that is not there, would otherwise put their windows on this one.
  # xvfb-run makes its authority file below TMPDIR and hands that path to Xvfb unquoted: a TMPDIR with a
  # space would leave the display refusing every client. It takes /tmp; the script, its own folder again.
  dbus-run-session -- env TMPDIR=/tmp xvfb-run -a -n $((1000 + RANDOM % 30000)) -s "-screen 0 1600x1000x24 -noreset" \
    env TMPDIR="$TMPDIR" bash "$0" "$@"
  rc=$?
  rm -rf "$work"
  exit $rc
fi
work=$TAVRIN_WINDOW_TEST_WORK
export TAVRIN_APP_SOCKET=$work/app.sock TAVRIN_BRIDGE_SOCKET=$work/bridge.sock
# WebKit's own renderer (compositing, buffers shared with the display) where a test sets
# TAVRIN_WINDOW_WEBKIT_DEFAULTS=1 before sourcing this, as users get it; the others draw without.
[ "${TAVRIN_WINDOW_WEBKIT_DEFAULTS:-}" = 1 ] || export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
export NO_AT_BRIDGE=1
# xdotool matches window names in the locale's encoding: the metadata window's title is Chinese.
export LC_ALL=C.UTF-8
# Each X tool's call is bounded: `xdotool ... --sync` waits for an event that a busy window can fail to
# send, and `xclip -o` for a selection owner that may not answer; a call that hangs would hold the
# whole test up where a wait_for would try again.
xdotool() { timeout -k 2 20 xdotool "$@"; }
xclip() { timeout -k 2 20 xclip "$@"; }
log_dir=$XDG_STATE_HOME/app.tavrin.desktop/logs
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
# wait_for COMMAND...: retries the command every 0.1 s, for at most two thirds of the test's time limit
# (TAVRIN_TEST_TIMEOUT, set by the build's registration of the test), so that a wait that fails is
# reported by the test rather than cut short with it. Every wait ends by nine tenths of the limit, so
# that after one failed wait those that follow fail at once and the test still ends with its report.
waits_end=$((${TAVRIN_TEST_TIMEOUT:-300} * 9 / 10))
wait_for() {
  local until=$((SECONDS + ${TAVRIN_TEST_TIMEOUT:-300} * 2 / 3))
  [ $until -le $waits_end ] || until=$waits_end
  while ! "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $until ] && return 1
    sleep 0.1
  done
}
logged() { cat "$log_dir"/* 2>/dev/null | grep -qF -- "$1"; }
# no_window WHAT RUN_OUT PID: the application's window did not come. What it printed, the end of its log
# and where its threads are (with gdb, where installed), then the end of the test: what follows needs
# the window.
no_window() {
  fail "$1"
  echo "--- its output"; tail -n 40 "$2"
  echo "--- its log"; cat "$log_dir"/* 2>/dev/null | tail -n 40
  if kill -0 "$3" 2>/dev/null && command -v gdb >/dev/null; then
    echo "--- its threads"; timeout 60 gdb -p "$3" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E '^(Thread|#)'
  fi
  exit 1
}
# windows_named NAME [PID]: the ids of the windows named NAME (an extended regular expression), of the
# program PID where given, that are mapped and viewable, one a line. Fails where the search did not end
# well: a search that meets a window closing as it goes ends with an X error (BadWindow); the next try
# sees the windows as they are then.
windows_named() {
  local ids id rc
  ids=$(xdotool search --all --onlyvisible ${2:+--pid "$2"} --name "$1" 2>"$work/search.err")
  rc=$?
  [ $rc -le 1 ] && ! grep -q 'X Error' "$work/search.err" || return 1
  for id in $ids; do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$id"
  done
  return 0
}
visible_window() { local ids; ids=$(windows_named "$@") && [ -n "$ids" ] && echo "${ids%%$'\n'*}"; }
has_window() { visible_window "$1" >/dev/null; }
no_window_named() { local ids; ids=$(windows_named "$1") && [ -z "$ids" ]; }
# window_of VAR NAME [PID]: waits (as long as wait_for) for the mapped window named NAME, of the program
# PID where given, and sets VAR to its id; fails at once where that program has ended. The page's calls
# find the window again by that name (focus) if it is gone.
declare -A window_names window_pids
window_of() {
  local id until=$((SECONDS + ${TAVRIN_TEST_TIMEOUT:-300} * 2 / 3))
  [ $until -le $waits_end ] || until=$waits_end
  until id=$(visible_window "$2" ${3:+"$3"}); do
    [ -z "${3:-}" ] || kill -0 "$3" 2>/dev/null || return 1
    [ $SECONDS -lt $until ] || return 1
    sleep 0.1
  done
  window_names[$id]=$2 window_pids[$id]=${3:-}
  printf -v "$1" %s "$id"
}
# focus WINDOW: gives the window the keyboard focus; where the window of that id is gone (BadWindow), the
# window of its name now. Fails where neither takes the focus within a few tries.
focus() {
  local id=$1 try
  for try in 1 2 3 4 5; do
    xdotool windowfocus --sync "$id" 2>/dev/null && return 0
    if [ -n "${window_names[$1]:-}" ] && ! xwininfo -id "$id" >/dev/null 2>&1; then
      id=$(visible_window "${window_names[$1]}" ${window_pids[$1]:+"${window_pids[$1]}"}) || id=$1
    fi
    sleep 0.2
  done
  return 1
}
# The text of the message box BOX: its label takes the focus (the whole text selected) and is copied;
# tried again while nothing was copied (the focus was elsewhere, the box not yet ready for keys).
box_text() {
  local try text
  for try in 1 2 3 4 5 6 7 8 9 10; do
    printf '' | xclip -i -selection clipboard >/dev/null 2>&1
    focus "$1" && xdotool key shift+Tab ctrl+c
    for _ in 1 2 3 4 5; do
      text=$(xclip -o -selection clipboard 2>/dev/null)
      [ -n "$text" ] && { printf '%s' "$text"; return 0; }
      sleep 0.1
    done
  done
  return 1
}
# Enters text where the focus is: typed where it is ASCII; otherwise pasted from the clipboard, since
# xdotool types other characters by remapping a spare key for each, and a busy window that reads the key
# before the new mapping takes another character or none (选择片段 arrived as 选择段).
enter_text() {
  if LC_ALL=C grep -q '[^ -~]' <<<"$1"; then
    printf %s "$1" | xclip -i -selection clipboard >/dev/null 2>&1
    # The clipboard answers with the text before the page is asked for it.
    wait_for bash -c '[ "$(timeout 5 xclip -o -selection clipboard)" = "$1" ]' _ "$1"
    xdotool key ctrl+v
  else
    xdotool type --delay 5 "$1"
  fi
}
# field_holds TEXT: the field that has the focus holds exactly TEXT, as its copy says (the clipboard is
# emptied first, so that an earlier copy is not taken for it). Its text is selected after.
field_holds() {
  local until=$((SECONDS + 3))
  printf '' | xclip -i -selection clipboard >/dev/null 2>&1
  xdotool key ctrl+a ctrl+c
  while [ $SECONDS -lt $until ]; do
    [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# Types into the page of window $1: the filter takes $2 (Enter picks it), the arguments $3 where given,
# else the command's template stays (Ctrl+Enter invokes); the answer then takes the focus. Each field is
# checked before the key that sends it: keys typed before a busy or loading page takes them are lost, or
# reach it in part; the whole call is then typed again (Escape goes back to the filter, its text
# selected, which the typing replaces).
type_call() {
  local try
  for try in 1 2 3 4 5; do
    focus "$1" || continue
    xdotool key Escape
    enter_text "$2"
    field_holds "$2" || continue
    xdotool key Return
    if [ $# -ge 3 ]; then
      enter_text "$3"
      field_holds "$3" || continue
    fi
    xdotool key ctrl+Return
    return 0
  done
  echo "the page of window $1 did not take the call $2 ${3:-}"
  return 1
}
# Copies the whole page of window $1 (the focus outside the inputs) and looks for the pattern $3 (grep
# with the options $2) in it.
page_shows() {
  focus "$1"
  xdotool key ctrl+a ctrl+c
  sleep 0.1
  xclip -o -selection clipboard 2>/dev/null | grep -q $2 -- "$3"
}
