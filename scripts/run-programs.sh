#!/usr/bin/env bash
# Runs every GoogleTest program of a build once whole, all of its tests in one process, several programs
# at a time: a test that passes only in a process of its own (as ctest runs it) fails here, as it would
# for a developer running the program by hand. Fuzz replays and helper programs are not GoogleTest
# programs and stay with ctest. The run has a private TMPDIR (mode 0700), as a careful user's is. Each
# program runs its tests in an order shuffled by one seed, printed first: TEST_SEED=N runs the same
# orders again.
#   scripts/run-programs.sh [BUILD_DIR]    (default build/; TEST_JOBS programs at a time, default nproc;
#                                           PROGRAM_TIMEOUT seconds each, default 1800; TEST_SEED the
#                                           shuffle's seed, 1 to 99999, default a random one; TEST_ARGS
#                                           more arguments for every program, e.g. --gtest_repeat=2)
# Each program's output is in BUILD_DIR/whole/NAME.log; BUILD_DIR/whole/NAME.sh runs it again alone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
jobs=${TEST_JOBS:-$(nproc)}
limit=${PROGRAM_TIMEOUT:-1800}
seed=${TEST_SEED:-$(( $(od -An -N4 -tu4 /dev/urandom) % 99999 + 1 ))}
out=$build/whole
rm -rf "$out"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One script per program, from ctest's own list: the program, its working folder and environment and the
# arguments of its discovered tests other than the test filter. The names of ctest's other tests (fuzz
# replays, scripts) go to BUILD_DIR/whole/others.regex, for `ctest -R`.
(cd "$build" && ctest --show-only=json-v1) | python3 -c '
import json, os, re, shlex, sys
out, tmp, limit, seed, extra = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], shlex.split(sys.argv[5])
seen = {}
others = []
for t in json.load(sys.stdin).get("tests", []):
    cmd = t.get("command") or []
    if not any(a.startswith("--gtest_filter=") for a in cmd[1:]):
        others.append(t["name"])
        continue
    program = cmd[0]
    if program in seen:
        continue
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    args = [a for a in cmd[1:] if not a.startswith("--gtest_filter=") and a != "--gtest_also_run_disabled_tests"]
    seen[program] = (props.get("WORKING_DIRECTORY", os.getcwd()), props.get("ENVIRONMENT", []), args)
with open(os.path.join(out, "others.regex"), "w") as f:
    f.write("^(" + "|".join(re.escape(n) for n in others) + ")$" if others else "^$")
for program, (wd, env, args) in sorted(seen.items()):
    name = os.path.basename(program)
    line = ["env", "TMPDIR=" + tmp, *env, "timeout", "-k", "10", limit, program, "--gtest_brief=1", "--gtest_shuffle", "--gtest_random_seed=" + seed, *args, *extra]
    with open(os.path.join(out, name + ".sh"), "w") as f:
        f.write("#!/bin/sh\ncd %s || exit 1\nexec %s\n" % (shlex.quote(wd), " ".join(shlex.quote(a) for a in line)))
' "$out" "$tmp" "$limit" "$seed" "${TEST_ARGS:-}"

count=$(find "$out" -name '*.sh' | wc -l)
[ "${PROGRAMS_LIST_ONLY:-}" = 1 ] && exit 0
[ "$count" -gt 0 ] || { echo "run-programs: no GoogleTest programs in $build" >&2; exit 1; }
echo "running $count test programs whole, $jobs at a time, shuffled with seed $seed (TEST_SEED=$seed runs the same orders)"
find "$out" -name '*.sh' -print0 | sort -z | xargs -0 -P "$jobs" -I{} sh -c '
  s=$1; name=$(basename "$s" .sh)
  start=$(date +%s)
  if sh "$s" > "${s%.sh}.log" 2>&1; then r=passed; else r="FAILED ($?)"; fi
  echo "$r" > "${s%.sh}.status"
  echo "$name: $r in $(( $(date +%s) - start ))s"
' _ {}

status=0
for s in "$out"/*.status; do
  if [ "$(cat "$s")" != passed ]; then
    status=1
    log=${s%.status}.log
    echo "--- $(basename "$log"): $(cat "$s")"
    grep -E '^\[  FAILED  \]|Failure|Skipped|terminate|Sanitizer|Segmentation' "$log" | head -40 || tail -n 40 "$log"
  fi
done
[ "$status" = 0 ] && echo "every test program passed whole"
exit $status
