#!/bin/sh
# Times the overlay layer merger against cp and rsync on fresh trees.
#
#   bench/merge/run.sh [BUILD_DIR] [SIZES...]
#
# BUILD_DIR (default build) holds orvane-init and bench/merge/orvane_merge_bench
# (configure with -DORVANE_BENCH=ON). SIZES are upper-layer entry counts
# (default 10000 50000). WORK (default /tmp/orvane-merge-bench) must have
# room for three copies of the trees; it should be a disk file system, not
# tmpfs, for realistic figures. ONLY (names joined by "|", for example
# "cp -al|merge-modification link") limits the run to those contenders.
#
# For each size one pair of trees is generated (upper of SIZE entries over a
# lower twice as large). Every contender then runs on fresh copies of both
# trees, made with cp -a just before and flushed with sync, so that all of them
# start from the same (warm) page cache: once timed under /usr/bin/time -v
# (each followed by sync -f, since merge-var-upper syncs the file system before
# it returns), once counted under strace -c -f on new fresh copies.
#
# Copy:      orvane-init merge-var-upper lower upper     (two layers, copy mode)
#            cp -a --reflink=auto upper/. lower/
#            rsync -aHAX upper/ lower/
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
set -eu

BUILD=$(cd "${1:-build}" && pwd)
[ $# -gt 0 ] && shift
SIZES=${*:-10000 50000}
WORK=${WORK:-/tmp/orvane-merge-bench}
INIT=$BUILD/orvane-init
BENCH=$BUILD/bench/merge/orvane_merge_bench

[ -x "$BENCH" ] || { echo "missing $BENCH (configure with -DORVANE_BENCH=ON)" >&2; exit 1; }
if ! [ -x "$INIT" ]; then
  echo "note: $INIT missing, copy mode runs through the library" >&2
fi

now() { date +%s.%N; }

fresh() {
  rm -rf "$WORK/run"
  mkdir -p "$WORK/run"
  cp -a "$WORK/src/lower" "$WORK/run/lower"
  cp -a "$WORK/src/upper" "$WORK/run/upper"
  cp "$WORK/src/upper.count" "$WORK/run/upper.count"
  sync
}

# The deployment layout of merge-modification in $WORK/run; the backup copy
# is made here, before timing, as the boot scripts make it before the run.
fresh_mm() {
  fresh
  cd "$WORK/run"
  mkdir -p sysroot overlay data sys/usr sys/etc sysroot/etc overlay/etc-upper
  mv lower sysroot/usr
  cp -a sysroot/usr sysroot/usr.bak
  cp -a sysroot/etc sysroot/etc.bak
  mv upper overlay/usr-upper
  cd - >/dev/null
  sync
}

# run NAME COMMAND...: times the command, then counts its system calls.
# ONLY (a "|"-separated list of names) runs just those contenders.
FRESH=fresh
run() {
  name=$1
  shift
  if [ -n "${ONLY:-}" ] && ! printf '|%s|' "$ONLY" | grep -qF "|$name|"; then
    echo "skipped" >"$WORK/secs.$name"
    return 0
  fi
  $FRESH
  # cp refuses the few type changes (a directory over a file); it still
  # copies everything else, so its time stands.
  # Every contender is timed up to a syncfs of the work file system:
  # merge-var-upper makes one itself before it returns, the others do not.
  (cd "$WORK/run" && /usr/bin/time -v -o "$WORK/time.$name" sh -c '"$@"; s=$?; sync -f .; exit $s' \
    sh "$@" >"$WORK/out.$name" 2>&1) ||
    echo "  ($name: exit status $?, $(grep -c . "$WORK/out.$name") lines of messages)"
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0;
    for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$WORK/time.$name")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.$name")
  $FRESH
  (cd "$WORK/run" && strace -c -f -S calls -o "$WORK/strace.$name" "$@" >/dev/null 2>&1) || true
  calls=$(awk '$NF == "total" {print $4}' "$WORK/strace.$name")
  printf '%-22s %9s s %10.0f entries/s %8s KiB %7.2f syscalls/entry\n' "$name" "$secs" \
    "$(echo "$ENTRIES / $secs" | bc -l)" "$rss" "$(echo "$calls / $ENTRIES" | bc -l)"
  echo "$secs" >"$WORK/secs.$name"
}

ratio() {
  if [ "$(cat "$WORK/secs.$1")" = skipped ] || [ "$(cat "$WORK/secs.$2")" = skipped ]; then return 0; fi
  printf '  %-40s %.2f\n' "$1 / $2" "$(echo "$(cat "$WORK/secs.$1") / $(cat "$WORK/secs.$2")" | bc -l)"
}

top_calls() {
  [ -f "$WORK/strace.$1" ] || return 0
  echo "  top system calls of $1:"
  awk 'f && $NF != "total" && $1 !~ /^-/ {printf "    %-16s %s\n", $NF, $4} /^------/ {f++}' \
    "$WORK/strace.$1" | head -10
}

for size in $SIZES; do
  rm -rf "$WORK"
  mkdir -p "$WORK"
  "$BENCH" gen "$WORK/src" "$size" >/dev/null
  ENTRIES=$(cat "$WORK/src/upper.count")
  echo "== upper $ENTRIES entries over lower $((2 * size)) entries ($(du -sh "$WORK/src/upper" | cut -f1) over $(du -sh "$WORK/src/lower" | cut -f1)) in $WORK"
  if [ -x "$INIT" ]; then
    run merge-var-upper "$INIT" merge-var-upper lower upper
  else
    run merge-var-upper "$BENCH" merge copy - lower upper
  fi
  run "cp -a" cp -a --reflink=auto upper/. lower/
  run "rsync -aHAX" rsync -aHAX upper/ lower/
  run "merger link (3 layers)" "$BENCH" merge link "$WORK/src/lower" lower upper
  run "merger move (3 layers)" "$BENCH" merge move "$WORK/src/lower" lower upper
  run "cp -al" cp -alf upper/. lower/
  if [ -x "$INIT" ]; then
    FRESH=fresh_mm
    MM="sysroot/usr:data/x:sys/x overlay/usr-upper"
    NS='mount -t tmpfs tmpfs /run && mount --bind "$0" sys/usr && exec "$@"'
    # shellcheck disable=SC2086
    run "merge-modification link" unshare -m --propagation private sh -c "$NS" "$WORK/src/lower" \
      "$INIT" merge-modification -m link $MM
    # shellcheck disable=SC2086
    run "merge-modification copy" unshare -m --propagation private sh -c "$NS" "$WORK/src/lower" \
      "$INIT" merge-modification -m copy $MM
    FRESH=fresh
  fi
  echo "ratios (time):"
  ratio merge-var-upper "cp -a"
  ratio merge-var-upper "rsync -aHAX"
  ratio "merger link (3 layers)" "cp -al"
  ratio "merger move (3 layers)" "cp -al"
  if [ -x "$INIT" ]; then
    ratio "merge-modification link" "cp -al"
    ratio "merge-modification copy" "cp -a"
  fi
  top_calls merge-var-upper
  top_calls "merger link (3 layers)"
  top_calls "cp -a"
  top_calls "cp -al"
  [ -x "$INIT" ] && top_calls "merge-modification link"
done
rm -rf "$WORK"
