#!/usr/bin/env bash
# The full boot under QEMU (TCG): a Debian 12 system with the kernel, dracut
# and the package, its initramfs made by dracut with the orvane module, booted
# from an ext4 image (made with mkfs.ext4 -d, no loop device):
#
#   scripts/lib/dracut-vm-test.sh CACHE MIRROR WORK DEB
#
# Passes when the initrd units merged the sample layers on /sysroot before the
# switch to the root file system (their lines in the journal come before
# it), the booted system sees the merged trees equal to the overlay views
# before the merge, the initrd trigger mounted the writable layers (marker
# "overlay"), and the system reached multi-user.target with no failed unit.
set -euo pipefail
cache=$1
mirror=$2
work=$3
deb=$4
repo=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$work"
fail() {
  echo "dracut-vm-test: $*" >&2
  exit 1
}
. "$repo/scripts/lib/boot-system.sh"

cached_root "$cache" vm-root systemd,systemd-sysv,udev,linux-image-amd64,dracut "$mirror" ||
  fail "no VM root file system"
[ -z "$built_in" ] || echo "  VM root file system built in $built_in s"

root=$work/root
samples=/var/lib/orvane-sample
install_system "$base" "$deb" "$work" /opt || fail "the system cannot be prepared"
add_sample_layers "$samples" "$repo" || fail "the sample layers cannot be made"
echo "orvane-vm" >"$root/etc/hostname"
cp "$repo/scripts/lib/samples.sh" "$root/usr/local/sbin/orvane-samples.sh"
cat >"$root/usr/local/sbin/orvane-boot-check" <<'EOF'
#!/bin/bash
. /usr/local/sbin/orvane-samples.sh
out=/var/log/orvane-check/vm
mkdir -p "$out"
{
  echo "multi-user.target: $(systemctl is-active multi-user.target)"
  echo "failed units: $(systemctl list-units --failed --plain --no-legend | awk '{print $1}' | sort | tr '\n' ' ')"
  echo "marker: $(cat /run/orvane-writable/booted 2>/dev/null || echo none)"
  echo "overlays: $(findmnt -rn -o TARGET,FSTYPE | awk '$2 == "overlay" {print $1}' | sort | tr '\n' ' ')"
  for u in orvane-initrd-merge-var-upper orvane-initrd-merge-modification orvane-initrd-writable orvane-merge orvane-writable; do
    echo "$u: $(journalctl -b -u $u.service -o cat | grep -c 'orvane-boot: ')"
  done
} >"$out/state.txt" 2>&1
s=/var/lib/orvane-sample
sample_view $s/var/lower >"$out/var-view.txt"
for t in usr etc; do sample_deployment_view $s/deploy $t >"$out/$t-view.txt"; done
journalctl -b -o short-monotonic --no-pager >"$out/journal.txt"
sync
systemctl poweroff --no-block
EOF
chmod 0755 "$root/usr/local/sbin/orvane-boot-check"
cat >"$root/etc/systemd/system/orvane-boot-check.service" <<'EOF'
[Unit]
Description=Record what the boot test checks
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/orvane-boot-check

[Install]
WantedBy=multi-user.target
EOF
ln -sf ../orvane-boot-check.service "$root/etc/systemd/system/multi-user.target.wants/"

kver=$(ls "$root/lib/modules" | head -n 1)
echo "  dracut initramfs for $kver with the orvane module"
nspawn_run dracut --force --no-hostonly --add orvane /boot/initrd-orvane.img "$kver" \
  >"$work/dracut.log" 2>&1 || {
  tail -n 20 "$work/dracut.log" >&2
  fail "dracut failed"
}
cp "$root/boot/vmlinuz-$kver" "$root/boot/initrd-orvane.img" "$work/"
size=$(($(du -sm "$root" | cut -f1) + 400))
mkfs.ext4 -q -F -L orvane-vm -d "$root" "$work/disk.img" "${size}M" >/dev/null

start=$(date +%s.%N)
status=0
timeout --kill-after=5 900 qemu-system-x86_64 -machine q35,accel=tcg -m 1024 -smp 2 -nographic \
  -no-reboot -kernel "$work/vmlinuz-$kver" -initrd "$work/initrd-orvane.img" \
  -append "root=/dev/vda ro console=ttyS0 panic=-1" \
  -drive "file=$work/disk.img,format=raw,if=virtio" </dev/null >"$work/console.log" 2>&1 ||
  status=$?
took=$(echo "$(date +%s.%N) - $start" | bc)
echo "QEMU dracut boot: ${took%???????} s (status $status)" >"$work/timing"
echo "  $(cat "$work/timing")"

# The record and the journal, read from the image without mounting it.
rm -rf "$work/out"
mkdir -p "$work/out"
debugfs -R "rdump /var/log/orvane-check/vm $work/out" "$work/disk.img" >/dev/null 2>&1 ||
  fail "no record in the image (console: $work/console.log)"
sed 's/^/  | /' "$work/out/vm/state.txt"
ok=1
grep -qx "multi-user.target: active" "$work/out/vm/state.txt" || ok=0
grep -qx "failed units: " "$work/out/vm/state.txt" || ok=0
grep -qx "marker: overlay" "$work/out/vm/state.txt" || ok=0
for t in var usr etc; do
  case $t in
    var) want=$root$samples/var/expected.txt ;;
    *) want=$root$samples/deploy/expected-$t.txt ;;
  esac
  diff -u "$want" "$work/out/vm/$t-view.txt" >&2 || ok=0
done
# The initrd units' lines come before the switch to the root file system.
j=$work/out/vm/journal.txt
merge=$(grep -n 'orvane-boot: .*merge-modification' "$j" | head -n 1 | cut -d: -f1)
switch=$(grep -n 'Switching root' "$j" | head -n 1 | cut -d: -f1)
if [ -z "$merge" ] || [ -z "$switch" ] || [ "$merge" -ge "$switch" ]; then
  echo "  the merge did not run in the initramfs before the switch" >&2
  ok=0
fi
[ "$ok" = 1 ]
