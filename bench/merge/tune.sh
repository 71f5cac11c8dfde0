#!/bin/sh
# Times the merger's copy and link modes under several settings of its
# threads, to choose their defaults.
#
#   bench/merge/tune.sh [BUILD_DIR] SIZE SETTING...
#
# A SETTING is MODE:WORKERS:READAHEAD[:CPUS[:LEAD]]: MODE copy (orvane-init
# merge-var-upper, two layers) or link (three layers, A the pristine lower
# tree); WORKERS, READAHEAD and LEAD are passed as ORVANE_MERGE_WORKERS,
# ORVANE_MERGE_READAHEAD and ORVANE_MERGE_READAHEAD_LEAD ("-" or nothing
# leaves the variable unset: the default); CPUS, when given and not "-", is
# the processor list the run is bound to (taskset -c, for example 0,1). One pair of trees of SIZE upper entries is generated; every run
# gets fresh copies of them. REPS (default 3) rounds run every setting once
# each, in the order given, so that the load of a shared machine spreads over
# all of them; the median counts. COLD (default 1) drops the page cache after
# the copies are made (sync; echo 3 > /proc/sys/vm/drop_caches; root only);
# COLD=0 times from a warm cache. WORK as in run.sh (default
# /tmp/orvane-merge-tune).
set -eu
. "$(dirname "$0")/../lib.sh"

bench_programs "${1:-build}"
shift
SIZE=$1
shift
WORK=${WORK:-/tmp/orvane-merge-tune}
REPS=${REPS:-3}
COLD=${COLD:-1}

rm -rf "$WORK"
mkdir -p "$WORK"
"$BENCH" gen "$WORK/src" "$SIZE" >/dev/null
echo "== $(cat "$WORK/src/upper.count") upper entries, $REPS rounds, cold=$COLD"

fresh() {
  fresh_copies
  if [ "$COLD" != 0 ]; then drop_caches; fi
}

# one SETTING: prints its elapsed seconds.
one() {
  IFS=: read -r mode workers readahead cpus lead <<EOF
$1
EOF
  fresh
  set --
  [ -z "${cpus:-}" ] || [ "$cpus" = - ] || set -- taskset -c "$cpus"
  case $mode in
    copy) set -- "$@" "$INIT" merge-var-upper lower upper ;;
    link) set -- "$@" "$BENCH" merge link "$WORK/src/lower" lower upper ;;
    *) echo "unknown mode $mode" >&2; exit 1 ;;
  esac
  (
    cd "$WORK/run"
    [ "$workers" = - ] || export ORVANE_MERGE_WORKERS="$workers"
    [ "$readahead" = - ] || export ORVANE_MERGE_READAHEAD="$readahead"
    [ -z "${lead:-}" ] || [ "$lead" = - ] || export ORVANE_MERGE_READAHEAD_LEAD="$lead"
    /usr/bin/time -f '%e %M' -o "$WORK/time" sh -c '"$@" >/dev/null 2>&1; sync -f .' sh "$@"
  )
  cat "$WORK/time"
}

rep=0
while [ "$rep" -lt "$REPS" ]; do
  rep=$((rep + 1))
  i=0
  for s in "$@"; do
    i=$((i + 1))
    one "$s" >>"$WORK/secs.$i"
  done
done
i=0
for s in "$@"; do
  i=$((i + 1))
  printf '%-22s median %6s s  runs %s  peak %s KiB\n' "$s" \
    "$(cut -d' ' -f1 "$WORK/secs.$i" | median)" \
    "$(cut -d' ' -f1 "$WORK/secs.$i" | tr '\n' ' ')" "$(cut -d' ' -f2 "$WORK/secs.$i" | sort -n | tail -1)"
done
rm -rf "$WORK"
