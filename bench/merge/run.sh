#!/bin/sh
# Times the overlay layer merger against cp and rsync on fresh trees.
#
#   bench/merge/run.sh [BUILD_DIR] [SIZES...]
#
# BUILD_DIR (default build) holds orvane-init and bench/merge/orvane_merge_bench
# (configure with -DORVANE_BENCH=ON). SIZES are upper-layer entry counts
# (default 10000 50000; add 200000 for the large tree, which takes long: its
# trees are several GiB and every run copies them afresh). WORK (default
# /tmp/orvane-merge-bench) must have room for three copies of the trees; it
# should be a disk file system, not tmpfs, for realistic figures. ONLY (names
# joined by "|", for example "cp -al|merge-modification link") limits the run
# to those contenders. REPS (default 5) is the number of timed runs of each
# contender, interleaved; the median counts. ORVANE_MERGE_WORKERS and
# ORVANE_MERGE_READAHEAD, when set, are passed on to the merger (its number of
# worker threads in copy mode, and of threads reading ahead of its walk). COLD
# (default 1) also times every contender with a cold page cache: after its
# fresh copies are made, everything is synced and the kernel's caches are
# dropped (echo 3 > /proc/sys/vm/drop_caches, which needs root and affects the
# whole machine) just before the timed run, as at boot; COLD=0 skips those
# runs. Each rep runs a contender warm, then cold, before the next contender.
# WARM=0 skips the warm runs, COUNT=0 the runs under strace (for the large
# sizes, where every run costs minutes).
#
# For each size one pair of trees is generated (upper of SIZE entries over a
# lower twice as large). Every contender then runs on fresh copies of both
# trees, made with cp -a just before and flushed with sync, so that all of them
# start from the same (warm) page cache: REPS times under /usr/bin/time -v
# (each followed by sync -f, since merge-var-upper syncs the file system before
# it returns), as many again from a cold cache (COLD), once counted under
# strace -c -f on new fresh copies.
#
# Copy:      orvane-init merge-var-upper lower upper     (two layers, copy mode)
#            cp -a --reflink=auto upper/. lower/
#            rsync -aHAX upper/ lower/
#            orvane_merge_bench floor lower upper   (the least a copy that
#            replaces each file in one step does: see merge_bench.cpp)
# Hard link: the library, three layers (A = the pristine lower tree), link mode
#            the library, three layers, move mode
#            cp -alf upper/. lower/
# Boot merge: orvane-init merge-modification, link and copy mode, on the same
#            trees laid out as a deployment (usr lower, its prepared usr.bak
#            copy, usr-upper; the system deploy layer's usr is the pristine
#            lower tree, bind-mounted; etc empty). It runs in a private mount
#            namespace with a tmpfs on /run (made by unshare and sh, whose few
#            dozen system calls are counted too); its time includes its own
#            syncfs and the two exchanges. Compared with cp -al and cp -a.
#
# The last lines are one table over all sizes: the copy mode against cp -a,
# the link mode against cp -al (warm and cold), system calls per upper entry of
# both, and the peak memory of the copy mode.
set -eu
. "$(dirname "$0")/../lib.sh"

bench_programs "${1:-build}"
[ $# -gt 0 ] && shift
SIZES=${*:-10000 50000}
WORK=${WORK:-/tmp/orvane-merge-bench}
REPS=${REPS:-5}
COLD=${COLD:-1}
WARM=${WARM:-1}
COUNT=${COUNT:-1}
SUMMARY=$(mktemp)
trap 'rm -f "$SUMMARY"' EXIT

[ -x "$BENCH" ] || { echo "missing $BENCH (configure with -DORVANE_BENCH=ON)" >&2; exit 1; }
if ! [ -x "$INIT" ]; then
  echo "note: $INIT missing, copy mode runs through the library" >&2
fi

# The contenders, by name: invoke NAME runs one in $WORK/run.
CONTENDERS="merge-var-upper|cp -a|rsync -aHAX|crash-safe copy floor|merger link (3 layers)|merger move (3 layers)|cp -al"
if [ -x "$INIT" ]; then
  CONTENDERS="$CONTENDERS|merge-modification link|merge-modification copy"
fi
invoke() {
  case $1 in
    merge-var-upper)
      if [ -x "$INIT" ]; then "$INIT" merge-var-upper lower upper
      else "$BENCH" merge copy - lower upper; fi ;;
    # cp refuses the few type changes (a directory over a file); it still
    # copies everything else, so its time stands.
    "cp -a") cp -a --reflink=auto upper/. lower/ ;;
    "rsync -aHAX") rsync -aHAX upper/ lower/ ;;
    # The least a copy that replaces each file in one step must do.
    "crash-safe copy floor") "$BENCH" floor lower upper ;;
    "merger link (3 layers)") "$BENCH" merge link "$WORK/src/lower" lower upper ;;
    "merger move (3 layers)") "$BENCH" merge move "$WORK/src/lower" lower upper ;;
    "cp -al") cp -alf upper/. lower/ ;;
    # shellcheck disable=SC2086
    "merge-modification link")
      unshare -m --propagation private sh -c "$NS" "$WORK/src/lower" \
        "$INIT" merge-modification -m link $MM ;;
    # shellcheck disable=SC2086
    "merge-modification copy")
      unshare -m --propagation private sh -c "$NS" "$WORK/src/lower" \
        "$INIT" merge-modification -m copy $MM ;;
  esac
}

