#!/usr/bin/env bash
# The boot merges in an initramfs, under QEMU (TCG) with the Debian kernel:
#
#   scripts/lib/initramfs-test.sh CACHE MIRROR WORK ROOT
#
# ROOT is a root file system with the package installed: its static program
# and boot script go into a busybox initramfs. The machine's disk is an ext4
# image (made with mkfs.ext4 -d, no loop device) holding sample layers with
# pending changes, /etc/orvane-ctl/boot.env naming them, and an /sbin/init
# that reports what the root file system shows once it runs. The initramfs
# mounts the disk read-only on /root, as an initramfs does, runs the boot
# script's merges on it and switches to it. Passes when the merges ran in
# the initramfs, before the root's init started, and the root's init sees
# the merged trees equal to the overlay views before the merge. The kernel
# package is fetched with apt-get download once and cached in CACHE/kernel.
set -euo pipefail
cache=$1
work=$3
root=$4
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$work"
fail() {
  echo "initramfs-test: $*" >&2
  exit 1
}

# The kernel and its modules, once.
kdir=$cache/kernel
mkdir -p "$kdir"
if [ ! -e "$kdir/.complete" ]; then
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -n 1)
  [ -n "$pkg" ] || fail "cannot find the kernel package behind linux-image-amd64 (apt-get update?)"
  rm -rf "$kdir/x" "$kdir"/*.deb
  (cd "$kdir" && apt-get download -q "$pkg" >/dev/null 2>&1) || fail "apt-get download $pkg failed"
  dpkg-deb -x "$kdir"/linux-image-*.deb "$kdir/x"
  rm -f "$kdir"/*.deb
  # The dependency table (which depmod makes when the package is installed).
  /bin/busybox depmod -b "$kdir/x" "$(ls "$kdir/x/lib/modules")"
  touch "$kdir/.complete"
fi
vmlinuz=$(ls "$kdir"/x/boot/vmlinuz-* | head -n 1)
kver=${vmlinuz##*/vmlinuz-}
moddir=$kdir/x/lib/modules/$kver

# The portable listing (busybox and GNU tools alike): type, mode, owner,
# size and content digest of files, link targets.
cat >"$work/view.sh" <<'EOF'
view() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | while read -r p; do
    if [ -L "$p" ]; then
      echo "$p link -> $(readlink "$p")"
    elif [ -d "$p" ]; then
      echo "$p dir $(stat -c '%a %u:%g' "$p")"
    elif [ -f "$p" ]; then
      echo "$p file $(stat -c '%a %u:%g %s' "$p") $(md5sum <"$p" | cut -c1-12)"
    else
      echo "$p other $(stat -c '%a %u:%g' "$p")"
    fi
  done)
}
EOF

# The disk: sample layers, their arguments, and an init that reports.
disk=$work/disk
mkdir -p "$disk"/{bin,sbin,proc,sys,dev,run,mnt,tmp,etc/orvane-ctl}
cp /bin/busybox "$disk/bin/busybox"
cp "$work/view.sh" "$disk/etc/view.sh"
export disk repo work
unshare -m --propagation private bash -euo pipefail -c '
  . "$repo/scripts/lib/samples.sh"
  . "$work/view.sh"
  sample_var "$disk/samples/var"
  sample_deployment "$disk/samples/deploy"
  # The expected views in the portable form, from the same overlays.
  m=$(mktemp -d)
  mount -t overlay overlay -o "ro,lowerdir=$disk/samples/var/upper:$disk/samples/var/lower" "$m"
  view "$m" >"$work/expected-var.txt"
  umount "$m"
  for s in usr etc; do
    d=$disk/samples/deploy
    mount -t overlay overlay -o "ro,lowerdir=$d/overlay/$s-upper:$d/sysroot/$s:$d/data/$s:$d/sys/$s" "$m"
    view "$m" >"$work/expected-$s.txt"
    umount "$m"
  done
  rmdir "$m"
'
cat >"$disk/etc/orvane-ctl/boot.env" <<'EOF'
ORVANE_VAR_LOWER=/samples/var/lower
ORVANE_VAR_UPPER=/samples/var/upper
ORVANE_MODIFICATION_LOWER=/samples/deploy/sysroot/usr:/samples/deploy/data/x:/samples/deploy/sys/x
ORVANE_MODIFICATION_UPPER=/samples/deploy/overlay/usr-upper
EOF
cat >"$disk/sbin/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t tmpfs tmpfs /tmp
echo "ROOT-INIT: started, the root file system is in use"
. /etc/view.sh
echo "ROOT-INIT: uptime $(cut -d' ' -f1 /proc/uptime) s"
view /samples/var/lower | sed 's/^/VIEW-var /'
d=/samples/deploy
for s in usr etc; do
  mkdir -p /tmp/$s
  mount -t overlay overlay -o "ro,lowerdir=$d/sysroot/$s:$d/data/$s:$d/sys/$s" /tmp/$s
  view /tmp/$s | sed "s/^/VIEW-$s /"
