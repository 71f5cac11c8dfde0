#!/usr/bin/env bash
# Builds the INI reader's fuzz target with libFuzzer and AddressSanitizer and
# runs it: scripts/fuzz-ini.sh [seconds] [libFuzzer flags...] (default 60
# seconds; 0 runs without a time limit, e.g. with -runs=N).
# Needs clang and libclang-rt-14-dev. Work files go to build-fuzz-ini/:
# the binary, the growing corpus (corpus/) and any crashing inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz-ini
mkdir -p "$out/corpus" "$out/crashes"
# A few seeds so the fuzzer starts from the shapes the reader knows.
printf '[global]\nmax-backup-deploys = 0x1_0\nlog-level = "info" # c\n' >"$out/corpus/seed-basic"
printf 'a = """x\ny"""\nb = `p\nq`\nc = one \\\n two\n' >"$out/corpus/seed-literal"
printf 'r=/x\n[s]\nv=%%(r)s/%%(v)s\nw=%%(v)s%%(v)s\n' >"$out/corpus/seed-ref"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -isystem pkg/ini/fuzz_compat -I. \
  pkg/ini/ini_fuzz.cpp pkg/ini/ini.cpp pkg/ini/value.cpp pkg/sys/io.cpp \
  pkg/errors/errors.cpp pkg/format/format.cpp pkg/format/utf8.cpp pkg/format/split.cpp \
  -o "$out/ini_fuzz"
"$out/ini_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=1024 \
  -artifact_prefix="$out/crashes/" -print_final_stats=1 "$out/corpus" "${@:2}"
echo "corpus: $(find "$out/corpus" -type f | wc -l) files; crashes: $(find "$out/crashes" -type f | wc -l)"
