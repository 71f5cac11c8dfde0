#!/usr/bin/env bash
# Builds the Debian package from the tree and checks it with lintian:
#
#   scripts/package.sh [OUTDIR]        (default: build-package)
#
# The package is built from a copy of the tracked files (with the working
# tree's changes), so that build trees and caches stay out of it. The .deb,
# the build log and lintian's report end up in OUTDIR; the script fails when
# the build fails or lintian reports an error or a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-package}")
for prog in dpkg-buildpackage dh lintian rsync; do
  command -v "$prog" >/dev/null || {
    echo "package: missing program $prog (run scripts/install-deps.sh)" >&2
    exit 1
  }
done
# The tracked files (with the working tree's changes) in $out/src/orvane; the
# build tree there (obj-*) is kept between runs, so a second build only
# compiles what changed.
mkdir -p "$out/src/orvane"
rm -f "$out"/orvane_* "$out"/src/orvane_*
git ls-files -z --cached --others --exclude-standard >"$out/files"
rsync -a --delete --from0 --files-from="$out/files" \
  --filter='protect obj-*/' --filter='protect debian/.debhelper/' ./ "$out/src/orvane/"
# Without the stamp, dh runs the build step again (make compiles what changed).
rm -f "$out/src/orvane/debian/debhelper-build-stamp"
# The compiler cache of the user, also under debhelper's own HOME.
if command -v ccache >/dev/null; then
  CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir 2>/dev/null || true)}
  [ -n "$CCACHE_DIR" ] && export CCACHE_DIR
fi
echo "== dpkg-buildpackage (log: $out/build.log)"
start=$SECONDS
if ! (cd "$out/src/orvane" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc -nc >"$out/build.log" 2>&1); then
  tail -n 40 "$out/build.log" >&2
  echo "package: dpkg-buildpackage failed (log: $out/build.log)" >&2
  exit 1
fi
deb=$(ls "$out"/src/orvane_*.deb)
mv "$out"/src/orvane_* "$out/"
deb=$out/$(basename "$deb")
echo "== built $(basename "$deb") in $((SECONDS - start)) s"
echo "== lintian"
lintian --fail-on error,warning --display-info "$deb" | tee "$out/lintian.txt" || {
  echo "package: lintian reported errors or warnings (above)" >&2
  exit 1
}
echo "== package: $deb"
