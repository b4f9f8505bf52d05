#!/bin/sh
# Runs a command that must fail, and fail for the right reason: passes only when the command exits
# with a status other than 0 and its output (standard output and error together) holds TEXT.
#   expect_failure.sh TEXT COMMAND [ARGS...]
# (ctest alone cannot ask both: a required regular expression makes it ignore the exit status.)
set -u
text=$1
shift
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -eq 0 ]; then
  echo "expect_failure.sh: the command succeeded; it must fail" >&2
  exit 1
fi
case $out in
  *"$text"*) exit 0 ;;
esac
echo "expect_failure.sh: the command failed (status $status) without saying: $text" >&2
exit 1