done
echo "ROOT-INIT: entries left in the deployment's upper layers: $(find $d/overlay/usr-upper $d/overlay/etc-upper -mindepth 1 | wc -l)"
echo "ROOT-INIT: done"
sync
poweroff -f
EOF
chmod 0755 "$disk/sbin/init"
rm -f "$work/disk.img"
mkfs.ext4 -q -F -L orvane-root -d "$disk" "$work/disk.img" 64M >/dev/null

# The initramfs: busybox, the modules the disk needs, the packaged static
# program and boot script.
ird=$work/initramfs
mkdir -p "$ird"/{bin,sbin,proc,sys,dev,run,root,usr/bin,usr/lib/orvane,"lib/modules/$kver"}
cp /bin/busybox "$ird/bin/busybox"
cp "$root/usr/lib/orvane/orvane-static" "$root/usr/lib/orvane/orvane-boot" "$ird/usr/lib/orvane/"
ln -s ../lib/orvane/orvane-static "$ird/usr/bin/orvane-init"
ln -s ../lib/orvane/orvane-static "$ird/usr/bin/orvane-writable"
# The modules and every module they depend on, with the dependency table.
wanted="virtio_pci virtio_blk crc32c_generic ext4 overlay"
declare -A seen=()
add_module() {
  local rel
  rel=$(awk -v m="$1" -F: '{n=$1; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n)} n == m {print $1}' "$moddir/modules.dep")
  [ -n "$rel" ] || fail "module $1 not in modules.dep"
  [ -n "${seen[$rel]:-}" ] && return
  seen[$rel]=1
  mkdir -p "$ird/lib/modules/$kver/$(dirname "$rel")"
  cp "$moddir/$rel" "$ird/lib/modules/$kver/$rel"
  local dep
  for dep in $(awk -v r="$rel" -F': *' '$1 == r {print $2}' "$moddir/modules.dep"); do
    dep=${dep##*/}
    dep=${dep%%.ko*}
    add_module "${dep//-/_}"
  done
}
for m in $wanted; do add_module "$m"; done
cp "$moddir"/modules.{dep,alias,softdep,builtin} "$ird/lib/modules/$kver/" 2>/dev/null || true
cat >"$ird/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/bin:/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 tmpfs /run
for m in $wanted; do modprobe \$m || echo "INITRAMFS: modprobe \$m failed"; done
n=0
while [ ! -b /dev/vda ] && [ \$n -lt 100 ]; do sleep 0.1; n=\$((n + 1)); done
mount -t ext4 -o ro /dev/vda /root || { echo "INITRAMFS: cannot mount the root file system"; poweroff -f; }
echo "INITRAMFS: root file system mounted read-only on /root, uptime \$(cut -d' ' -f1 /proc/uptime) s"
ORVANE_BOOT_ROOT=/root /usr/lib/orvane/orvane-boot merges
echo "INITRAMFS: merges ended with status \$?, root \$(grep ' /root ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1)"
umount /sys /run
mount --move /dev /root/dev
mount --move /proc /root/proc
exec switch_root /root /sbin/init
EOF
chmod 0755 "$ird/init"
(cd "$ird" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

echo "  kernel $kver, initramfs $(du -k "$work/initramfs.gz" | cut -f1) KiB, disk 64 MiB"
start=$(date +%s.%N)
status=0
timeout --kill-after=5 300 qemu-system-x86_64 -machine q35,accel=tcg -m 512 -smp 1 -nographic \
  -no-reboot -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3" \
  -drive "file=$work/disk.img,format=raw,if=virtio" </dev/null >"$work/console.log" 2>&1 ||
  status=$?
took=$(echo "$(date +%s.%N) - $start" | bc)
echo "QEMU initramfs boot: ${took%???????} s (status $status)" >"$work/timing"
echo "  $(cat "$work/timing")"
tr -d '\r' <"$work/console.log" >"$work/console.txt"
grep -E '^(INITRAMFS|ROOT-INIT|orvane-boot|<)' "$work/console.txt" | grep -v '^VIEW' | sed 's/^/  | /'

ok=1
merge_line=$(grep -n 'orvane-boot: .*orvane-init merge-var-upper' "$work/console.txt" | head -n 1 | cut -d: -f1)
init_line=$(grep -n 'ROOT-INIT: started' "$work/console.txt" | head -n 1 | cut -d: -f1)
if [ -z "$merge_line" ] || [ -z "$init_line" ] || [ "$merge_line" -ge "$init_line" ]; then
  echo "  FAIL the merges did not run in the initramfs before the root's init" >&2
  ok=0
fi
grep -q 'INITRAMFS: merges ended with status 0, root ro' "$work/console.txt" || {
  echo "  FAIL the merges failed, or the root file system was not read-only again after them" >&2
  ok=0
}
for s in var usr etc; do
  sed -n "s/^VIEW-$s //p" "$work/console.txt" >"$work/seen-$s.txt"
  if ! diff -u "$work/expected-$s.txt" "$work/seen-$s.txt" >&2; then
    echo "  FAIL $s after the boot differs from the overlay view before it" >&2
    ok=0
  fi
done
grep -q "ROOT-INIT: entries left in the deployment's upper layers: 0" "$work/console.txt" || {
  echo "  FAIL the deployment's upper layers are not empty after the merge" >&2
  ok=0
}
[ "$ok" = 1 ]
