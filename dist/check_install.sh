#!/bin/sh
# Installs the build tree into staging trees and checks what lands there:
#
#   check_install.sh BUILD_DIR EXPECTED_LIST static|nostatic
#
# 1. DESTDIR=stage, --prefix /usr: exactly the files of EXPECTED_LIST (links
#    with their targets, which must be relative for the two names), the
#    configuration directory in /etc, the boot files naming /usr paths, the
#    shipped settings file keeping the tools quiet (and its absence reported).
# 2. --prefix /opt/orvane: everything below it, the boot files naming it.
# 3. An install into a place that cannot be written fails.
set -eu
build=$1
expected=$2
static=${3:-static}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

listing() {
  (cd "$1" && find . -mindepth 1 \( -type l -printf '%p -> %l\n' \) -o \( -type d -printf '%p/\n' \) \
    -o -printf '%p\n' | LC_ALL=C sort)
}

# 1. The system prefix.
if ! DESTDIR="$work/usr" cmake --install "$build" --prefix /usr >"$work/log" 2>&1; then
  cat "$work/log" >&2
  fail "cmake --install --prefix /usr failed"
fi
grep -v '^#' "$expected" | { if [ "$static" = static ]; then cat; else grep -v orvane-static; fi; } |
  LC_ALL=C sort >"$work/want"
listing "$work/usr" >"$work/got"
diff -u "$work/want" "$work/got" || fail "the installed files differ from $expected"
for tool in orvane-init orvane-writable; do
  [ "$(readlink "$work/usr/usr/bin/$tool")" = orvane ] || fail "usr/bin/$tool is not a relative link to orvane"
  out=$("$work/usr/usr/bin/$tool" --version 2>/dev/null) || fail "$tool --version failed"
  case "$out" in
    "$tool version "[0-9]*) ;;
    *) fail "$tool --version printed: $out" ;;
  esac
done
# The shipped settings file silences the start of every run; without it the
# tools still say that it is missing. Run in a mount namespace of its own,
# with empty file systems over /etc and /root, so that the host's stay out.
settings() {
  unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /etc && mount -t tmpfs tmpfs /root || exit 125
    if [ -n "$1" ]; then mkdir /etc/orvane-ctl && cp "$1" /etc/orvane-ctl/ || exit 125; fi
    "$2" --version >/dev/null' sh "$@"
}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the settings file run needs root (a mount namespace)" >&2
else
  conf="$work/usr/etc/orvane-ctl/orvane-ctl.conf"
  for tool in orvane-init orvane-writable; do
    settings "$conf" "$work/usr/usr/bin/$tool" 2>"$work/err" || fail "$tool --version failed with the settings file"
    [ ! -s "$work/err" ] || fail "$tool printed with the shipped settings file: $(cat "$work/err")"
  done
  settings "" "$work/usr/usr/bin/orvane-init" 2>"$work/err" || fail "orvane-init --version failed without the settings file"
  [ "$(grep -c 'Failed to load config:' "$work/err")" -eq 2 ] ||
    fail "without the settings file, not the two warnings: $(cat "$work/err")"
fi
grep -qx 'ExecStart=/usr/lib/orvane/orvane-boot merges' "$work/usr/usr/lib/systemd/system/orvane-merge.service" ||
  fail "orvane-merge.service does not run /usr/lib/orvane/orvane-boot"
grep -q '^env_file=.*/etc/orvane-ctl/boot.env}$' "$work/usr/usr/lib/orvane/orvane-boot" ||
  fail "orvane-boot does not read /etc/orvane-ctl/boot.env"
sh -n "$work/usr/usr/lib/orvane/orvane-boot" || fail "orvane-boot does not parse"
bash -n "$work/usr/usr/lib/dracut/modules.d/50orvane/module-setup.sh" || fail "module-setup.sh does not parse"
if grep -rlI '@[A-Z]*@' "$work/usr" >"$work/unfilled"; then
  fail "unfilled placeholders in: $(cat "$work/unfilled")"
fi

# 2. Another prefix: nothing outside it, and the boot files name it.
if ! DESTDIR="$work/opt" cmake --install "$build" --prefix /opt/orvane >"$work/log" 2>&1; then
  cat "$work/log" >&2
  fail "cmake --install --prefix /opt/orvane failed"
fi
[ "$(ls -A "$work/opt")" = opt ] || fail "files outside /opt: $(ls -A "$work/opt")"
[ -d "$work/opt/opt/orvane/etc/orvane-ctl" ] || fail "no etc/orvane-ctl below the prefix"
[ -f "$work/opt/opt/orvane/etc/orvane-ctl/orvane-ctl.conf" ] || fail "no settings file below the prefix"
grep -qx 'ExecStart=/opt/orvane/lib/orvane/orvane-boot writable' \
  "$work/opt/opt/orvane/lib/systemd/system/orvane-writable.service" ||
  fail "orvane-writable.service does not name /opt/orvane/lib/orvane/orvane-boot"
grep -qx 'bindir=/opt/orvane/bin' "$work/opt/opt/orvane/lib/orvane/orvane-boot" ||
  fail "orvane-boot does not run the tools below /opt/orvane"
[ -L "$work/opt/opt/orvane/bin/orvane-init" ] || fail "no orvane-init link below /opt/orvane"

# 3. A failing step fails the install: the staging tree is a regular file.
: >"$work/file"
if DESTDIR="$work/file/stage" cmake --install "$build" --prefix /usr >"$work/log" 2>&1; then
  fail "an install into an impossible place succeeded"
fi

[ "$status" -eq 0 ] && echo "install: staging trees as expected"
exit "$status"
