#!/bin/sh
# Times `orvane-init diff`, `vacuum --dry-run` and `merge-var-upper
# --dry-run` against the merge they come before, `merge-var-upper`, on the
# same generated trees.
#
#   bench/diff/run.sh [BUILD_DIR] [SIZES...]
#
# BUILD_DIR (default build) holds orvane-init and the tree generator
# bench/merge/orvane_merge_bench (configure with -DORVANE_BENCH=ON). SIZES are
# upper-layer entry counts (default 50000). WORK (default
# /tmp/orvane-diff-bench) must have room for two copies of the trees. REPS
# (default 5) timed runs of each; the median counts. The merge runs on fresh
# copies of both trees (cp -a, then sync) and its time includes the syncfs it
# makes before it returns; diff and the dry runs only read, from the same
# warm page cache. Needs root (the commands read trusted.* attributes).
set -eu
. "$(dirname "$0")/../lib.sh"

bench_programs "${1:-build}"
[ $# -gt 0 ] && shift
SIZES=${*:-50000}
WORK=${WORK:-/tmp/orvane-diff-bench}
REPS=${REPS:-5}
[ -x "$BENCH" ] || { echo "missing $BENCH (configure with -DORVANE_BENCH=ON)" >&2; exit 1; }
[ -x "$INIT" ] || { echo "missing $INIT" >&2; exit 1; }

for size in $SIZES; do
  rm -rf "$WORK"
  mkdir -p "$WORK"
  "$BENCH" gen "$WORK/src" "$size" >/dev/null
  entries=$(cat "$WORK/src/upper.count")
  echo "== upper $entries entries over lower $((2 * size)) entries in $WORK, $REPS runs each"
  : >"$WORK/diff.t"
  : >"$WORK/vacuum.t"
  : >"$WORK/dry.t"
  : >"$WORK/merge.t"
  rep=0
  while [ "$rep" -lt "$REPS" ]; do
    rep=$((rep + 1))
    seconds "$INIT" diff "$WORK/src/lower" "$WORK/src/upper" >>"$WORK/diff.t"
    seconds "$INIT" vacuum --dry-run "$WORK/src/lower" "$WORK/src/upper" >>"$WORK/vacuum.t"
    seconds "$INIT" merge-var-upper --dry-run "$WORK/src/lower" "$WORK/src/upper" >>"$WORK/dry.t"
    fresh_copies
    seconds "$INIT" merge-var-upper "$WORK/run/lower" "$WORK/run/upper" >>"$WORK/merge.t"
  done
  d=$(median <"$WORK/diff.t")
  v=$(median <"$WORK/vacuum.t")
  r=$(median <"$WORK/dry.t")
  m=$(median <"$WORK/merge.t")
  lines=$("$INIT" diff "$WORK/src/lower" "$WORK/src/upper" 2>/dev/null | tail -n 1)
  echo "diff:              ${d}s  ($lines)"
  echo "vacuum --dry-run:  ${v}s"
  echo "merge --dry-run:   ${r}s"
  echo "merge-var-upper:   ${m}s"
  echo "$d $v $r $m" | awk '{ printf "diff / merge = %.2f, vacuum --dry-run / merge = %.2f, merge --dry-run / merge = %.2f (target: at most 0.50)\n", $1 / $4, $2 / $4, $3 / $4 }'
  rm -rf "$WORK"
done
