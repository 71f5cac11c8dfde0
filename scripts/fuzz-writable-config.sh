#!/usr/bin/env bash
# Builds the writable configuration reader's fuzz target with libFuzzer and
# AddressSanitizer and runs it: scripts/fuzz-writable-config.sh [seconds]
# [libFuzzer flags...] (default 60 seconds; 0 runs without a time limit, e.g.
# with -runs=10000000). Needs clang and libclang-rt-14-dev. Work files go to
# build-fuzz-writable-config/: the binary, the growing corpus (corpus/) and
# any crashing inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz-writable-config
mkdir -p "$out/corpus" "$out/crashes"
# Seeds: the file as written, and shapes the reader must take or refuse.
printf '{\n    "version": 5,\n    "conf": {\n        "enable": false,\n        "booted": false,\n        "whitelist": [],\n        "overlayDirs": [],\n        "overlayAllDirs": true,\n        "clearAfterReboot": true,\n        "cleanData": false\n    }\n}' >"$out/corpus/seed-default"
printf '{"VERSION":3,"Conf":{"ENABLE":true,"whitelist":["/a\\u003cb",null],"overlayDirs":null,"x":[{},[1e5]]}}' >"$out/corpus/seed-case"
printf '{"version":5.5,"conf":{"enable":"x"}}' >"$out/corpus/seed-types"
printf '\xc2\xa0 {"conf":{"overlayDir\xc5\xbf":["/usr"]}} \n' >"$out/corpus/seed-spaces"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -isystem pkg/ini/fuzz_compat -I. \
  internal/subcmd/writable/config_fuzz.cpp internal/subcmd/writable/config_json.cpp \
  internal/subcmd/cmdutil/marshal.cpp pkg/utils/space.cpp pkg/errors/errors.cpp pkg/format/format.cpp pkg/format/utf8.cpp \
  -o "$out/writable_config_fuzz"
"$out/writable_config_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=5 \
  -rss_limit_mb=1024 -artifact_prefix="$out/crashes/" -print_final_stats=1 "$out/corpus" "${@:2}"
echo "corpus: $(find "$out/corpus" -type f | wc -l) files; crashes: $(find "$out/crashes" -type f | wc -l)"
