#!/bin/bash
# The model catalogue and the model lists end to end on the `tavrin` build against the `tavrin-fake-cloud`
# program: the first and the cached call, the cloud away with and without a stored catalogue, versions
# refused, a new version while a list fails, the lists' JSON and the Kling pages. Run inside with-keyring.sh.
#   catalog_acceptance.sh TAVRIN FAKE_CLOUD SCENARIO_DIR
set -euo pipefail

tavrin=$1 fake=$2 scenarios=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-catalog.XXXXXX")
fake_pid= run_pid=
cleanup() {
  [ -n "$run_pid" ] && { kill "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; }
  [ -n "$fake_pid" ] && { exec 3>&- 2>/dev/null || true; kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

logs() { echo "$HOME/.local/state/*/logs/*"; }
# in_logs COMMAND...: COMMAND with the log files after its arguments, one argument each (the home may hold
# a space).
in_logs() { local IFS=; "$@" $(logs); }
fail() {
  echo "FAIL: $*" >&2
  echo "--- log" >&2; in_logs cat 2>/dev/null | tail -40 >&2 || true
  echo "--- calls" >&2; cut -c1-300 "$work/calls.jsonl" 2>/dev/null >&2 || true
  exit 1
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
expect_has() { printf '%s' "$1" | grep -qF -- "$2" || fail "$3: [$1] lacks [$2]"; }
# Every other process runs without the fake's standard input (fd 3), so that closing it stops the fake.
T() { "$tavrin" "$@" 3>&-; }
calls_of() { grep -F "\"method\":\"/desktop.interface.v1.$1\"" "$work/calls.jsonl" || true; }
. "$(dirname "$0")/../../../../testing/support/wait.sh"
count_of() { calls_of "$1" | wc -l | tr -d ' '; }
store="$HOME/.local/share/app.tavrin.desktop/store.bin"
stored() { jq -c '."ai:model-catalog"' "$store" 2>/dev/null || echo missing; }

# Scenario files laid over each other: a later file's methods replace an earlier one's.
merge() {  # merge OUT FILE... (a FILE without a slash is one of the shipped scenarios)
  local out=$1; shift
  python3 - "$scenarios" "$@" > "$out" <<'PY'
import json, sys
d, out = sys.argv[1], {}
for name in sys.argv[2:]:
    out.update(json.load(open(name if "/" in name else f"{d}/{name}")))
print(json.dumps(out))
PY
}
start_fake() {  # start_fake SCENARIO_FILE: the fake on a new port, calls recorded afresh
  rm -f "$work/fake.in" "$work/fake.out" "$work/calls.jsonl"
  mkfifo "$work/fake.in"
  "$fake" --scenario "$1" --record "$work/calls.jsonl" < "$work/fake.in" > "$work/fake.out" 2>&1 &
  fake_pid=$!
  exec 3> "$work/fake.in"
  wait_output "$fake_pid" has_line "$work/fake.out" || true
  GRPC_SERVER_URL=$(head -n1 "$work/fake.out")
  expect_has "$GRPC_SERVER_URL" "http://127.0.0.1:" "fake cloud URL ($(cat "$work/fake.out"))"
  export GRPC_SERVER_URL
}
stop_fake() {
  exec 3>&-
  wait "$fake_pid" 2>/dev/null || true
  fake_pid=
}
has_calls() { [ "$(count_of "$1")" -ge "$2" ]; }
wait_calls() {  # wait_calls METHOD N: the record file lags the answer a little
  wait_until has_calls "$1" "$2" || fail "timed out waiting for $2 calls of $1"
}
export TAVRIN_APP_SOCKET="$work/app.sock" TAVRIN_BRIDGE_SOCKET="$work/bridge.sock" TAVRIN_DIALOG_ANSWER=

# ---- signed out, then signed in through `tavrin run`, with an empty data folder
merge "$work/lists.json" sign-in.json model-lists.json
start_fake "$work/lists.json"
"$tavrin" run 3>&- > "$work/run.out" 2>&1 &
run_pid=$!
wait_output "$run_pid" has "$work/run.out" "is running at" || fail "tavrin run did not start: $(cat "$work/run.out")"

T invoke image_list_models > /dev/null || fail "image_list_models signed out"
wait_calls DesktopImageService/ListImageModels 1
calls_of DesktopImageService/ListImageModels | grep -qF '"authorization"' && fail "authorization sent while signed out"

state=$(T invoke generate_login_state | tr -d '"')
T run "tavrin://auth/callback?code=C1&state=$state" > /dev/null
logged_in() { [ "$(T invoke is_logged_in)" = true ]; }
wait_until logged_in || true
expect_eq "$(T invoke is_logged_in)" "true" "signed in"
T invoke image_list_models > /dev/null
wait_calls DesktopImageService/ListImageModels 2
expect_has "$(calls_of DesktopImageService/ListImageModels | tail -n1)" '"authorization":"Bearer ' "image list signed in"

# ---- the first catalogue: the version and each list once, stored under "ai:model-catalog"
before=$(count_of DesktopImageService/ListImageModels)
first=$(T invoke get_model_catalog)
expect_eq "$(printf '%s' "$first" | jq -r .version)" "v1" "version"
expect_eq "$(printf '%s' "$first" | jq -c '.llmCloud | map(.id)')" '["cloud:default"]' "llmCloud signed in"
wait_calls DesktopLlmService/ListModels 1
expect_eq "$(count_of DesktopModelCatalogService/GetModelCatalogVersion)" 1 "version calls"
expect_eq "$(count_of DesktopImageService/ListImageModels)" $((before + 1)) "image list calls"
for m in DesktopVideoService/ListVideoModels DesktopTtsService/ListTtsModels DesktopAsrService/ListAsrModels \
         DesktopLlmService/ListModels; do
  expect_eq "$(count_of $m)" 1 "$m calls"
done
is_stored() { [ "$(stored)" != missing ] && [ "$(stored)" != null ]; }
wait_until is_stored || true
expect_eq "$(stored)" "$(printf '%s' "$first" | jq -c .)" "store.bin"

# ---- the second: only the version call, the same bytes
expect_eq "$(T invoke get_model_catalog)" "$first" "cached catalogue"
wait_calls DesktopModelCatalogService/GetModelCatalogVersion 2
expect_eq "$(count_of DesktopImageService/ListImageModels)" $((before + 1)) "no list call when cached"
expect_eq "$(count_of DesktopVideoService/ListVideoModels)" 1 "no video list call when cached"

# ---- the video list: null ranges, only the modes sent, maps in key order
videos=$(T invoke video_list_models)
expect_has "$videos" '"durationRange":null' "a mode without a duration range"
expect_eq "$(printf '%s' "$videos" | jq -c '.models[0].modes | keys_unsorted')" '["i2v","t2v"]' "kling modes"
expect_eq "$(printf '%s' "$videos" | jq -c '.models[0].inputVideoBilling | keys_unsorted')" '["r2v","v2v"]' "billing keys"
expect_eq "$(printf '%s' "$videos" | jq -c '.models[1].modes | keys_unsorted')" '["r2v","v2v","x2v"]' "wan modes"

# ---- Kling elements: the default page, a zero page size left off the wire, exact ids
elements=$(T invoke video_list_kling_elements '{}')
expect_has "$elements" '"elementId":9007199254740993,' "an id past 2^53"
T invoke video_list_kling_elements '{"pageSize":0}' > /dev/null
wait_calls DesktopVideoService/ListKlingElements 2
expect_has "$(calls_of DesktopVideoService/ListKlingElements | sed -n 1p)" '"request":{"page_num":1,"page_size":500}' "default page"
expect_has "$(calls_of DesktopVideoService/ListKlingElements | sed -n 2p)" '"request":{"page_num":1}' "page size 0"
if out=$(T invoke video_list_kling_elements '{"pageNum":2147483648}' 2>&1); then fail "a page past 32 bits accepted"; fi

# ---- the cloud stopped with a catalogue stored: the stored one, no error
stop_fake
expect_eq "$(T invoke get_model_catalog)" "$first" "stored catalogue with the cloud away"
kill -TERM "$run_pid"; wait "$run_pid" 2>/dev/null || true; run_pid=

# ---- the cloud stopped with nothing stored: the image list's error after the warning
rm -f "$store"
if out=$(T invoke get_model_catalog 2>&1); then fail "a catalogue with nothing stored and the cloud away: $out"; fi
expect_has "$out" '{"kind":"network","message":"Failed to create gRPC client: ' "nothing stored, cloud away"
in_logs grep -qF "[catalog] 整体重拉失败: 网络错误: Failed to create gRPC client: " || fail "no refetch warning"
[ ! -e "$store" ] || [ "$(stored)" = null ] || fail "something stored: $(stored)"

# ---- the version refused: every call fetches, version "", nothing stored
merge "$work/unimplemented.json" model-lists.json catalog-version-unimplemented.json
start_fake "$work/unimplemented.json"
a=$(T invoke get_model_catalog)
b=$(T invoke get_model_catalog)
expect_eq "$a" "$b" "unversioned catalogues"
expect_eq "$(printf '%s' "$a" | jq -r .version)" "" "unversioned"
expect_eq "$(count_of DesktopImageService/ListImageModels)" 2 "every call fetches"
case "$(stored)" in null|missing) ;; *) fail "stored while the version is refused: $(stored)" ;; esac
stop_fake

# ---- a new version while the video list fails: the old catalogue, still stored
merge "$work/v1.json" model-lists.json
start_fake "$work/v1.json"
v1=$(T invoke get_model_catalog)
expect_eq "$(stored)" "$(printf '%s' "$v1" | jq -c .)" "v1 stored"
stop_fake
python3 - "$work/v1.json" > "$work/v2.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["DesktopModelCatalogService/GetModelCatalogVersion"] = [{"message": {"version": "v2"}}]
s["DesktopVideoService/ListVideoModels"] = [{"status": {"code": 13, "message": "video catalogue broken"}}]
print(json.dumps(s))
PY
start_fake "$work/v2.json"
expect_eq "$(T invoke get_model_catalog)" "$v1" "old catalogue while a list fails"
expect_eq "$(stored)" "$(printf '%s' "$v1" | jq -c .)" "v1 still stored"
in_logs grep -qF "[catalog] 整体重拉失败: 网络错误: video catalogue broken" || fail "no warning for the failed list"
expect_eq "$(count_of DesktopAsrService/ListAsrModels)" 1 "the other lists still asked"
stop_fake

# ---- the cloud's bytes that do not decode: a key of wire type 7, invalid UTF-8, a truncated model, a
#      field of the wrong wire type (a number where the models are): kind "network", nothing else
for hex in 0f 1202fffe 0a03ffffff 0801; do
  printf '{"DesktopImageService/ListImageModels":[{"rawHex":"%s"}]}' "$hex" > "$work/raw.json"
  start_fake "$work/raw.json"
  if out=$(T invoke image_list_models 2>&1); then fail "raw $hex decoded: $out"; fi
  expect_has "$out" '{"kind":"network","message":"' "raw $hex"
  stop_fake
done
echo "catalogue acceptance: all checks passed"
