# Waits of the test scripts. Source it.
# The time this test may take, in seconds: TAVRIN_TEST_TIMEOUT, which the build's registration of the
# test sets (cmake/Tavrin.cmake). Every wait for a peer to start, a process to answer or a file to appear
# is bounded by two thirds of it and by nothing shorter: a slow machine makes the test slower, never
# failing, and a wait that fails is reported by the test rather than cut short with it.
wait_limit=$(( ${TAVRIN_TEST_TIMEOUT:-300} * 2 / 3 ))
# wait_until COMMAND...: runs COMMAND (its output dropped) every 0.05 s until it succeeds, for at most
# the test's time limit; fails when the limit passed first.
wait_until() {
  local until=$((SECONDS + wait_limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.05
  done
}
# wait_output PID COMMAND...: as wait_until, for what the process PID (a child of the script) prints:
# fails as soon as that process has ended without COMMAND succeeding, and says its exit status on
# standard error, so that a peer that did not start is told at once, not at the end of the limit.
wait_output() {
  local pid=$1 until=$((SECONDS + wait_limit)) status
  shift
  until "$@" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      # What it printed as it ended counts.
      "$@" >/dev/null 2>&1 && return 0
      wait "$pid" 2>/dev/null && status=0 || status=$?
      echo "process $pid ended with status $status" >&2
      return 1
    fi
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.05
  done
}
# has FILE TEXT: FILE is there and holds TEXT. has_line FILE: FILE is there and holds a whole line (a
# peer's first line, such as its address, written out). A peer's output file is removed before the peer
# starts: one left by an earlier peer would be read as the new one's.
has() { grep -qF -- "$2" "$1"; }
has_line() { [ "$(wc -l < "$1")" -ge 1 ]; }
