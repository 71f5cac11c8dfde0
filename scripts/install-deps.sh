#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo, the lint
# step, the benchmarks and the fuzz script use, when missing; then checks that
# every program they run can be found, and stops with one line naming the
# first one that cannot (and its package).
set -euo pipefail

# Libraries and headers the build links against.
libs=(libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libpcre2-dev
      libclang-rt-14-dev)

# Programs that are run (the build, the tests, the package step and the boot
# test), with the package that provides each; one "program
# package" pair a line. An absolute path is checked as it stands: the tests
# run those by path.
programs="
c++ g++
cmake cmake
make make
git git
readelf binutils
bash bash
truncate coreutils
md5sum coreutils
find findutils
diff diffutils
unshare util-linux
/usr/sbin/blkid util-linux
mount mount
umount mount
losetup mount
mkfs.ext4 e2fsprogs
mkfs.xfs xfsprogs
mkfs.btrfs btrfs-progs
zsh zsh
fish fish
clang-format clang-format
clang-tidy-16 clang-tidy-16
clang++ clang
rsync rsync
ccache ccache
strace strace
perf linux-perf
python3 python3
bc bc
/usr/bin/time time
dpkg-buildpackage dpkg-dev
dh debhelper
lintian lintian
man man-db
mmdebstrap mmdebstrap
systemd-nspawn systemd-container
journalctl systemd
qemu-system-x86_64 qemu-system-x86
/bin/busybox busybox-static
cpio cpio
gzip gzip
debugfs e2fsprogs
setfattr attr
getfattr attr
"

pkgs=("${libs[@]}")
while read -r prog pkg; do
  [ -n "$prog" ] && pkgs+=("$pkg")
done <<<"$programs"

missing=()
for p in $(printf '%s\n' "${pkgs[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run scripts/install-deps.sh as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The tests find programs through PATH (mkfs.* and losetup live in /usr/sbin,
# which an ordinary user's PATH may lack).
while read -r prog pkg; do
  [ -n "$prog" ] || continue
  if ! command -v "$prog" >/dev/null 2>&1; then
    echo "missing program: $prog (Debian package $pkg; not installed or not on PATH=$PATH)" >&2
    exit 1
  fi
done <<<"$programs"

