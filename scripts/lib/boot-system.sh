# The steps the boot tests share, sourced by scripts/boot-test.sh and
# scripts/lib/dracut-vm-test.sh: a cached Debian 12 root file system, a copy
# of it with the package installed and the writable layers enabled, and the
# sample layers with pending changes named in /etc/orvane-ctl/boot.env.
# Every function reports its failure on standard error and returns non-zero.

# private_run COMMAND...: runs a command in a private mount namespace with its
# own /run: nspawn keeps its locks and mount propagation folders there, not in
# the host's /run.
private_run() {
  unshare -m --propagation private sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run && exec "$@"' sh "$@"
}

# nspawn_run COMMAND...: runs a command in the container of $root.
nspawn_run() {
  private_run systemd-nspawn -q -D "$root" --register=no --keep-unit --link-journal=no \
    -E DEBIAN_FRONTEND=noninteractive "$@"
}

# cached_root CACHE NAME PACKAGES MIRROR: sets $base to the root file system
# (bookworm minbase with the comma-separated PACKAGES) in CACHE, keyed by the
# package list and the archive, building it once with mmdebstrap; $built_in
# is the seconds the build took, empty when it was cached.
cached_root() {
  local cache=$1 name=$2 include=$3 mirror=$4 key start
  key=$(echo "bookworm minbase $include $mirror" | md5sum | cut -c1-12)
  base=$cache/$name-$key
  built_in=""
  [ -e "$base/.complete" ] && return 0
  echo "  building the Debian 12 root file system (minbase + $include) into $base"
  rm -rf "$base" "$base.tmp"
  start=$SECONDS
  unshare -m --propagation private mmdebstrap --quiet --variant=minbase --include="$include" \
    bookworm "$base.tmp" "deb $mirror bookworm main" || {
    echo "mmdebstrap failed" >&2
    return 1
  }
  mv "$base.tmp" "$base" && touch "$base/.complete" || return 1
  built_in=$((SECONDS - start))
}

# install_system BASE DEB WORK DIRS: makes $root a copy of BASE with the
# package DEB installed, the writable layers enabled on DIRS (a comma-separated
# list) with their data cleaned, and the journal kept on disk. The installer's
# and the tool's output go to WORK/dpkg.log and WORK/enable.log.
install_system() {
  local base=$1 deb=$2 work=$3 dirs=$4
  cp -a "$base" "$root" && rm -f "$root/.complete" && cp "$deb" "$root/var/tmp/orvane.deb" ||
    return 1
  nspawn_run dpkg -i /var/tmp/orvane.deb >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log" >&2
    echo "the package does not install" >&2
    return 1
  }
  rm "$root/var/tmp/orvane.deb"
  nspawn_run orvane-writable enable -y --clean-data -d "$dirs" >"$work/enable.log" 2>&1 || {
    cat "$work/enable.log" >&2
    echo "orvane-writable enable failed in the container" >&2
    return 1
  }
  mkdir -p "$root/var/log/journal"
}

# add_sample_layers SAMPLES REPO: sample layers with pending changes at
# $root/SAMPLES (var/ and deploy/, see scripts/lib/samples.sh) and their
# arguments in /etc/orvane-ctl/boot.env, as the booted system sees them.
add_sample_layers() {
  local samples=$1 repo=$2
  unshare -m --propagation private env root="$root" samples="$samples" repo="$repo" \
    bash -euo pipefail -c '
    . "$repo/scripts/lib/samples.sh"
    sample_var "$root$samples/var"
    sample_deployment "$root$samples/deploy"
  ' || return 1
  cat >"$root/etc/orvane-ctl/boot.env" <<EOT
ORVANE_VAR_LOWER=$samples/var/lower
ORVANE_VAR_UPPER=$samples/var/upper
ORVANE_MODIFICATION_LOWER=$samples/deploy/sysroot/usr:$samples/deploy/data/x:$samples/deploy/sys/x
ORVANE_MODIFICATION_UPPER=$samples/deploy/overlay/usr-upper
EOT
}
