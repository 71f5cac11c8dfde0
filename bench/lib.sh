# shellcheck shell=sh disable=SC2034
# Shared by the benchmark scripts, sourced before they change directory:
#
#   . "$(dirname "$0")/../lib.sh"
#
# the programs of a build folder, one timed run, medians, a cold page cache,
# fresh copies of the generated trees and the boot merge's deployment layout
# of them. The functions that work on trees read WORK (the script's work
# folder: the generated pair in $WORK/src, the copies of a run in $WORK/run).

# bench_programs BUILD_DIR: BUILD (made absolute), INIT (its orvane-init) and
# BENCH (the tree generator and library runner orvane_merge_bench, built with
# -DORVANE_BENCH=ON).
bench_programs() {
  BUILD=$(cd "$1" && pwd)
  INIT=$BUILD/orvane-init
  BENCH=$BUILD/bench/merge/orvane_merge_bench
}

# seconds COMMAND...: the wall-clock seconds of one run of COMMAND, its output
# discarded.
seconds() {
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$start $end" | awk '{ printf "%.3f\n", $2 - $1 }'
}

# median [FILE]: the median of the numbers in FILE (standard input without
# one), one a line.
median() { sort -n "$@" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# drop_caches: everything flushed, then the kernel's page, dentry and inode
# caches dropped (root only; it affects the whole machine), as at boot.
drop_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}

# fresh_copies: $WORK/run made afresh with copies (cp -a) of the generated
# lower and upper trees (and the upper's entry count), flushed with sync.
fresh_copies() {
  rm -rf "$WORK/run"
  mkdir -p "$WORK/run"
  cp -a "$WORK/src/lower" "$WORK/run/lower"
  cp -a "$WORK/src/upper" "$WORK/run/upper"
  if [ -f "$WORK/src/upper.count" ]; then cp "$WORK/src/upper.count" "$WORK/run/upper.count"; fi
  sync
}

# The copies of $WORK/run laid out as a deployment for merge-modification:
# the lower as usr with its prepared usr.bak copy (made here, before timing,
# as the boot scripts make it before the run), the upper as usr-upper, etc
# empty. MM are the command's arguments from $WORK/run; NS, run by sh -c with
# the pristine lower tree as $0 and the command after it, gives it a tmpfs on
# /run and that tree as the system deploy layer's usr (inside a private mount
# namespace of unshare).
MM="sysroot/usr:data/x:sys/x overlay/usr-upper"
NS='mount -t tmpfs tmpfs /run && mount --bind "$0" sys/usr && exec "$@"'
deployment_layout() {
  cd "$WORK/run" || return
  mkdir -p sysroot overlay data sys/usr sys/etc sysroot/etc overlay/etc-upper
  mv lower sysroot/usr
  cp -a sysroot/usr sysroot/usr.bak
  cp -a sysroot/etc sysroot/etc.bak
  mv upper overlay/usr-upper
  cd - >/dev/null || return
  sync
}
