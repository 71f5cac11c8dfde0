#!/bin/sh
# The full crash test of `orvane-init merge-modification`: on ext4 and xfs
# loop images, in copy and link mode, SIGKILL just before and just after each
# of the calls that order the swaps and at TIMED_KILLS spread-out moments of
# a run of the executable, and a power cut (file-system shutdown without log
# flush) after each exchange and rename. Needs root; everything runs in the
# test's private mount namespace.
#
#   scripts/crash-merge-modification.sh [BUILD_DIR] [TIMED_KILLS]
#
# BUILD_DIR (default build) must hold the tests (-DORVANE_TESTS=ON);
# TIMED_KILLS defaults to 110 per file system and mode, which with the 24
# kills at the swap calls makes 536 kills in all.
set -eu
BUILD=$(cd "${1:-build}" && pwd)
TIMED=${2:-110}
TEST=$BUILD/tests/merge_modification/orvane_merge_modification_crash_test
[ -x "$TEST" ] || { echo "missing $TEST (build the tests first)" >&2; exit 1; }
out=$(mktemp)
status=0
ORVANE_BINARY=$BUILD/orvane ORVANE_CRASH_FULL=1 ORVANE_CRASH_TIMED_KILLS=$TIMED "$TEST" >"$out" 2>&1 ||
  status=$?
grep -E '^(ext4|xfs) |FAILED|PASSED' "$out"
awk '/kills at the swap calls/ {k += $3} /timed trials/ {t += $3; l += substr($6, 2)}
     /power cuts/ {p += $3}
     END {printf "total: %d SIGKILLs landed (%d at the swap calls, %d timed of %d timed trials), %d power cuts\n",
          k + l, k, l, t, p}' "$out"
if [ "$status" -ne 0 ]; then
  echo "FAILED (full output in $out)"
else
  rm -f "$out"
  echo "all trials left complete trees"
fi
exit "$status"
