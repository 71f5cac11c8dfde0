#!/usr/bin/env bash
# Builds the program and runs its main job on a sample layer tree: an overlay
# upper layer collected changes over a lower layer; `orvane-init
# merge-var-upper` folds them back so that the lower layer alone shows what
# the overlay showed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF >/dev/null
bin=$PWD/build-demo
work=$(mktemp -d /tmp/orvane-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== the two tools"
"$bin/orvane-init" --help | head -n 12
"$bin/orvane-writable" --help | head -n 6
echo "== a failing run (wrong number of arguments), exit status shown"
"$bin/orvane-init" merge-var-upper only-one-arg || echo "exit status $?"

# A listing of everything a tree shows: type, mode, owner, size or link
# target, and a digest of each file's content. Directory sizes and times are
# left out: they are not part of what a merge must carry.
view() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf '%p dir %m %U:%G\n' \) -o \
     \( -type l -printf '%p link -> %l\n' \) -o \
     \( -type f -printf '%p file %m %U:%G %s ' -exec sh -c 'md5sum < "$1" | cut -c1-12' _ {} \; \) -o \
     \( -printf '%p %y %m %U:%G\n' \) | LC_ALL=C sort)
}

mkdir -p "$work/lower/etc/app/conf.d" "$work/lower/var/lib/old" "$work/lower/srv"
echo "setting=1" >"$work/lower/etc/app/app.conf"
echo "keep me" >"$work/lower/etc/app/conf.d/10-base.conf"
echo "stale cache" >"$work/lower/var/lib/old/cache.db"
echo "to be removed" >"$work/lower/srv/obsolete.txt"
mkdir -p "$work/upper" "$work/ovl-work" "$work/merged"

if [ "$(id -u)" -eq 0 ]; then
  echo "== changing files through a real overlay mount (private mount namespace)"
  export work bin
  export -f view
  unshare -m --propagation private bash -euo pipefail -c '
    mount -t overlay overlay \
      -o "lowerdir=$work/lower,upperdir=$work/upper,workdir=$work/ovl-work,metacopy=off" "$work/merged"
    m=$work/merged
    echo "setting=2" >"$m/etc/app/app.conf"                # changed file
    echo "new=yes" >"$m/etc/app/conf.d/20-local.conf"      # new file
    rm "$m/srv/obsolete.txt"                               # deleted file (whiteout)
    rm -rf "$m/var/lib/old"                                # directory replaced ...
    mkdir -p "$m/var/lib/old/fresh"                        # ... by a new one (opaque)
    echo "rebuilt" >"$m/var/lib/old/fresh/index"
    ln -s ../etc/app/app.conf "$m/srv/current.conf"        # new symbolic link
    chmod 0640 "$m/etc/app/conf.d/10-base.conf"            # metadata-only change
    view "$m" >"$work/view-overlay.txt"
    umount "$m"
  '
  echo "-- the upper layer the overlay left behind:"
  (cd "$work/upper" && find . -mindepth 1 -printf '  %p (%y)\n' | LC_ALL=C sort)
else
  echo "== not root: preparing an upper layer by hand (no whiteouts or opaque directories)"
  mkdir -p "$work/upper/etc/app/conf.d" "$work/upper/srv"
  echo "setting=2" >"$work/upper/etc/app/app.conf"
  echo "new=yes" >"$work/upper/etc/app/conf.d/20-local.conf"
  ln -s ../etc/app/app.conf "$work/upper/srv/current.conf"
  cp -a "$work/lower/." "$work/expected"
  cp -a "$work/upper/." "$work/expected"
  view "$work/expected" >"$work/view-overlay.txt"
fi

echo "== orvane-init merge-var-upper lower upper"
"$bin/orvane-init" merge-var-upper "$work/lower" "$work/upper" 2>&1 | tee "$work/merge.log"
if grep -q 'Failed to merge file' "$work/merge.log"; then
  echo "-- entries skipped by the merge:"
  grep 'Failed to merge file' "$work/merge.log"
fi

