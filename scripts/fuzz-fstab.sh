#!/usr/bin/env bash
# Builds the mount-table reader's fuzz target (the reader of a deployment's
# fstab and of /proc/mounts) with libFuzzer and AddressSanitizer and runs it:
# scripts/fuzz-fstab.sh [seconds] [libFuzzer flags...] (default 60 seconds;
# 0 runs without a time limit, e.g. with -runs=N). Needs clang and
# libclang-rt-14-dev. Work files go to build-fuzz-fstab/: the binary, the
# growing corpus (corpus/) and any crashing inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz-fstab
mkdir -p "$out/corpus" "$out/crashes"
# Seeds: an fstab as written, the kernel's list with its escapes, and the
# round-trip shape (four fields between NUL bytes).
printf '# /etc/fstab\nUUID=1a2b /data ext4 defaults 0 2\nLABEL=home\t/home\txfs\trw,noatime 0 0\n/srv /mnt/srv none bind 0 0\n/dev/vdb none swap sw 0 0\n' >"$out/corpus/seed-fstab"
printf '/dev/vda / ext4 rw,relatime 0 0\n/dev/a /mnt/a\\040b ext4 rw 0 0\n/s\\134 /n\\012l tmpfs rw 0 0\r\n  # a b c\n' >"$out/corpus/seed-mounts"
printf '/dev/x y\0/mnt/a b\\c\0ext4\0rw,nosuid' >"$out/corpus/seed-fields"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -isystem pkg/ini/fuzz_compat -I. \
  pkg/mount/fstab_fuzz.cpp pkg/mount/mtab.cpp pkg/mount/mountinfo.cpp pkg/utils/space.cpp pkg/sys/io.cpp \
  pkg/errors/errors.cpp pkg/format/format.cpp pkg/format/utf8.cpp pkg/format/split.cpp \
  -o "$out/fstab_fuzz"
"$out/fstab_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=1024 \
  -artifact_prefix="$out/crashes/" -print_final_stats=1 "$out/corpus" "${@:2}"
echo "corpus: $(find "$out/corpus" -type f | wc -l) files; crashes: $(find "$out/crashes" -type f | wc -l)"
