#!/bin/bash
# Image and video generation end to end: `tavrin run` signed in against the fake cloud over TLS, the
# outputs served by the loopback object store, driven through `tavrin invoke` and followed with
# `tavrin listen`. Run inside with-keyring.sh.
#   gen_acceptance.sh TAVRIN FAKE_CLOUD OBJECT_STORE SCENARIO_DIR
set -euo pipefail

tavrin=$1 fake=$2 store=$3 scenarios=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-gen.XXXXXX")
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

# ---- the object store: a PNG and a JPEG (the second image is missing: 404), and a video
mkdir -p "$work/store/gen/img-1" "$work/store/gen/vid-1"
ffmpeg -v error -f lavfi -i testsrc=d=1:s=64x48 -frames:v 1 -f image2 -c:v png "$work/store/gen/img-1/a.webp" </dev/null
ffmpeg -v error -f lavfi -i testsrc=d=1:s=64x48 -frames:v 1 -f image2 -c:v mjpeg "$work/store/gen/img-1/c.png" </dev/null
ffmpeg -v error -f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v libx264 -pix_fmt yuv420p -f mp4 "$work/store/gen/vid-1/out" </dev/null
start_object_store

# ---- the fake cloud: sign-in, image and video scenarios in one; the image task's stream first
python3 - "$scenarios" "$store_url" > "$work/scenario.json" <<'PY'
import json, sys
d, store = sys.argv[1], sys.argv[2]
out = {}
for name in ("sign-in.json", "image-generation.json", "video-generation.json"):
    part = json.loads(open(f"{d}/{name}").read().replace("{{STORE}}", store))
    for k, v in part.items():
        out.setdefault(k, []).extend(v)
print(json.dumps(out))
PY
start_fake_cloud "$work/scenario.json"
run_signed_in

"$tavrin" listen 3>&- 4>&- > "$work/events" 2>&1 &
listen_pid=$!
wait_for "$work/events" '"listening":true'

# ---- an image task followed on the stream to its files; the redownload fetches the missing one
created=$(T invoke image_create_task '{"request":{"modelId":"m","source":"STUDIO","command":{"prompt":"猫","images":[],"aspectRatio":"16:9","resolution":"2k","count":3,"negativePrompt":"","extraParams":{}}}}')
expect_eq "$created" '{"taskId":"img-1","status":"pending","estimatedCost":30}' "image_create_task"
wait_for "$work/events" "image_task_completed"
idir="$HOME/Documents/Tavrin/image/img-1"
expect_has "$(cat "$work/events")" "\"localPaths\":[\"$idir/0.png\",\"$idir/2.jpg\"],\"resolution\":\"2k\",\"aspectRatio\":\"16:9\",\"settledBalance\":30" "image event"
cmp -s "$idir/0.png" "$work/store/gen/img-1/a.webp" || fail "image 0 differs"
expect_eq "$(file -b --mime-type "$idir/2.jpg")" "image/jpeg" "image 2 type"
cp "$work/store/gen/img-1/a.webp" "$work/store/gen/img-1/b"
again=$(T invoke image_redownload '{"taskId":"img-1"}')
expect_eq "$again" "[\"$idir/0.png\",\"$idir/1.png\",\"$idir/2.jpg\"]" "image_redownload"
if out=$(T invoke image_redownload '{"taskId":"../x"}' 2>&1); then fail "../x accepted"; fi
expect_has "$out" '"kind":"invalidParameters"' "redownload of ../x"
[ ! -e "$HOME/Documents/Tavrin/x" ] || fail "../x made a folder"
expect_eq "$(ls -A "$HOME/Documents/Tavrin/image")" "img-1" "nothing beside the task folder"

# ---- the video side: the reader's refusals, then a task to its file and its history row
if out=$(T invoke video_create_task '{"request":{"modelId":"m","source":"STUDIO","command":{"case":"T2V","value":{}}}}' 2>&1); then fail "T2V accepted"; fi
expect_has "$out" 'invalid args `request` for command `video_create_task`: ' "T2V refusal"
if out=$(T invoke video_get_result '{"task_id":"a"}' 2>&1); then fail "task_id accepted"; fi
created=$(T invoke video_create_task '{"request":{"modelId":"m","source":"STUDIO","command":{"value":{"prompt":"p","aspectRatio":"16:9","resolution":"720p","duration":5,"audio":true,"negativePrompt":"","extraParams":{}},"case":"t2v"}}}')
expect_eq "$created" '{"taskId":"vid-1","status":"queued","estimatedCost":350,"duration":5}' "video_create_task"
wait_for "$work/events" "video_task_completed"
vfile="$HOME/Documents/Tavrin/video/vid-1/output.mp4"
expect_has "$(cat "$work/events")" "\"localPath\":\"$vfile\",\"videoDuration\":5,\"resolution\":\"720p\",\"aspectRatio\":\"16:9\",\"audio\":true,\"settledBalance\":350" "video event"
cmp -s "$vfile" "$work/store/gen/vid-1/out" || fail "video differs"
expect_has "$(T invoke video_list_tasks '{}')" "\"localPath\":\"$vfile\"" "video history"
expect_eq "$(T invoke video_redownload '{"taskId":"vid-1"}')" "\"$vfile\"" "video_redownload"
in_logs expect_lacks "X-Amz-Signature" "a signed address's query reached the log"

# ---- a data folder whose name is not UTF-8 (Latin-1 "data\xE9"): the outputs move with it, and the
# paths answered are the text that leads back to its bytes (U+FFFD and the byte in two hex digits)
latin="$HOME/data"$'\xe9' text="$HOME/data"$'\xef\xbf\xbd'E9
expect_eq "$(T invoke set_user_data_dir "{\"newPath\":\"$text\"}")" "null" "set_user_data_dir to a Latin-1 folder"
expect_eq "$(T invoke image_redownload '{"taskId":"img-1"}')" \
  "[\"$text/image/img-1/0.png\",\"$text/image/img-1/1.png\",\"$text/image/img-1/2.jpg\"]" "image paths in a Latin-1 folder"
expect_eq "$(T invoke video_redownload '{"taskId":"vid-1"}')" "\"$text/video/vid-1/output.mp4\"" "video path in a Latin-1 folder"
cmp -s "$latin/video/vid-1/output.mp4" "$work/store/gen/vid-1/out" || fail "the video is not in the Latin-1 folder"
cmp -s "$latin/image/img-1/0.png" "$work/store/gen/img-1/a.webp" || fail "image 0 is not in the Latin-1 folder"

# ---- the bindings declare both payloads after MigrationInfo
T bindings > "$work/bindings.ts"
m=$(grep -n 'export type MigrationInfo' "$work/bindings.ts" | cut -d: -f1)
i=$(grep -n 'export type ImageTaskCompletedEvent' "$work/bindings.ts" | cut -d: -f1)
v=$(grep -n 'export type VideoTaskCompletedEvent' "$work/bindings.ts" | cut -d: -f1)
[ -n "$m" ] && [ -n "$i" ] && [ -n "$v" ] && [ "$m" -lt "$i" ] && [ "$i" -lt "$v" ] || fail "binding order: $m $i $v"
echo "generation acceptance: all checks passed"
