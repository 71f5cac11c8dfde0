#!/bin/sh
# Times the merger's copy and link modes on generated trees of growing size,
# for the time per entry and the peak memory as the tree grows.
#
#   bench/merge/scale.sh [BUILD_DIR] SIZES...
#
# For each size (upper-layer entries, as in run.sh; 1000000 works) and each
# mode, a pair of trees is generated afresh into WORK (default
# /tmp/orvane-merge-scale), so that only one copy of the trees is ever on disk
# (at 1000000 entries about 35 GB); the page cache is then dropped (sync; echo
# 3 > /proc/sys/vm/drop_caches, root only; COLD=0 keeps it) and the merge is
# timed up to a syncfs of the file system:
#
#   copy: orvane-init merge-var-upper lower upper      (two layers)
#   link: orvane_merge_bench merge link - lower upper   (two layers)
#
# MODES (default "copy link") limits the modes. Every run prints its seconds,
# microseconds per upper entry and peak resident memory.
set -eu
. "$(dirname "$0")/../lib.sh"

bench_programs "${1:-build}"
shift
WORK=${WORK:-/tmp/orvane-merge-scale}
COLD=${COLD:-1}
MODES=${MODES:-copy link}

for size in "$@"; do
  for mode in $MODES; do
    rm -rf "$WORK"
    mkdir -p "$WORK"
    "$BENCH" gen "$WORK" "$size" >/dev/null
    entries=$(cat "$WORK/upper.count")
    if [ "$COLD" = 0 ]; then sync; else drop_caches; fi
    case $mode in
      copy) set -- "$INIT" merge-var-upper lower upper ;;
      link) set -- "$BENCH" merge link - lower upper ;;
      *) echo "unknown mode $mode" >&2; exit 1 ;;
    esac
    (cd "$WORK" && /usr/bin/time -f '%e %M' -o "$WORK/time" sh -c \
      '"$@" >/dev/null 2>"$0.err" || echo "exit status $? ($(wc -l <"$0.err") lines)"; sync -f .' \
      "$WORK/out" "$@")
    read -r secs rss <"$WORK/time"
    printf '%-5s %8s entries %8s s %8.2f us/entry %8s KiB peak\n' "$mode" "$entries" "$secs" \
      "$(echo "$secs * 1000000 / $entries" | bc -l)" "$rss"
  done
done
rm -rf "$WORK"