selected() {
  [ -z "${ONLY:-}" ] || printf '|%s|' "$ONLY" | grep -qF "|$1|"
}

prepare() {
  case $1 in
    merge-modification*) fresh_copies; deployment_layout ;;
    *) fresh_copies ;;
  esac
}

# key NAME: a file-name-safe form of NAME.
key() { printf '%s' "$1" | tr -c 'A-Za-z0-9' '_'; }

# timed NAME [cold]: one timed run, up to a syncfs of the work file system
# (merge-var-upper makes one itself before it returns, the others do not);
# with "cold", from a page cache dropped after the fresh copies were made.
# Cold figures go to files named cold.KEY, warm ones to KEY.
timed() {
  prepare "$1"
  k=$(key "$1")
  if [ "${2:-}" = cold ]; then
    drop_caches
    k=cold.$k
  fi
  (cd "$WORK/run" && /usr/bin/time -v -o "$WORK/time.$k" sh -c \
    '. "$0"; invoke "$1"; s=$?; sync -f .; exit $s' "$SELF" "$1" >"$WORK/out.$k" 2>&1) ||
    echo "  ($1: exit status $?, $(grep -c . "$WORK/out.$k") lines of messages)"
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0;
    for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$WORK/time.$k" >>"$WORK/secs.$k"
  awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.$k" >>"$WORK/rss.$k"
}

# counted NAME: its system calls, threads included.
counted() {
  prepare "$1"
  k=$(key "$1")
  (cd "$WORK/run" && strace -c -f -S calls -o "$WORK/strace.$k" sh -c \
    '. "$0"; invoke "$1"' "$SELF" "$1" >/dev/null 2>&1) || true
}

maxof() { sort -n "$1" | tail -1; }
# calls NAME: system calls of NAME's own program (the shell that starts it
# adds a few dozen).
calls() { awk '$NF == "total" {print $4}' "$WORK/strace.$(key "$1")"; }

# ratio A B [cold]: the median time of A over that of B.
ratio() {
  p=${3:+cold.}
  [ -f "$WORK/secs.$p$(key "$1")" ] && [ -f "$WORK/secs.$p$(key "$2")" ] || { echo "-"; return 0; }
  echo "$(median "$WORK/secs.$p$(key "$1")") / $(median "$WORK/secs.$p$(key "$2")")" | bc -l |
    awk '{printf "%.2f", $1}'
}

top_calls() {
  [ -f "$WORK/strace.$(key "$1")" ] || return 0
  echo "  top system calls of $1:"
  awk 'f && $NF != "total" && $1 !~ /^-/ {printf "    %-16s %s\n", $NF, $4} /^------/ {f++}' \
    "$WORK/strace.$(key "$1")" | head -10
}

# The functions above, for the shells that run a contender.
SELF=$WORK.functions
{
  echo "BENCH='$BENCH'; INIT='$INIT'; WORK='$WORK'; MM='$MM'"
  echo "NS='$NS'"
  sed -n '/^invoke() {/,/^}/p' "$0"
} >"$SELF"

