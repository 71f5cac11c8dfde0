#!/usr/bin/env bash
# Installs what is missing (and stops naming any program still missing), runs
# the lint step, builds the normal and the sanitizer configuration and runs
# every test of both through ctest.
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

# The package (lintian-clean) and the boot test: a Debian 12 system booted
# with systemd-nspawn and the static program in an initramfs under QEMU.
echo "== package"
scripts/package.sh build-package
echo "== boot test"
scripts/boot-test.sh --deb "$(ls build-package/orvane_*.deb | head -n 1)"
