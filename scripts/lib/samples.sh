# Sample layer trees for the demo and the boot test (sourced by bash).
# The changes are made through real overlay mounts, so the upper layers hold
# what overlayfs writes (whiteouts, opaque directories, copied-up metadata).
# Needs root, inside a private mount namespace (unshare -m).

# A listing of everything a tree shows: type, mode, owner, size or link
# target, and a digest of each file's content. Directory sizes and times are
# left out: they are not part of what a merge must carry.
sample_view() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf '%p dir %m %U:%G\n' \) -o \
    \( -type l -printf '%p link -> %l\n' \) -o \
    \( -type f -printf '%p file %m %U:%G %s ' -exec sh -c 'md5sum < "$1" | cut -c1-12' _ {} \; \) -o \
    \( -printf '%p %y %m %U:%G\n' \) | LC_ALL=C sort)
}

# sample_change LOWER UPPER VIEW_FILE SCRIPT: mounts the overlay of UPPER over
# LOWER, runs SCRIPT (bash, $m is the mount point) in it, writes the view to
# VIEW_FILE and unmounts.
sample_change() {
  local lower=$1 upper=$2 viewfile=$3 script=$4 work m
  work=$(mktemp -d "$upper.work-XXXXXX")
  m=$(mktemp -d "$upper.mnt-XXXXXX")
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper,workdir=$work,metacopy=off" "$m"
  m=$m bash -euo pipefail -c "$script"
  sample_view "$m" >"$viewfile"
  umount "$m"
  rm -rf "$work" "$m"
}

# sample_var DIR: DIR/lower with DIR/upper collected over it; the overlay's
# view in DIR/expected.txt (merge-var-upper must make DIR/lower show it).
sample_var() {
  local d=$1
  mkdir -p "$d/lower/app/conf.d" "$d/lower/lib/old" "$d/lower/spool" "$d/upper"
  echo "setting=1" >"$d/lower/app/app.conf"
  echo "keep me" >"$d/lower/app/conf.d/10-base.conf"
  echo "stale cache" >"$d/lower/lib/old/cache.db"
  echo "to be removed" >"$d/lower/spool/obsolete"
  sample_change "$d/lower" "$d/upper" "$d/expected.txt" '
    echo "setting=2" >"$m/app/app.conf"              # changed file
    echo "new=yes" >"$m/app/conf.d/20-local.conf"    # new file
    rm "$m/spool/obsolete"                           # deleted file (whiteout)
    rm -rf "$m/lib/old"                              # directory replaced ...
    mkdir -p "$m/lib/old/fresh"                      # ... by a new one (opaque)
    echo "rebuilt" >"$m/lib/old/fresh/index"
    ln -s ../app/app.conf "$m/spool/current.conf"    # new symbolic link
    chmod 0640 "$m/app/conf.d/10-base.conf"          # metadata-only change
  '
}

# sample_stack_view LOWERS: the view of a read-only overlay of LOWERS (a
# colon-separated list, top first, at least two).
sample_stack_view() {
  local m
  m=$(mktemp -d)
  mount -t overlay overlay -o "ro,lowerdir=$1,metacopy=off" "$m"
  sample_view "$m"
  umount "$m"
  rmdir "$m"
}

# sample_deployment DIR: a deployment as merge-modification takes it. The
# system deploy layer DIR/sys and the data deploy layer DIR/data hold the
# deployment as shipped; DIR/sysroot/usr and DIR/sysroot/etc are its
# modification layers over them (with their prepared .bak copies), and
# DIR/overlay/usr-upper and DIR/overlay/etc-upper the changes collected over
# those since. The views of the whole stacks are in DIR/expected-usr.txt and
# DIR/expected-etc.txt: after the merge, the stack without the upper layer
# (sample_deployment_view) must show the same.
sample_deployment() {
  local d=$1 s
  mkdir -p "$d/sys/usr/bin" "$d/sys/usr/share/doc" "$d/sys/etc/app" "$d/data/usr" "$d/data/etc" \
    "$d/sysroot/usr/share/doc" "$d/sysroot/etc" "$d/overlay/usr-upper" "$d/overlay/etc-upper"
  printf '#!/bin/sh\necho tool 1\n' >"$d/sys/usr/bin/tool"
  chmod 0755 "$d/sys/usr/bin/tool"
  echo "notes" >"$d/sys/usr/share/doc/notes"
  echo "retired" >"$d/sys/usr/share/doc/retired"
  echo "name=base" >"$d/sys/etc/app/app.conf"
  echo "gone" >"$d/sys/etc/app/legacy.conf"
  # An earlier modification, already merged into the modification layer.
  echo "merged before" >"$d/sysroot/usr/share/doc/earlier"
  sample_change "$d/sysroot/usr:$d/data/usr:$d/sys/usr" "$d/overlay/usr-upper" \
    "$d/expected-usr.txt" '
    printf "#!/bin/sh\necho tool 2\n" >"$m/bin/tool"
    echo "local addition" >"$m/share/doc/local"
    rm "$m/share/doc/retired" "$m/share/doc/earlier"
    mkdir -p "$m/local/bin" && ln -s ../../bin/tool "$m/local/bin/t"
  '
  sample_change "$d/sysroot/etc:$d/data/etc:$d/sys/etc" "$d/overlay/etc-upper" \
    "$d/expected-etc.txt" '
    echo "name=changed" >"$m/app/app.conf"
    rm "$m/app/legacy.conf"
    echo "new" >"$m/app/extra.conf"
  '
  for s in usr etc; do cp -a "$d/sysroot/$s" "$d/sysroot/$s.bak"; done
}

# The view of the deployment's sub-tree S (usr or etc) without its upper
# layer.
sample_deployment_view() { sample_stack_view "$1/sysroot/$2:$1/data/$2:$1/sys/$2"; }

# The two arguments of merge-modification for the deployment in DIR, with the
# paths as seen from ROOT (default: as they are).
sample_deployment_lower() { echo "$1/sysroot/usr:$1/data/x:$1/sys/x"; }
sample_deployment_upper() { echo "$1/overlay/usr-upper"; }
