#!/usr/bin/env bash
# Boots the tools for real:
#
#   scripts/boot-test.sh [--deb FILE] [--vm] [--keep]
#
# 1. A Debian 12 root file system (mmdebstrap, minbase + systemd), built once
#    from the archive in this machine's apt sources and cached in
#    $ORVANE_BOOT_CACHE (default /var/cache/orvane-boot-test), keyed by the
#    package list and the archive.
# 2. A copy of it with the package installed (FILE, or one built by
#    scripts/package.sh), a writable configuration, sample layers with
#    pending changes and their arguments in /etc/orvane-ctl/boot.env, booted
#    with systemd-nspawn -b (--register=no --keep-unit: PID 1 of the host
#    need not be systemd) several times:
#      first:   the merges happened and show what the overlays showed before,
#               the writable layers are mounted and writable, the marker is
#               written, multi-user.target is reached with no failed unit,
#               every log line is in the journal once, at its priority;
#      second:  the same again with nothing left to merge (idempotent), the
#               change written in the first boot still there;
#      skip:    with orvane.skip on the command line nothing runs;
#      noskip:  orvane.skip=0 skips nothing;
#      broken:  a broken configuration follows the failure policy: the two
#               units fail with their errors at priority err in the journal,
#               the system still reaches multi-user.target;
#      envcmd, envtypo: a boot.env with a command in it (which does not run)
#               and one with a misspelt name each fail the merge job, with
#               the file and line at priority err;
#      cycle1..cycle10: ten boots in a row, each with a new change collected
#               through the overlay before it, each merged by the shipped boot
#               script alone (it prepares the copies and removes the trash);
#      heal1, heal2: after a merge killed between the lower exchange and the
#               move of the old tree to the trash, two boots that succeed
#               and show the change;
#      progress: a copy merge long enough for systemd to receive its
#               STATUS= progress lines;
#      upgrade: the package upgraded on the booted system, its units still
#               active after it;
#      var:     with /var writable, the units run before the journal flush,
#               and the journal's open file is on the overlay;
#    and last a purge of the package (what the tools wrote in /etc/orvane-ctl
#    goes, the administrator's files stay).
#    The checks run inside the booted system (a unit after multi-user.target
#    that records what it sees and powers off); the host reads the record and
#    the container's journal.
# 3. The static program in a busybox initramfs under QEMU (TCG) with the
#    Debian kernel: the initramfs mounts the root file system (an ext4 image
#    with pending layers), runs the boot script's merges on it, and switches
#    to it; the root's own init then reports what it sees. This proves that
#    the merge runs before the root file system is in use.
# 4. With --vm, also the full initramfs of dracut with its systemd units in a
#    QEMU machine (several minutes).
#
# Every mount happens in a private mount namespace; the containers and the
# virtual machines end before the script does. --keep keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

deb=""
vm=0
keep=0
while (($#)); do
  case "$1" in
    --deb)
      deb=$(realpath "$2")
      shift 2
      ;;
    --vm)
      vm=1
      shift
      ;;
    --keep)
      keep=1
      shift
      ;;
    *)
      echo "usage: scripts/boot-test.sh [--deb FILE] [--vm] [--keep]" >&2
      exit 2
      ;;
  esac
done

