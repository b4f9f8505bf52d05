#!/bin/bash
# The user's chat endpoints with a real Secret Service (a private gnome-keyring): save, restart, list;
# an inline key in store.bin moved into the keyring, and kept where it is without a Secret Service.
# Run inside with-keyring.sh.
#   keyring_acceptance.sh TAVRIN SECRET_PROBE
set -euo pipefail

tavrin=$1 probe=$2
store="$XDG_DATA_HOME/app.tavrin.desktop/store.bin"

# The shared checks; this script's own `fail` below replaces the one of the same name.
. "$(dirname "$0")/../../../../testing/support/acceptance.sh"
fail() {
  echo "FAIL: $*" >&2
  cat "$XDG_STATE_HOME"/app.tavrin.desktop/logs/* 2>/dev/null | tail -20 >&2 || true
  exit 1
}
export XDG_STATE_HOME="$HOME/.local/state"

# ---- save: a new lower-case id, the name with its blanks, no key in store.bin, the key in the keyring
saved=$("$tavrin" invoke llm_save_custom_endpoint \
  '{"endpoint":{"id":"","name":" Local ","baseUrl":"http://127.0.0.1:9/v1/","apiKey":"k-secret","models":[]}}')
id=$(printf '%s' "$saved" | sed -n 's/.*"id":"\([0-9a-f-]*\)".*/\1/p')
[ "${#id}" = 36 ] || fail "new id: [$saved]"
expect_has "$saved" '"name":" Local "' "saved name"
expect_has "$(cat "$store")" '"apiKey":null' "store.bin"
expect_lacks 'k-secret' "the key is in store.bin" "$store"
[ "$("$probe" get "llm-endpoint:$id")" = "k-secret" ] || fail "the key is not in the keyring"

# ---- restart: the list carries the key again
listed=$("$tavrin" invoke llm_list_custom_endpoints)
expect_has "$listed" "\"id\":\"$id\"" "listed id"
expect_has "$listed" '"apiKey":"k-secret"' "listed key"

# ---- an inline key without a Secret Service stays in store.bin; with one it moves
printf '{"llm:custom-endpoints":[{"id":"old","name":"Old","baseUrl":"http://h","apiKey":"inline-k","models":["m"]}]}' > "$store"
listed=$(DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$tavrin" invoke llm_list_custom_endpoints 2>/dev/null)
expect_has "$listed" '"apiKey":"inline-k"' "inline key without a Secret Service"
expect_has "$(cat "$store")" '"apiKey":"inline-k"' "store.bin without a Secret Service"

listed=$("$tavrin" invoke llm_list_custom_endpoints)
expect_has "$listed" '"apiKey":"inline-k"' "inline key moved"
expect_lacks 'inline-k' "the moved key is still in store.bin" "$store"
[ "$("$probe" get "llm-endpoint:old")" = "inline-k" ] || fail "the inline key is not in the keyring"

# ---- delete removes the key from the keyring
"$tavrin" invoke llm_delete_custom_endpoint '{"id":"old"}' > /dev/null
[ "$("$probe" get "llm-endpoint:old")" = "(none)" ] || fail "the deleted endpoint's key is still in the keyring"
echo "ok"
