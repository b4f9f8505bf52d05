#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked gnome-keyring, so that the
# Secret Service store can be tested without touching the user's keyring.
#   with-keyring.sh COMMAND [ARGS...]
set -eu

if [ "${TAVRIN_KEYRING_SESSION:-}" != 1 ]; then
  export TAVRIN_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

# The keyring makes its sockets in the runtime folder below: under a long TMPDIR their paths would not
# fit a socket address, so the folder is then made under /tmp.
base=${TMPDIR:-/tmp}
[ "${#base}" -le 32 ] || base=/tmp
home=$(mktemp -d "$base/tavrin-keyring.XXXXXX")
daemon=
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT INT TERM

export HOME="$home"
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export XDG_STATE_HOME="$home/.local/state"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"

# The login keyring is created with this password and left unlocked.
printf 'tavrin-test-keyring' > "$home/password"
gnome-keyring-daemon --foreground --unlock --components=secrets < "$home/password" > "$home/daemon.log" 2>&1 &
daemon=$!

# Tried every 0.1 s for at most a third of the test's time limit (TAVRIN_TEST_TIMEOUT, set by the
# build's registration of the test), so that a keyring that does not start is reported.
until=$(( $(date +%s) + ${TAVRIN_TEST_TIMEOUT:-300} / 3 ))
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  if [ "$(date +%s)" -gt "$until" ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "with-keyring.sh: gnome-keyring-daemon did not start" >&2
    cat "$home/daemon.log" >&2
    exit 1
  fi
  sleep 0.1
done

export TAVRIN_TEST_KEYRING=1
status=0
"$@" || status=$?
exit "$status"
