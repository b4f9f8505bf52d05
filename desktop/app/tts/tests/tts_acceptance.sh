#!/bin/bash
# Speech synthesis end to end: `tavrin run` signed in against the fake cloud over TLS, its audio and
# previews served by the loopback object store, driven through `tavrin invoke` and followed with
# `tavrin listen`. Run inside with-keyring.sh.
#   tts_acceptance.sh TAVRIN FAKE_CLOUD OBJECT_STORE SCENARIO_DIR
set -euo pipefail

tavrin=$1 fake=$2 store=$3 scenarios=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-tts.XXXXXX")
fake_pid= run_pid= listen_pid= store_pid=
cleanup() {
  [ -n "$listen_pid" ] && kill "$listen_pid" 2>/dev/null || true
  [ -n "$run_pid" ] && { kill "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; }
  [ -n "$fake_pid" ] && { exec 3>&- 2>/dev/null || true; kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; }
  [ -n "$store_pid" ] && { exec 4>&- 2>/dev/null || true; kill "$store_pid" 2>/dev/null || true; wait "$store_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../../../../testing/support/acceptance.sh"

# ---- the object store: three segments, a preview, and room for a sample
mkdir -p "$work/store/tts/tts-1" "$work/store/preview" "$work/store/clone"
for i in 0 1 2; do head -c $((100000 + i)) /dev/urandom > "$work/store/tts/tts-1/$i.mp3"; done
printf 'opus-preview' > "$work/store/preview/longxiaochun.opus"
start_object_store

# ---- the fake cloud: sign-in and synthesis in one scenario, the store's address in the addresses
{ sed '$ s/}[[:space:]]*$/,/' "$scenarios/sign-in.json"; sed "1 s/^{//; s#{{STORE}}#$store_url#g" "$scenarios/tts-synthesis.json"; } \
  > "$work/scenario.json"
start_fake_cloud "$work/scenario.json"
run_signed_in

# ---- a task followed on the stream to its files
"$tavrin" listen 3>&- 4>&- > "$work/events" 2>&1 &
listen_pid=$!
wait_for "$work/events" '"listening":true'
created=$(T invoke tts_create_task '{"request":{"text":"你好，世界。这是一段用于测试的合成文本，超过二十个字的句子","voiceId":"longxiaochun"}}')
expect_eq "$created" '{"taskId":"tts-1","status":"pending","characterCount":26,"estimatedCost":3}' "tts_create_task"
wait_for "$work/events" "tts_task_completed"
dir="$HOME/Documents/Tavrin/tts/tts-1"
prefix="你好，世界。这是一段用于测试的合成文本，"
for i in 0 1 2; do
  cmp -s "$dir/0${i}_$prefix.mp3" "$work/store/tts/tts-1/$i.mp3" || fail "segment $i differs or is missing: $(ls "$dir")"
done
expect_eq "$(ls -A "$dir" | wc -l)" "3" "files in the task folder"
expect_has "$(cat "$work/events")" "\"localPath\":\"$dir/00_$prefix.mp3\"" "completed event"
expect_eq "$(T invoke tts_get_local_audio '{"taskId":"tts-1"}' | grep -o sequenceIndex | wc -l)" "3" "local listing"
in_logs expect_lacks "X-Amz-Signature" "a signed address's query reached the log"

# ---- a preview, cached under the application's cache folder
path=$(T invoke tts_fetch_preview_asset '{"voiceIds":["longxiaochun"],"voiceId":"longxiaochun","kind":"audio"}' | tr -d '"')
expect_eq "$path" "$XDG_CACHE_HOME/app.tavrin.desktop/tts-preview-cache/audio/longxiaochun.opus" "preview path"
expect_eq "$(cat "$path")" "opus-preview" "preview content"
if out=$(T invoke tts_fetch_preview_asset '{"voiceIds":[],"voiceId":"../x","kind":"audio"}' 2>&1); then fail "../x accepted"; fi
expect_has "$out" '"kind":"invalidParameters"' "voice id with a slash"

# ---- a sample probed and uploaded
sox -n -r 44100 -c 2 "$work/s10.wav" synth 10 sine 440
expect_eq "$(T invoke tts_clone_probe_sample "{\"localPath\":\"$work/s10.wav\"}")" '{"durationMs":10000,"sampleRate":44100,"channels":2}' "probe"
T invoke tts_clone_upload_sample "{\"localPath\":\"$work/s10.wav\",\"uploadUrl\":\"$store_url/clone/sample.wav?X-Amz-Signature=up\",\"key\":\"k\",\"onProgress\":true}" \
  2> "$work/progress" > "$work/upload.out" || fail "upload: $(cat "$work/progress")"
expect_eq "$(cat "$work/upload.out")" "null" "upload answer"
cmp -s "$work/s10.wav" "$work/store/clone/sample.wav" || fail "the stored sample differs"
expect_has "$(head -n1 "$work/progress")" '"event":"started"' "upload progress"
expect_has "$(tail -n1 "$work/progress")" '"event":"completed"' "upload progress"
echo "tts acceptance: all checks passed"
