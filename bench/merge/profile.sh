#!/bin/sh
# Profiles one cold run of the copy mode, the boot merge's link mode and the
# cp they are compared with, at one size:
#
#   bench/merge/profile.sh [BUILD_DIR] [SIZE] [TOOLS]
#
# TOOLS (default "time count wait perf sample") are, each on its own fresh
# copies made with cp -a, synced, then the page cache dropped (which needs root
# and affects the whole machine): time (/usr/bin/time -v), count (strace -c
# -f: time by call), wait (strace -f -T -ttt: wall time spent inside each
# call, summed by call, and per thread), perf (perf trace -s: the same per
# thread from the kernel's tracepoints, lighter than strace) and sample
# (sample.py: the state of each thread every few ms, and what in the kernel
# each waiting thread waits in). ONLY (default "copy cp-a mm-link cp-al")
# limits the contenders: merge-var-upper, cp -a, merge-modification link mode
# and cp -alf, each up to a syncfs. Output goes to $WORK/profile (WORK default
# /tmp/orvane-merge-profile), which is kept (a later run adds to it); the trees
# are removed.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib.sh"
bench_programs "${1:-build}"
SIZE=${2:-50000}
TOOLS=${3:-time count wait perf sample}
WORK=${WORK:-/tmp/orvane-merge-profile}
OUT=$WORK/profile
mkdir -p "$OUT"
rm -rf "$WORK/src" "$WORK/run"
"$BENCH" gen "$WORK/src" "$SIZE" >/dev/null

# fresh plain|mm: fresh copies (laid out as a deployment for mm), then a cold
# page cache.
fresh() {
  fresh_copies
  if [ "$1" = mm ]; then deployment_layout; fi
  drop_caches
}

# run NAME WRAPPER...: the contender NAME under WRAPPER, from a cold cache,
# up to a syncfs of the work file system.
# shellcheck disable=SC2086
run() {
  name=$1
  shift
  case $name in
    copy) fresh plain; set -- "$@" "$INIT" merge-var-upper lower upper ;;
    cp-a) fresh plain; set -- "$@" sh -c 'cp -a --reflink=auto upper/. lower/; sync -f .' ;;
    mm-link) fresh mm; set -- "$@" unshare -m --propagation private sh -c "$NS" "$WORK/src/lower" \
      "$INIT" merge-modification -m link $MM ;;
    cp-al) fresh mm; set -- "$@" sh -c 'cp -alf overlay/usr-upper/. sysroot/usr/; sync -f .' ;;
  esac
  (cd "$WORK/run" && "$@" >/dev/null 2>"$OUT/err.$name.$tool") || echo "  $name ($tool): exit $?"
}

for name in ${ONLY:-copy cp-a mm-link cp-al}; do
  for tool in $TOOLS; do
    case $tool in
      time) run "$name" /usr/bin/time -v -o "$OUT/time.$name" ;;
      count) run "$name" strace -c -f -S time -o "$OUT/count.$name" ;;
      wait) run "$name" strace -f -T -ttt -qq -o "$OUT/wait.raw" ;
        # The time inside each call, summed by call over all threads, then
        # for each thread its span (first to last call), its time inside
        # calls and its three costliest calls.
        awk '{c = ($3 == "<...") ? $4 : $3; sub(/\(.*/, "", c)
             if (!($1 in first)) first[$1] = $2; last[$1] = $2
             if (match($0, /<[0-9.]+>$/)) {t = substr($0, RSTART + 1, RLENGTH - 2)
               s[c] += t; n[c]++; tot += t; ts[$1] += t; pc[$1 " " c] += t}}
             END {for (p in first) np++
               printf "threads %d, time inside calls %.2f s\n", np, tot
               for (c in s) printf "  %-18s %9d calls %9.3f s\n", c, n[c], s[c] | "sort -k4 -n -r"
               close("sort -k4 -n -r")
               for (p in first) {line = sprintf("thread %s: span %.2f s, inside calls %.2f s:", p, last[p] - first[p], ts[p])
                 for (k = 0; k < 3; k++) {b = ""; bv = -1
                   for (pk in pc) {split(pk, q, " "); if (q[1] == p && pc[pk] > bv) {bv = pc[pk]; b = pk}}
                   if (b == "") break; split(b, q, " "); line = line sprintf(" %s %.2f s", q[2], bv); delete pc[b]}
                 print line}}' \
          "$OUT/wait.raw" >"$OUT/wait.$name"
        rm -f "$OUT/wait.raw" ;;
      perf) run "$name" perf trace -s -o "$OUT/perf.$name" ;;
      sample) run "$name" python3 "$HERE/sample.py" "$OUT/sample.$name" ;;
    esac
    echo "$name $tool done"
  done
done
rm -rf "$WORK/src" "$WORK/run"
