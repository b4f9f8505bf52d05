#!/usr/bin/env bash
# What the program loads and starts comes from the packages its run-time list names (tavrin.packages
# beside it) or from what those depend on: the window form under Xvfb, a scan with pictures, a call to
# the fake cloud, the speech commands and the clipboard run under LD_DEBUG=files (which every program they start
# inherits), and every shared object loaded and every program started must belong, by dpkg, to a
# package in that closure. A part that comes from no package, or from one the list does not bring,
# would be missing on a machine installed from the list.
#   window_packages_test.sh TAVRIN FAKE_CLOUD
set -u
. "$(dirname "$0")/window_session.sh"
TAVRIN=$1 FAKE_CLOUD=$2
list=$(dirname "$TAVRIN")/tavrin.packages
[ -r "$list" ] || { fail "no package list beside the program: $list"; exit 1; }
command -v dpkg-query >/dev/null || { echo "ok: SKIP no dpkg here"; exit 0; }
ld=$work/ld
mkdir -p "$ld"
traced() { LD_DEBUG=files LD_DEBUG_OUTPUT=$ld/trace "$@"; }

# ---- the window form: shown, then ended
LD_DEBUG=files LD_DEBUG_OUTPUT=$ld/trace "$TAVRIN" run >"$work/run.out" 2>&1 & app=$!; pids+=($app)
wait_for has_window '^Tavrin$' || no_window "main window not shown" "$work/run.out" $app
ok "main window shown"
kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
# The commands below run in processes of their own, with no instance to hand them to.
wait_for test ! -S "$TAVRIN_APP_SOCKET" || fail "the instance did not end"

# ---- a scan with pictures: a clip and a still made here
mkdir -p "$work/footage"
ffmpeg -v error -f lavfi -i testsrc=size=160x90:rate=25 -t 1 -pix_fmt yuv420p -y "$work/footage/clip.mp4" &&
  ffmpeg -v error -f lavfi -i testsrc=size=160x90 -frames:v 1 -y "$work/footage/still.jpg" ||
  fail "the footage could not be made"
scan=$(traced "$TAVRIN" invoke media_library_scan_path \
  "{\"path\":\"$work/footage\",\"extractThumbnail\":true,\"onProgress\":false}" 2>&1) || fail "the scan failed: $scan"

# ---- a call to the fake cloud over TLS, under a test authority made here
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$work/ext"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -days 2 -subj "/CN=Tavrin Test CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -days 2 -extfile "$work/ext" 2>/dev/null
# The fake cloud runs until its standard input closes: a FIFO held open here.
mkfifo "$work/cloud.in"
exec 4<>"$work/cloud.in"
"$FAKE_CLOUD" --tls-cert "$work/server.pem" --tls-key "$work/server.key" <&4 >"$work/cloud.url" 2>&1 & pids+=($!)
wait_for grep -q '^https://' "$work/cloud.url" || fail "the fake cloud did not start: $(cat "$work/cloud.url")"
env GRPC_SERVER_URL="$(head -n1 "$work/cloud.url")" TAVRIN_CLOUD_CA_FILE="$work/ca.pem" LD_DEBUG=files LD_DEBUG_OUTPUT="$ld/trace" \
  "$TAVRIN" invoke get_oauth_redirect_uri '{"provider":1}' >"$work/cloud.out" 2>&1
logged "[gRPC] Connected" && ok "the cloud call reached the fake cloud: $(head -c 200 "$work/cloud.out")" ||
  fail "the cloud call did not reach the fake cloud: $(head -c 200 "$work/cloud.out") $(cat "$log_dir"/* | grep -F '[gRPC]' | tail -n 3)"

# ---- the speech commands: a transcode and a duration
sox -n -r 16000 -c 1 "$work/talk.wav" synth 0.5 sine 440 2>/dev/null || fail "the speech fixture could not be made"
traced "$TAVRIN" invoke asr_transcode_to_opus "{\"inputPath\":\"$work/talk.wav\"}" >"$work/opus.out" 2>&1 ||
  fail "the transcode failed: $(cat "$work/opus.out")"