die() {
  echo "boot-test: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap, systemd-nspawn, mounts)"
missing=()
for pair in mmdebstrap:mmdebstrap systemd-nspawn:systemd-container journalctl:systemd \
  qemu-system-x86_64:qemu-system-x86 /bin/busybox:busybox-static cpio:cpio mkfs.ext4:e2fsprogs \
  debugfs:e2fsprogs \
  dpkg-deb:dpkg apt-get:apt unshare:util-linux findmnt:util-linux timeout:coreutils \
  bc:bc; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair%%:*} (Debian package ${pair#*:})")
done
((${#missing[@]} == 0)) || die "missing: ${missing[*]} (run scripts/install-deps.sh)"

# The Debian archive this machine uses, read from its apt sources.
mirror=$({
  sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
  sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
} | grep -v -e security -e '^$' | head -n 1 || true)
[ -n "$mirror" ] || die "no Debian archive found in the apt sources"

cache=${ORVANE_BOOT_CACHE:-/var/cache/orvane-boot-test}
mkdir -p "$cache"
timings=()
. "$repo/scripts/lib/boot-system.sh"

# 1. The root file system, once.
cached_root "$cache" root systemd,systemd-sysv "$mirror" || die "no root file system"
if [ -n "$built_in" ]; then
  timings+=("root file system built: $built_in s")
else
  timings+=("root file system: cached ($base)")
fi

# The package.
if [ -z "$deb" ]; then
  scripts/package.sh build-package
  deb=$(ls "$repo"/build-package/orvane_*.deb | head -n 1)
fi
[ -f "$deb" ] || die "no package at $deb"

work=$(mktemp -d /var/tmp/orvane-boot-test-XXXXXX)
cleanup() {
  local status=$?
  if ((keep)); then
    echo "work folder kept: $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
root=$work/root
failures=0
check() {
  # check NAME COMMAND...: one line of the report
  local name=$1
  shift
  if "$@"; then
    echo "  ok   $name"
  else
    echo "  FAIL $name"
    failures=$((failures + 1))
  fi
}

echo "== preparing the system: $(basename "$deb"), sample layers, writable configuration"
samples=/var/lib/orvane-sample
install_system "$base" "$deb" "$work" /usr,/opt || die "the system cannot be prepared"
for unit in orvane-merge.service orvane-writable.service; do
  [ -L "$root/etc/systemd/system/sysinit.target.wants/$unit" ] || die "$unit is not enabled"
done
add_sample_layers "$samples" "$repo" || die "the sample layers cannot be made"
cat >>"$root/etc/orvane-ctl/boot.env" <<EOF
# Not below persistent/ostree/data: the merge warns and goes on without opt.
ORVANE_MODIFICATION_DEPLOY_DIR=$samples/deploy
EOF
cp "$root/etc/orvane-ctl/boot.env" "$work/boot.env.good"

# The checks inside the booted system: a unit after multi-user.target. Its
# record goes to /orvane-check on the root directory (never below a writable
# directory, whose writes would go to a layer).
mkdir -p "$root/usr/local/sbin"
cp "$repo/scripts/lib/samples.sh" "$root/usr/local/sbin/orvane-samples.sh"
cat >"$root/usr/local/sbin/orvane-boot-check" <<'EOF'
#!/bin/bash
# Records what the booted system shows, then powers it off.
. /usr/local/sbin/orvane-samples.sh
name=$(cat /etc/orvane-boot-name)
out=/orvane-check/$name
mkdir -p "$out"
{
  echo "multi-user.target: $(systemctl is-active multi-user.target)"
  echo "failed units: $(systemctl list-units --failed --plain --no-legend | awk '{print $1}' | sort | tr '\n' ' ')"
  echo "marker: $(cat /run/orvane-writable/booted 2>/dev/null || echo none)"
  echo "overlays: $(findmnt -rn -o TARGET,FSTYPE | awk '$2 == "overlay" {print $1}' | sort | tr '\n' ' ')"
  for d in /usr /opt; do
    if echo "written in boot $name" >"$d/orvane-boot-$name" 2>/dev/null; then
      echo "writable $d: yes"
    else
      echo "writable $d: no"
    fi
  done
  echo "earlier change: $(cat /usr/orvane-boot-first 2>/dev/null || echo none)"
  for u in orvane-merge orvane-writable; do
    echo "$u: $(systemctl show -p ActiveState --value $u.service) $(systemctl show -p Result --value $u.service)"
  done
  # The units that open files in the system directories come after both.
  for u in systemd-journal-flush systemd-tmpfiles-setup systemd-random-seed; do
    after=" $(systemctl show -p After --value $u.service) "
    case $after in
      *" orvane-merge.service "*) m=yes ;;
      *) m=no ;;
    esac
    case $after in
      *" orvane-writable.service "*) w=yes ;;
      *) w=no ;;
    esac
    echo "$u after the orvane units: $m $w"
  done
  echo "journal on: $(findmnt -n -o FSTYPE -T /var/log/journal)"
  echo "journal files in the /var layer: $(ls /.orvane-writable/var/upper/log/journal/*/system.journal 2>/dev/null | wc -l)"
  [ ! -f /orvane-status-seen ] || echo "status seen: $(grep -c '^merging usr: [0-9]* of ~[0-9]* entries$' /orvane-status-seen)"
  if [ "$name" = upgrade ]; then
    dpkg -i /var/tmp/orvane.deb >/orvane-check/upgrade.log 2>&1
    echo "upgrade: dpkg exit status $?"
    for u in orvane-merge orvane-writable; do
      echo "after the upgrade $u: $(systemctl is-active $u.service)"
    done
    echo "after the upgrade overlays: $(findmnt -rn -o TARGET,FSTYPE | awk '$2 == "overlay" {print $1}' | sort | tr '\n' ' ')"
  fi
} >"$out/state.txt" 2>&1
s=/var/lib/orvane-sample
sample_view $s/var/lower >"$out/var-view.txt"
find $s/var/upper -mindepth 1 >"$out/var-upper-left.txt"
# (Left out under a bulk change, whose listing would take minutes.)
[ -f /etc/orvane-status-watch ] ||
  for t in usr etc; do sample_deployment_view $s/deploy $t >"$out/$t-view.txt"; done
find $s/deploy/overlay/usr-upper $s/deploy/overlay/etc-upper -mindepth 1 >"$out/deploy-upper-left.txt"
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
StandardOutput=journal+console

[Install]
WantedBy=multi-user.target
EOF
ln -sf ../orvane-boot-check.service "$root/etc/systemd/system/multi-user.target.wants/orvane-boot-check.service"
# While the merge unit runs, what its status line says (when
# /etc/orvane-status-watch exists).
cat >"$root/usr/local/sbin/orvane-status-watch" <<'EOF'
#!/bin/bash
rm -f /orvane-status-seen
for _ in $(seq 1 1500); do
  v=$(systemctl show -p StatusText --value orvane-merge.service)
  [ -z "$v" ] || echo "$v" >>/orvane-status-seen
  case $(systemctl show -p ActiveState --value orvane-merge.service) in
    active | failed) break ;;
  esac
  sleep 0.2
done
EOF
chmod 0755 "$root/usr/local/sbin/orvane-status-watch"
cat >"$root/etc/systemd/system/orvane-status-watch.service" <<'EOF'
[Unit]
Description=Record the status line of the merge unit while it runs
DefaultDependencies=no
ConditionPathExists=/etc/orvane-status-watch

[Service]
Type=simple
ExecStart=/usr/local/sbin/orvane-status-watch

[Install]
WantedBy=sysinit.target
EOF
mkdir -p "$root/etc/systemd/system/sysinit.target.wants"
ln -sf ../orvane-status-watch.service "$root/etc/systemd/system/sysinit.target.wants/orvane-status-watch.service"

# boot NAME [KERNEL ARGUMENTS...]: boots the container until the check unit
# powers it off; the console goes to $work/NAME.console.
boot() {
  local name=$1 start status=0
  shift
  echo "$name" >"$root/etc/orvane-boot-name"
  start=$(date +%s.%N)
  private_run timeout --kill-after=10 180 systemd-nspawn -q -b -D "$root" --register=no --keep-unit \
    --link-journal=no --machine="orvane-boot-$name" -- "$@" >"$work/$name.console" 2>&1 || status=$?
  local took
  took=$(echo "$(date +%s.%N) - $start" | bc)
  timings+=("nspawn boot '$name': ${took%???????} s (status $status)")
  echo "== boot '$name' took ${took%???????} s"
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$work/$name.console" >&2
    die "the container of boot '$name' did not power off cleanly (status $status)"
  fi
  [ -f "$root/orvane-check/$name/state.txt" ] || {
    tail -n 40 "$work/$name.console" >&2
    die "boot '$name' did not reach the check unit"
  }
  sed 's/^/  | /' "$root/orvane-check/$name/state.txt"
}
state() { cat "$root/orvane-check/$1/state.txt"; }
has() { grep -qxF -- "$2" "$root/orvane-check/$1/state.txt"; }
same() { diff -u "$1" "$2" >&2; }
empty() { [ ! -s "$1" ]; }
# journal [journalctl arguments...]: the container's journal of its last boot.
journal() { journalctl -D "$root/var/log/journal" -b 0 --no-pager -q "$@"; }
count() { journal -o cat "${@:2}" | grep -cF -- "$1" || true; }

s=$root$samples
out=$root/orvane-check
boot first
check "multi-user.target reached" has first "multi-user.target: active"
check "no failed unit" has first "failed units: "
check "marker /run/orvane-writable/booted says overlay" has first "marker: overlay"
check "overlays on /opt and /usr" has first "overlays: /opt /usr "
check "/usr writable" has first "writable /usr: yes"
check "/opt writable" has first "writable /opt: yes"
check "the write went to the layer" test -f "$root/.orvane-writable/usr/upper/orvane-boot-first"
check "merge-var-upper: the lower layer shows what the overlay showed" same "$s/var/expected.txt" "$out/first/var-view.txt"
check "merge-modification: usr shows what it showed with its upper layer" same "$s/deploy/expected-usr.txt" "$out/first/usr-view.txt"
check "merge-modification: etc shows what it showed with its upper layer" same "$s/deploy/expected-etc.txt" "$out/first/etc-view.txt"
check "merge-modification: the upper layers are empty" empty "$out/first/deploy-upper-left.txt"
check "journal: the merge's info line once" test "$(count 'Merge var upper done in')" = 1
check "journal: ... at priority info" test "$(count 'Merge var upper done in' -p info..info)" = 1
check "journal: the deploy-dir warning once" test "$(count 'does not match expected suffix pattern')" = 1
check "journal: ... at priority warning" test "$(count 'does not match expected suffix pattern' -p warning..warning)" = 1
check "journal: no textual priority tags" test "$(count '<info> ')" = 0
check "journal: the units ran" test "$(count 'orvane-boot: ' -u orvane-merge.service)" -ge 2
for u in systemd-journal-flush systemd-tmpfiles-setup systemd-random-seed; do
  check "order: $u after both units" has first "$u after the orvane units: yes yes"
done
check "merge-modification: its trash removed after the merge" test ! -e "$s/deploy/sysroot/usr.trash" -a ! -e "$s/deploy/sysroot/etc.trash"

# The first boot merged everything: nothing is left to merge.
cp -a "$out/first" "$work/first-record"
echo "written in boot first" >"$work/first-change"
boot second
check "second boot: multi-user.target, no failed unit" has second "failed units: "
check "second boot: marker and overlays again" has second "overlays: /opt /usr "
check "second boot: the change of the first boot is still there" has second "earlier change: written in boot first"
check "second boot: var lower unchanged" same "$work/first-record/var-view.txt" "$out/second/var-view.txt"
check "second boot: usr unchanged" same "$work/first-record/usr-view.txt" "$out/second/usr-view.txt"
check "second boot: etc unchanged" same "$work/first-record/etc-view.txt" "$out/second/etc-view.txt"

boot skip orvane.skip=1
check "orvane.skip: no marker" has skip "marker: none"
check "orvane.skip: no overlays" has skip "overlays: "
check "orvane.skip: the units were skipped by their condition" has skip "orvane-writable: inactive success"
check "orvane.skip: no failed unit" has skip "failed units: "

boot noskip orvane.skip=0
check "orvane.skip=0: the units ran" has noskip "orvane-writable: active success"
check "orvane.skip=0: marker and overlays" has noskip "overlays: /opt /usr "

# A broken configuration: half of the var arguments, and a configuration
# file that is not JSON.
printf 'ORVANE_VAR_LOWER=%s/var/lower\n' "$samples" >"$root/etc/orvane-ctl/boot.env"
echo '{"version": 5, "conf": ' >"$root/etc/orvane-ctl/writable.json"
boot broken
check "broken: multi-user.target still reached" has broken "multi-user.target: active"
check "broken: exactly the two units failed" has broken "failed units: orvane-merge.service orvane-writable.service "
check "broken: no overlays, no marker" has broken "marker: none"
check "broken: the merge's error at priority err" test "$(count 'set both ORVANE_VAR_LOWER and ORVANE_VAR_UPPER' -p err..err)" = 1
check "broken: the trigger's failure in the journal" test "$(count 'Execute failed: failed to trigger writable' -u orvane-writable.service)" = 1
check "broken: ... and the boot script's line at priority err" test "$(count 'orvane-writable trigger failed' -p err..err)" = 1
check "broken: the units' failure on the console" grep -q 'Failed to start.*orvane' "$work/broken.console"
cp "$work/boot.env.good" "$root/etc/orvane-ctl/boot.env"
# The broken configuration replaced by a working one again.
rm -f "$root/etc/orvane-ctl/writable.json"
nspawn_run orvane-writable enable -y --clean-data -d /usr,/opt >"$work/enable2.log" 2>&1 ||
  die "orvane-writable enable failed again: $(cat "$work/enable2.log")"

# boot.env is data: a command in it does not run, a misspelt name fails.
{
  echo 'ORVANE_VAR_LOWER=$(touch /orvane-env-ran)'
  cat "$work/boot.env.good"
} >"$root/etc/orvane-ctl/boot.env"
boot envcmd
check "boot.env with a command: the command did not run" test ! -e "$root/orvane-env-ran"
check "boot.env with a command: the merge unit failed" has envcmd "orvane-merge: failed exit-code"
check "boot.env with a command: file and line at priority err" test "$(count 'boot.env:1: ORVANE_VAR_LOWER: malformed value' -p err..err)" = 1
{
  cat "$work/boot.env.good"
  echo "ORVANE_MODIFICATON_MODE=copy"
} >"$root/etc/orvane-ctl/boot.env"
boot envtypo
typo_line=$(($(wc -l <"$work/boot.env.good") + 1))
check "boot.env with a misspelt name: the merge unit failed" has envtypo "orvane-merge: failed exit-code"
check "boot.env with a misspelt name: file and line at priority err" test "$(count "boot.env:$typo_line: unknown name \"ORVANE_MODIFICATON_MODE\"" -p err..err)" = 1
cp "$work/boot.env.good" "$root/etc/orvane-ctl/boot.env"

