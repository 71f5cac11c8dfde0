#!/usr/bin/env bash
# Builds the fuzz target of the mount information reader in pkg/mount (block
# mount points and mounted layers of the boot, mounts below a merged layer)
# with libFuzzer and AddressSanitizer and runs it: scripts/fuzz-mountinfo.sh
# [seconds] [libFuzzer flags...] (default 60 seconds; 0 runs without a time
# limit, e.g. with -runs=N). Needs clang and libclang-rt-14-dev. Work files go
# to build-fuzz-mountinfo/: the binary, the growing corpus (corpus/) and any
# crashing inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz-mountinfo
mkdir -p "$out/corpus" "$out/crashes"
# Seeds: records as the kernel writes them, and the round-trip shape (root,
# mount point, type and source between NUL bytes).
printf '22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n36 22 0:31 /sub /mnt/a\\040b rw,nosuid shared:2 master:1 - tmpfs tmpfs rw,size=1024k\n40 22 7:0 / /home rw - xfs /dev/loop0 rw,attr2\n' >"$out/corpus/seed-records"
printf '41 22 0:44 / /m\\011n\\012o\\134p rw - overlay overlay rw,lowerdir=/l\\0\\9\\\n' >"$out/corpus/seed-escapes"
printf '/\0/mnt/with space\0ext4\0/dev/disk/by-label/a\\b' >"$out/corpus/seed-fields"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -isystem pkg/ini/fuzz_compat -I. \
  pkg/mount/mountinfo_fuzz.cpp pkg/mount/mountinfo.cpp pkg/format/split.cpp \
  -o "$out/mountinfo_fuzz"
"$out/mountinfo_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=1024 \
  -artifact_prefix="$out/crashes/" -print_final_stats=1 "$out/corpus" "${@:2}"
echo "corpus: $(find "$out/corpus" -type f | wc -l) files; crashes: $(find "$out/crashes" -type f | wc -l)"
