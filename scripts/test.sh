#!/usr/bin/env bash
# Installs what is missing (and stops naming any program still missing), runs
# the lint step, builds the normal and the sanitizer configuration and runs
# every test of both through ctest, builds and briefly runs the fuzz targets,
# then builds the package and runs the boot test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
release=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=OFF -DORVANE_TESTS=ON -DORVANE_BENCH=ON)

# The lint step needs the compile commands of a configured tree only.
cmake -S . -B build "${release[@]}" >/dev/null
scripts/lint.sh build

scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_TESTS=ON -DORVANE_BENCH=OFF
echo "== tests: AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

scripts/build.sh build "${release[@]}"
echo "== tests: release build"
ctest --test-dir build --output-on-failure -j"$jobs"

# The fuzz targets are built by their own scripts (clang's libFuzzer), outside
# the CMake trees: each is built and run for a second, so that a change of
# the code they call cannot leave them broken unnoticed.
echo "== fuzz targets: build and a short run"
mkdir -p build-fuzz-logs
pids=()
for f in scripts/fuzz-*.sh; do
  log="build-fuzz-logs/$(basename "$f" .sh).log"
  "$f" 1 >"$log" 2>&1 &
  pids+=("$!:$f:$log")
done
fuzz_failed=0
for p in "${pids[@]}"; do
  IFS=: read -r pid f log <<<"$p"
  if ! wait "$pid"; then
    echo "fuzz target failed: $f (log below)" >&2
    tail -n 30 "$log" >&2
    fuzz_failed=1
  fi
done
[ "$fuzz_failed" -eq 0 ]

# The package (lintian-clean) and the boot test: a Debian 12 system booted
# with systemd-nspawn and the static program in an initramfs under QEMU.
echo "== package"
scripts/package.sh build-package
echo "== boot test"
scripts/boot-test.sh --deb "$(ls build-package/orvane_*.deb | head -n 1)"