# change_deployment N: a change of usr and etc through the overlay, as the
# running system would make it; the views it shows go to expected-*.txt.
change_deployment() {
  unshare -m --propagation private env d="$s/deploy" repo="$repo" i="$1" bash -euo pipefail -c '
    . "$repo/scripts/lib/samples.sh"
    sample_change "$d/sysroot/usr:$d/data/usr:$d/sys/usr" "$d/overlay/usr-upper" "$d/expected-usr.txt" "
      echo boot $i >\"\$m/share/doc/cycle$i\"
      rm -f \"\$m/share/doc/cycle$((i - 1))\"
      echo line $i >>\"\$m/share/doc/notes\"
      [ $i -ne 4 ] || chmod 0600 \"\$m/share/doc/notes\"
      [ $i -ne 6 ] || { rm -rf \"\$m/local\" && mkdir -p \"\$m/local/lib\"; }
    "
    sample_change "$d/sysroot/etc:$d/data/etc:$d/sys/etc" "$d/overlay/etc-upper" "$d/expected-etc.txt" "
      echo conf $i >\"\$m/app/cycle.conf\"
    "
  '
}
# merged NAME: the boot NAME merged the change before it and left no copy,
# no trash and empty upper layers.
merged() {
  local n=$1
  check "$n: the merge unit succeeded" has "$n" "orvane-merge: active success"
  check "$n: usr shows the change" same "$s/deploy/expected-usr.txt" "$out/$n/usr-view.txt"
  check "$n: etc shows the change" same "$s/deploy/expected-etc.txt" "$out/$n/etc-view.txt"
  check "$n: the upper layers are empty" empty "$out/$n/deploy-upper-left.txt"
  check "$n: no copy or trash left" test "$(ls -A "$s/deploy/sysroot" | tr '\n' ' ')/ $(ls -A "$s/deploy/overlay" | tr '\n' ' ')" = "etc usr / etc-upper usr-upper "
}
for i in 1 2 3 4 5 6 7 8 9 10; do
  change_deployment "$i"
  boot "cycle$i"
  merged "cycle$i"
done

# A merge killed between the exchange of the lower tree and the move of the
# old one to the trash (at its first rename), then two boots.
change_deployment 11
for t in usr etc; do cp -a "$s/deploy/sysroot/$t" "$s/deploy/sysroot/$t.bak"; done
ln -sf "$root/usr/lib/orvane/orvane-static" "$work/orvane-init"
kill_status=0
private_run strace -f -qq -o /dev/null -e trace=rename -e inject=rename:signal=SIGKILL:when=1 \
  "$work/orvane-init" merge-modification "$s/deploy/sysroot/usr:$s/deploy/data/x:$s/deploy/sys/x" \
  "$s/deploy/overlay/usr-upper" >"$work/killed.log" 2>&1 || kill_status=$?
check "interrupted swap: the merge was killed" test "$kill_status" = 137
check "interrupted swap: the old tree is left under usr.bak" test -d "$s/deploy/sysroot/usr.bak"
boot heal1
merged heal1
check "heal1: the interrupted swap finished, with a warning" test "$(count 'was the old lower tree of an interrupted run' -p warning..warning)" = 1
change_deployment 12
boot heal2
merged heal2

# A copy merge of some 100000 entries: long enough for status lines.
for i in $(seq 1 100); do
  mkdir -p "$s/deploy/overlay/usr-upper/bulk/d$i"
  (cd "$s/deploy/overlay/usr-upper/bulk/d$i" && for j in $(seq 1 1000); do echo "$j" >"f$j"; done)
done
{
  grep -v '^ORVANE_MODIFICATION_MODE=' "$work/boot.env.good"
  echo "ORVANE_MODIFICATION_MODE=copy"
} >"$root/etc/orvane-ctl/boot.env"
touch "$root/etc/orvane-status-watch"
boot progress
rm -f "$root/etc/orvane-status-watch" "$root/orvane-status-seen"
rm -rf "$s/deploy/sysroot/usr/bulk"
cp "$work/boot.env.good" "$root/etc/orvane-ctl/boot.env"
check "progress: the merge unit succeeded" has progress "orvane-merge: active success"
check "progress: systemd had the merge's STATUS= lines" grep -q '^status seen: [1-9]' "$out/progress/state.txt"

# An upgrade of the package on the booted system.
cp "$deb" "$root/var/tmp/orvane.deb"
boot upgrade
rm -f "$root/var/tmp/orvane.deb"
check "upgrade: dpkg succeeded" has upgrade "upgrade: dpkg exit status 0"
check "upgrade: orvane-merge still active" has upgrade "after the upgrade orvane-merge: active"
check "upgrade: orvane-writable still active" has upgrade "after the upgrade orvane-writable: active"
check "upgrade: the overlays still mounted" has upgrade "after the upgrade overlays: /opt /usr "

# /var writable: the journal's open file on the overlay.
nspawn_run sh -c 'orvane-writable disable -y && orvane-writable enable -y --clean-data -d /usr,/opt,/var' \
  >"$work/enable-var.log" 2>&1 || die "enabling /var failed: $(cat "$work/enable-var.log")"
boot var
check "var: /var is an overlay" has var "overlays: /opt /usr /var "
check "var: the journal is on the overlay" has var "journal on: overlay"
check "var: journald's file is in the /var layer" grep -q '^journal files in the /var layer: [1-9]' "$out/var/state.txt"


echo "== QEMU: the static program in a busybox initramfs"
"$repo/scripts/lib/initramfs-test.sh" "$cache" "$mirror" "$work/qemu" "$root" && qemu_ok=1 || qemu_ok=0
check "initramfs: the merge ran before the root file system was in use" test "$qemu_ok" = 1
[ -f "$work/qemu/timing" ] && timings+=("$(cat "$work/qemu/timing")")

if ((vm)); then
  echo "== QEMU: dracut initramfs with the systemd units"
  "$repo/scripts/lib/dracut-vm-test.sh" "$cache" "$mirror" "$work/vm" "$deb" && vm_ok=1 || vm_ok=0
  check "dracut VM: the initrd units merged before the switch to the root" test "$vm_ok" = 1
  [ -f "$work/vm/timing" ] && timings+=("$(cat "$work/vm/timing")")
fi

# Last (the initramfs tests take the program from the system): a purge takes
# what the tools wrote in /etc/orvane-ctl with the package's own files, and
# leaves the administrator's.
echo "mine" >"$root/etc/orvane-ctl/notes.txt"
nspawn_run dpkg --purge orvane >"$work/purge.log" 2>&1 && purged=1 || purged=0
check "purge: dpkg succeeded" test "$purged" = 1
check "purge: the writable configuration is gone" test ! -e "$root/etc/orvane-ctl/writable.json"
check "purge: boot.env is gone" test ! -e "$root/etc/orvane-ctl/boot.env"
check "purge: the administrator's file stays" test "$(cat "$root/etc/orvane-ctl/notes.txt" 2>/dev/null)" = mine

echo "== timings"
printf '  %s\n' "${timings[@]}"
if ((failures)); then
  echo "boot-test: $failures check(s) failed (consoles and records in $work; run with --keep to keep them)" >&2
  exit 1
fi
echo "boot-test: all checks passed"
