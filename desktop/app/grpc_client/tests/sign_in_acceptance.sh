#!/bin/bash
# Sign-in end to end: the ordinary `tavrin` build against the fake cloud over TLS (a CA made with openssl),
# with the Secret Service of a private gnome-keyring. Run inside with-keyring.sh.
#   sign_in_acceptance.sh TAVRIN FAKE_CLOUD SCENARIO_DIR
set -euo pipefail

tavrin=$1 fake=$2 scenarios=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-signin.XXXXXX")
fake_pid= run_pid= listen_pid= slow_pid=
cleanup() {
  [ -n "$listen_pid" ] && kill "$listen_pid" 2>/dev/null || true
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null || true
  [ -n "$run_pid" ] && { kill "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; }
  [ -n "$fake_pid" ] && { exec 3>&- 2>/dev/null || true; kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
# The shared steps; this script's own checks below replace the ones of the same name.
. "$(dirname "$0")/../../../../testing/support/acceptance.sh"

fail() {
  echo "FAIL: $*" >&2
  echo "--- log" >&2; cat "$HOME"/.local/state/*/logs/* 2>/dev/null | tail -40 >&2 || true
  echo "--- calls" >&2; cat "$work/calls.jsonl" 2>/dev/null >&2 || true
  exit 1
}
holds() {  # holds FILE TEXT COUNT: the files FILE (a pattern, globbed but not split) hold TEXT COUNT times
  local IFS=
  [ "$(grep -cF -- "$2" $1 2>/dev/null | awk -F: '{s+=$NF} END {print s+0}')" -ge "$3" ]
}
wait_for() {  # wait_for FILE TEXT [COUNT]: until FILE holds TEXT (COUNT times)
  wait_until holds "$1" "$2" "${3:-1}" || fail "timed out waiting for [$2] in $1"
}
calls_of() { grep -F "\"method\":\"/desktop.interface.v1.$1\"" "$work/calls.jsonl" || true; }
# Every other process runs without the fake's standard input (fd 3), so that closing it stops the fake.
T() { "$tavrin" "$@" 3>&-; }

# ---- a certificate authority and a certificate for 127.0.0.1
make_test_ca

start_fake() {  # start_fake SCENARIO: the fake on a new port; GRPC_SERVER_URL points at it
  rm -f "$work/fake.in" "$work/fake.out" "$work/calls.jsonl"
  mkfifo "$work/fake.in"
  "$fake" --scenario "$scenarios/$1" --tls-cert "$work/server.pem" --tls-key "$work/server.key" \
    --record "$work/calls.jsonl" < "$work/fake.in" > "$work/fake.out" 2>&1 &
  fake_pid=$!
  exec 3> "$work/fake.in"
  wait_output "$fake_pid" has_line "$work/fake.out" || true
  GRPC_SERVER_URL=$(head -n1 "$work/fake.out")
  expect_has "$GRPC_SERVER_URL" "https://127.0.0.1:" "fake cloud URL"
  export GRPC_SERVER_URL
}
stop_fake() {
  exec 3>&-
  wait "$fake_pid" 2>/dev/null || true
  fake_pid=
}
start_app() {  # start_app [URL...]
  : > "$work/run.out"
  "$tavrin" run "$@" 3>&- > "$work/run.out" 2>&1 &
  run_pid=$!
  wait_output "$run_pid" has "$work/run.out" "is running at" || fail "tavrin run did not start: $(cat "$work/run.out")"
}
stop_app() {
  kill -TERM "$run_pid"
  wait "$run_pid" 2>/dev/null || true
  run_pid=
}

export TAVRIN_CLOUD_CA_FILE="$work/ca.pem"
export TAVRIN_APP_SOCKET="$work/app.sock" TAVRIN_BRIDGE_SOCKET="$work/bridge.sock" TAVRIN_DIALOG_ANSWER=

start_fake sign-in.json

# ---- a cloud slow to answer a new connection (2.5 s, within the 10 s connect time-out) is reached:
# a proxy passes each connection on to the fake only after the delay. No instance runs yet, so the
# call is made by `invoke` itself, with the proxy's address.
python3 - "${GRPC_SERVER_URL##*:}" "$work/slow.port" 3>&- <<'EOF' &
import os, socket, sys, threading, time
target, port_file = int(sys.argv[1]), sys.argv[2]
listener = socket.create_server(("127.0.0.1", 0))
def pipe(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(client):
    time.sleep(2.5)
    upstream = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
    pipe(upstream, client)
open(port_file + ".tmp", "w").write("%d\n" % listener.getsockname()[1])
os.rename(port_file + ".tmp", port_file)
while True:
    threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
EOF
slow_pid=$!
wait_output "$slow_pid" has_line "$work/slow.port" || fail "the slow proxy did not start"
out=$(GRPC_SERVER_URL="https://127.0.0.1:$(cat "$work/slow.port")" T invoke get_oauth_redirect_uri '{"provider":1}' 2>&1) ||
  fail "a cloud slow to answer was not reached: $out"
expect_eq "$out" '"https://login.example/oauth/callback"' "redirect URI through a slow connection"
kill "$slow_pid"; wait "$slow_pid" 2>/dev/null || true; slow_pid=

start_app

# ---- signed out
expect_eq "$(T invoke is_logged_in)" "false" "is_logged_in signed out"
expect_eq "$(T invoke get_user_info)" "null" "get_user_info signed out"
expect_eq "$(calls_of DesktopAuthService/GetMe)" "" "no GetMe while signed out"
if out=$(T invoke get_wallet_info 2>&1); then fail "get_wallet_info succeeded signed out"; fi
expect_has "$out" '"kind":"network"' "wallet signed out"
expect_has "$out" 'Failed to create gRPC client: 未登录' "wallet signed out"

# ---- sign-in through a deep link handed over by a second launch
state=$(T invoke generate_login_state | tr -d '"')
[[ "$state" =~ ^[0-9a-f]{64}$ ]] || fail "login state is not 64 hex digits: $state"
url="tavrin://auth/callback?code=C%2B1&state=$state"
expect_has "$(T run "$url")" "Handed over" "second launch"
wait_for "$(logs)" "[DeepLink] URL handled successfully"
wait_for "$work/calls.jsonl" "DesktopAuthService/ExchangeAuthCode"
exchange=$(calls_of DesktopAuthService/ExchangeAuthCode)
for part in '"code":"C+1"' "\"state\":\"$state\"" '"platform":2' '"app_version":"0.7.2"' '"os_version":"Linux ' \
            "\"device_id\":\"$(head -n1 /etc/machine-id | tr -d '\n' | sha256sum | cut -c1-64)\""; do
  expect_has "$exchange" "$part" "ExchangeAuthCode request"
done
expect_eq "$(T invoke is_logged_in)" "true" "is_logged_in after sign-in"
expect_eq "$(secret-tool lookup service TavrinApp account refresh-token)" "refresh-acct-1" "keyring refresh token"
in_logs expect_lacks "C+1" "the authorisation code reached the log"
in_logs expect_lacks "refresh-acct-1" "the refresh token reached the log"

T run "$url" > /dev/null
wait_for "$(logs)" "[DeepLink] URL handling failed: 无效的登录请求"
expect_eq "$(calls_of DesktopAuthService/ExchangeAuthCode | wc -l)" "1" "one exchange for a repeated URL"
T run "tavrin://other" > /dev/null
wait_for "$(logs)" "[DeepLink] URL not a callback URL"

# ---- the interceptor
expect_eq "$(T invoke get_wallet_info)" '{"balance":1000,"frozenBalance":200,"available":500}' "wallet"
wait_for "$work/calls.jsonl" "DesktopWalletService/GetWalletInfo"
wallet=$(calls_of DesktopWalletService/GetWalletInfo)
expect_has "$wallet" '"authorization":"Bearer eyJ' "wallet call metadata"
expect_has "$wallet" '"x-client-info":"linux|' "wallet call metadata"
expect_has "$wallet" '|0.7.2"' "wallet call metadata"

# ---- status mapping with the fake stopped
"$tavrin" listen 3>&- > "$work/events" 2>&1 &
listen_pid=$!
wait_for "$work/events" '"listening":true'
stop_fake
if out=$(T invoke get_user_info 2>&1); then fail "get_user_info succeeded with the cloud down"; fi
expect_has "$out" '"kind":"network"' "get_user_info cloud down"
expect_has "$out" '无法连接到服务器，请检查网络连接' "get_user_info cloud down"
wait_for "$work/events" 'grpc:network-error'
expect_has "$(cat "$work/events")" '"code":"Unavailable"' "network-error event"
expect_has "$(cat "$work/events")" '无法连接到服务器，请检查网络连接' "network-error event"
kill "$listen_pid" 2>/dev/null || true
listen_pid=
stop_app

# ---- a restarted instance refreshes once, without metadata
start_fake sign-in.json
start_app
wait_for "$(logs)" "[Auth] 启动引导：access token 已就绪"
wait_for "$work/calls.jsonl" "DesktopAuthService/RefreshToken"
refresh=$(calls_of DesktopAuthService/RefreshToken)
expect_eq "$(printf '%s\n' "$refresh" | wc -l)" "1" "one RefreshToken at start"
expect_has "$refresh" '"refresh_token":"refresh-acct-1"' "RefreshToken request"
printf '%s' "$refresh" | grep -qF '"authorization"' && fail "RefreshToken carried authorization"
printf '%s' "$refresh" | grep -qF '"x-client-info"' && fail "RefreshToken carried x-client-info"
stop_app
stop_fake

# ---- a rejected refresh token signs out
start_fake refresh-rejected.json
start_app
wait_for "$(logs)" "[Auth] 启动引导：获取 access token 失败"
expect_eq "$(T invoke is_logged_in)" "false" "is_logged_in after rejection"
if secret-tool lookup service TavrinApp account refresh-token > /dev/null 2>&1; then fail "refresh token left in the keyring"; fi
stop_app

# ---- a callback at a cold start reaches the sign-in handler (no login is pending in a new process)
start_app "$url"
wait_for "$(logs)" "[DeepLink] Cold start URL handling failed: 无效的登录请求"
stop_app
stop_fake
echo "sign-in acceptance: all checks passed"