traced "$TAVRIN" invoke asr_get_audio_duration "{\"filePath\":\"$work/talk.wav\"}" >"$work/duration.out" 2>&1 || true

# ---- the desktop's clipboard, through its program
traced "$TAVRIN" invoke write_clipboard_text '{"text":"packages"}' >"$work/clip.out" 2>&1 ||
  fail "the clipboard was not written: $(cat "$work/clip.out")"
[ "$(xclip -o -selection clipboard 2>/dev/null)" = packages ] && ok "the clipboard holds the text" ||
  fail "the desktop's clipboard does not hold the text"

# ---- every object and program against the closure of the list
report=$(python3 - "$list" "$ld" "$TAVRIN" "$work" <<'PY'
import glob, os, re, shutil, subprocess, sys
listed, ld, program, work = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3]), sys.argv[4]
status = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Provides}\t${Depends}, ${Pre-Depends}\n"],
                        capture_output=True, text=True).stdout
installed, provides, depends = set(), {}, {}
for line in status.splitlines():
    name, state, prov, deps = (line.split("\t") + ["", "", ""])[:4]
    if not state.endswith(" installed"):
        continue
    installed.add(name)
    depends[name] = deps
    for p in prov.split(","):
        p = p.strip().split(" ")[0]
        if p:
            provides.setdefault(p, set()).add(name)
def names(field):
    out = set()
    for alternatives in field.split(","):
        for alt in alternatives.split("|"):
            n = alt.strip().split(" ")[0].split(":")[0]
            if not n:
                continue
            out |= {n} if n in installed else provides.get(n, set())
    return out
closure, todo = set(), [w for w in open(listed).read().split() if not w.startswith("#")]
for w in list(todo):
    if w not in installed:
        print(f"NOTE: {w} of the list is not installed here")
while todo:
    p = todo.pop()
    if p in closure or p not in installed:
        continue
    closure.add(p)
    todo += names(depends.get(p, ""))
# The loaded objects ("calling init: PATH", "file=… needed by PATH") and the started programs (each
# trace file is one process: its program is the object "needed by" that is no shared object).
seen = set()
for f in glob.glob(os.path.join(ld, "trace.*")):
    for line in open(f, errors="replace"):
        m = re.search(r"calling init: (\S+)", line) or re.search(r"needed by (\S+) \[", line)
        if m:
            seen.add(m.group(1))
def search(path):
    if path.startswith("/"):
        return path
    # A program started by its name: the one the search path gives; the program itself by its own name.
    if path == os.path.basename(program):
        return program
    return shutil.which(path) or path
def owner(path):
    candidates = [path, os.path.realpath(path)]
    for c in list(candidates):
        for a, b in (("/usr/lib/", "/lib/"), ("/lib/", "/usr/lib/"), ("/usr/bin/", "/bin/"), ("/bin/", "/usr/bin/")):
            if c.startswith(a):
                candidates.append(b + c[len(a):])
    for c in candidates:
        r = subprocess.run(["dpkg-query", "-S", c], capture_output=True, text=True)
        if r.returncode == 0:
            return {l.split(":")[0].split(",")[0].strip() for l in r.stdout.splitlines() if ": " in l and not l.startswith("diversion")}
    return set()
bad = 0
checked = 0
for s in sorted(seen):
    path = search(s)
    real = os.path.realpath(path)
    # The program itself and what the test made are not the system's.
    if real == program or real.startswith(os.path.realpath(work)) or os.path.basename(real) == "linux-vdso.so.1":
        continue
    checked += 1
    packages = owner(path)
    if not packages:
        print(f"FAIL: {path} belongs to no package"); bad += 1
    elif not packages & closure:
        print(f"FAIL: {path} belongs to {', '.join(sorted(packages))}, which the list does not bring"); bad += 1
print(f"ok: {checked} objects and programs checked against {len(closure)} packages")
sys.exit(1 if bad or checked == 0 else 0)
PY
) && ok "every object and program is in the closure of the list" || fail "objects or programs outside the list"
echo "$report"
case "$report" in *FAIL:*) failures=$((failures + 1)) ;; esac

exit $((failures > 0))