view "$work/lower" >"$work/view-lower.txt"
echo "== the lower layer after the merge:"
sed 's/^/  /' "$work/view-lower.txt"
if diff -u "$work/view-overlay.txt" "$work/view-lower.txt"; then
  echo "== OK: the lower layer now shows exactly what the overlay showed"
else
  echo "== MISMATCH between the overlay view and the merged lower layer" >&2
  exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "== not root: merge-modification and the writable trigger need mounts; skipped"
  exit 0
fi
export work bin

echo
echo "== orvane-init merge-modification on a sample deployment (private mount namespace)"
unshare -m --propagation private bash -euo pipefail -c '
  . scripts/lib/samples.sh
  mount -t tmpfs -o mode=0755 tmpfs /run    # the merge mounts its view under /run/orvane-ctl
  d=$work/deploy
  sample_deployment "$d"
  echo "-- upper layers collected over sysroot/usr and sysroot/etc:"
  (cd "$d/overlay" && find . -mindepth 1 -printf "  %p (%y)\n" | LC_ALL=C sort)
  echo "-- orvane-init merge-modification $(sample_deployment_lower "$d") $(sample_deployment_upper "$d")"
  "$bin/orvane-init" merge-modification "$(sample_deployment_lower "$d")" "$(sample_deployment_upper "$d")" 2>&1 |
    sed "s/^/  /"
  echo "-- names afterwards (merged trees in place, old ones as .trash, empty uppers):"
  (cd "$d" && ls -1d sysroot/* overlay/* | sed "s/^/  /")
  ok=1
  for s in usr etc; do
    if diff -u "$d/expected-$s.txt" <(sample_deployment_view "$d" "$s"); then
      echo "-- $s: the deployment shows exactly what it showed with the upper layer before"
    else
      ok=0
    fi
  done
  [ -z "$(find "$d/overlay/usr-upper" "$d/overlay/etc-upper" -mindepth 1)" ] ||
    { echo "upper layers not empty"; ok=0; }
  [ "$ok" = 1 ] || { echo "== MISMATCH after merge-modification" >&2; exit 1; }
'

echo
echo "== orvane-writable enable + trigger on a scratch root (private mount namespace)"
unshare -m --propagation private bash -euo pipefail -c '
  mount -t tmpfs -o mode=0755 tmpfs /run    # the trigger writes /run/orvane-writable/booted
  r=$work/root
  mkdir -p "$r/usr/bin" "$r/opt/app" "$r/etc/orvane-ctl"   # the package creates etc/orvane-ctl
  : >"$r/etc/fstab"
  echo "shipped" >"$r/usr/bin/shipped"
  echo "-- orvane-writable --rootdir $r enable -y --clean-data -d /usr,/opt"
  "$bin/orvane-writable" --rootdir "$r" enable -y --clean-data -d /usr,/opt 2>&1 | sed "s/^/  /"
  echo "-- the configuration it wrote:"
  sed "s/^/  /" "$r/etc/orvane-ctl/writable.json"; echo
  echo "-- orvane-writable --rootdir $r trigger"
  "$bin/orvane-writable" --rootdir "$r" trigger 2>&1 | sed "s/^/  /"
  echo "-- mounts below the root, and the marker:"
  findmnt -rn -o TARGET,FSTYPE,OPTIONS | grep "^$r/" | sed "s|,lowerdir=.*upperdir=\([^,]*\),.*|,upperdir=\1|; s/^/  /"
  echo "  /run/orvane-writable/booted: $(cat /run/orvane-writable/booted)"
  echo "local change" >"$r/usr/bin/added"
  echo "-- a file written to $r/usr/bin lands in the layer: $(cd "$r/.orvane-writable" && ls usr/upper/bin)"
  "$bin/orvane-writable" --rootdir "$r" status 2>&1 | sed "s/^/  /"
  [ "$(cat /run/orvane-writable/booted)" = overlay ] && [ -f "$r/.orvane-writable/usr/upper/bin/added" ] ||
    { echo "== the writable layers are not in effect" >&2; exit 1; }
  echo "== OK: /usr and /opt of the scratch root are writable through their layers"
'