for size in $SIZES; do
  rm -rf "$WORK"
  mkdir -p "$WORK"
  "$BENCH" gen "$WORK/src" "$size" >/dev/null
  ENTRIES=$(cat "$WORK/src/upper.count")
  echo "== upper $ENTRIES entries over lower $((2 * size)) entries ($(du -sh "$WORK/src/upper" | cut -f1) over $(du -sh "$WORK/src/lower" | cut -f1)) in $WORK, $REPS runs each"
  rep=0
  while [ "$rep" -lt "$REPS" ]; do
    rep=$((rep + 1))
    IFS='|'
    for name in $CONTENDERS; do
      unset IFS
      if selected "$name"; then
        [ "$WARM" = 0 ] || timed "$name"
        [ "$COLD" = 0 ] || timed "$name" cold
      fi
      IFS='|'
    done
    unset IFS
  done
  IFS='|'
  for name in $CONTENDERS; do
    unset IFS
    if selected "$name"; then
      [ "$COUNT" = 0 ] || counted "$name"
      k=$(key "$name")
      if [ -f "$WORK/secs.$k" ]; then
        secs=$(median "$WORK/secs.$k")
        printf '%-24s %8s s %10.0f entries/s %8s KiB %7s syscalls/entry\n' "$name" "$secs" \
          "$(echo "$ENTRIES / $secs" | bc -l)" "$(maxof "$WORK/rss.$k")" \
          "$(if [ -f "$WORK/strace.$k" ]; then echo "$(calls "$name") / $ENTRIES" | bc -l |
            awk '{printf "%.2f", $1}'; else echo -; fi)"
      fi
      if [ -f "$WORK/secs.cold.$k" ]; then
        secs=$(median "$WORK/secs.cold.$k")
        printf '%-24s %8s s %10.0f entries/s %8s KiB\n' "$name (cold)" "$secs" \
          "$(echo "$ENTRIES / $secs" | bc -l)" "$(maxof "$WORK/rss.cold.$k")"
      fi
    fi
    IFS='|'
  done
  unset IFS
  echo "ratios (median time):                      warm   cold"
  for pair in "merge-var-upper|cp -a" "merge-var-upper|rsync -aHAX" \
    "crash-safe copy floor|cp -a" "merge-var-upper|crash-safe copy floor" \
    "merger link (3 layers)|cp -al" "merger move (3 layers)|cp -al" \
    "merge-modification link|cp -al" "merge-modification copy|cp -a"; do
    a=${pair%%|*}
    b=${pair#*|}
    r=$(ratio "$a" "$b")
    rc=$(ratio "$a" "$b" cold)
    [ "$r$rc" = -- ] || printf '  %-40s %6s %6s\n' "$a / $b" "$r" "$rc"
  done
  top_calls merge-var-upper
  top_calls "merger link (3 layers)"
  top_calls "cp -a"
  top_calls "cp -al"
  top_calls "merge-modification link"
  copy_calls=-
  link_calls=-
  copy_rss=-
  [ -f "$WORK/strace.$(key merge-var-upper)" ] &&
    copy_calls=$(echo "$(calls merge-var-upper) / $ENTRIES" | bc -l | awk '{printf "%.2f", $1}')
  [ -f "$WORK/strace.$(key "merger link (3 layers)")" ] &&
    link_calls=$(echo "$(calls "merger link (3 layers)") / $ENTRIES" | bc -l |
      awk '{printf "%.2f", $1}')
  for f in "$WORK/rss.$(key merge-var-upper)" "$WORK/rss.cold.$(key merge-var-upper)"; do
    if [ -f "$f" ] && [ "$copy_rss" = - ]; then copy_rss=$(maxof "$f"); fi
  done
  printf '%8s %16s %16s %18s %13s %13s %14s %14s %14s\n' "$ENTRIES" \
    "$(ratio merge-var-upper "cp -a")" "$(ratio "crash-safe copy floor" "cp -a")" \
    "$(ratio "merger link (3 layers)" "cp -al")" "$copy_calls" "$link_calls" "$copy_rss" \
    "$(ratio merge-var-upper "cp -a" cold)" "$(ratio "merge-modification link" "cp -al" cold)" \
    >>"$SUMMARY"
done
rm -rf "$WORK" "$SELF"
echo "== summary (goals: warm copy <= 1.05 floor, link <= 0.8; cold copy <= 0.5 cp -a, merge-modification link <= 0.5 cp -al; < 32768 KiB)"
printf '%8s %16s %16s %18s %13s %13s %14s %14s %14s\n' entries "copy / cp -a" "floor / cp -a" \
  "link / cp -al" "calls (copy)" "calls (link)" "peak RSS KiB" "cold copy/cp-a" "cold mm/cp-al"
cat "$SUMMARY"
