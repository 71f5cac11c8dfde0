#!/usr/bin/env bash
# Builds the program and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== orvane-init"
build/orvane-init || true
