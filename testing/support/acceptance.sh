# Shared steps of the end-to-end scripts that drive the real `tavrin` against the fake cloud over TLS.
# Source it after setting: tavrin, fake (the fake cloud program), store (the object store program) and
# work (a private folder).
# The fake cloud's input stays open on descriptor 3 and the object store's on 4; `T` closes both in the
# programs it starts, so that only the script holds them.

. "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

logs() { echo "${XDG_STATE_HOME:-$HOME/.local/state}/*/logs/*"; }
# in_logs COMMAND...: COMMAND with the log files after its arguments, one argument each (the home may hold
# a space), or the pattern itself when nothing matches.
in_logs() { local IFS=; "$@" $(logs); }
fail() {
  echo "FAIL: $*" >&2
  echo "--- log" >&2; in_logs cat 2>/dev/null | tail -40 >&2 || true
  exit 1
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
expect_has() { printf '%s' "$1" | grep -qF -- "$2" || fail "$3: [$1] lacks [$2]"; }
# expect_lacks TEXT WHAT FILE...: every FILE is there and none holds TEXT. A missing file (or a pattern
# such as in_logs gives when nothing matched) fails the check: a check that read nothing proves nothing.
expect_lacks() {
  local text=$1 what=$2 f
  shift 2
  [ $# -gt 0 ] || fail "$what: no file to read"
  for f in "$@"; do [ -f "$f" ] || fail "$what: $f is missing"; done
  if grep -qF -- "$text" "$@"; then fail "$what"; fi
}
wait_for() {  # wait_for FILE TEXT (FILE may be a pattern such as $(logs), globbed but not split)
  wait_until sh -c 'IFS=; grep -qF -- "$1" $2' _ "$2" "$1" || fail "timed out waiting for [$2] in $1"
}
T() { "$tavrin" "$@" 3>&- 4>&-; }
logged_in() { [ "$(T invoke is_logged_in)" = true ]; }

# A test CA and a certificate for localhost signed by it: $work/ca.pem, server.pem, server.key.
make_test_ca() {
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$work/ext"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
    -days 2 -subj "/CN=Tavrin Test CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
    -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/server.pem" -days 2 -extfile "$work/ext" 2>/dev/null
}

# start_fake_cloud SCENARIO: the fake cloud over TLS with the test CA; sets fake_pid and points the
# application at it (GRPC_SERVER_URL, TAVRIN_CLOUD_CA_FILE) with its own sockets.
start_fake_cloud() {
  make_test_ca
  mkfifo "$work/fake.in"
  "$fake" --scenario "$1" --tls-cert "$work/server.pem" --tls-key "$work/server.key" \
    < "$work/fake.in" 4>&- > "$work/fake.out" 2>&1 &
  fake_pid=$!
  exec 3> "$work/fake.in"
  wait_output "$fake_pid" has_line "$work/fake.out"
  export GRPC_SERVER_URL=$(head -n1 "$work/fake.out")
  expect_has "$GRPC_SERVER_URL" "https://127.0.0.1:" "fake cloud URL ($(cat "$work/fake.out"))"
  export TAVRIN_CLOUD_CA_FILE="$work/ca.pem"
  export TAVRIN_APP_SOCKET="$work/app.sock" TAVRIN_BRIDGE_SOCKET="$work/bridge.sock" TAVRIN_DIALOG_ANSWER=
}

# `tavrin run` in the background (run_pid), then signed in through the sign-in callback address.
run_signed_in() {
  "$tavrin" run 3>&- 4>&- > "$work/run.out" 2>&1 &
  run_pid=$!
  wait_output "$run_pid" has "$work/run.out" "is running at" || fail "tavrin run did not start: $(cat "$work/run.out")"
  local state
  state=$(T invoke generate_login_state | tr -d '"')
  T run "tavrin://auth/callback?code=C1&state=$state" > /dev/null
  wait_until logged_in
  expect_eq "$(T invoke is_logged_in)" "true" "signed in"
}

# The loopback object store over $work/store (store: its program); sets store_pid and store_url.
start_object_store() {
  mkfifo "$work/store.in"
  "$store" --dir "$work/store" < "$work/store.in" > "$work/store.out" 2>&1 &
  store_pid=$!
  exec 4> "$work/store.in"
  wait_output "$store_pid" has_line "$work/store.out"
  store_url=$(head -n1 "$work/store.out")
  expect_has "$store_url" "http://127.0.0.1:" "object store URL"
}
