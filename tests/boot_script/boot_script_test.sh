#!/usr/bin/env bash
# Runs the boot script dist/orvane-boot.in as installed, on trees below a
# temporary root directory:
#
#   boot_script_test.sh SOURCE_DIR BINARY env|ten-boots-link|ten-boots-copy|ten-boots-move
#
# env: boot.env is data: each row of a table of files gives the exit status,
#   a line of standard error and (for the files it accepts) the arguments the
#   tool is started with; nothing in a file ever runs.
# ten-boots-MODE: ten boots in a row, each with new changes collected through
#   the kernel's overlay, each merged by the boot script alone (it prepares
#   the copies and removes the trash): after each, the deployment without its
#   upper layer shows what the overlay showed, and nothing else is left.
# Needs root; runs in a private mount namespace with its own /run.
set -euo pipefail
src=$1
binary=$(realpath "$2")
case=$3
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (overlay mounts, trusted.* attributes, a private mount namespace)"
  exit 77
fi
if [ -z "${ORVANE_BOOT_SCRIPT_TEST_NS:-}" ]; then
  exec unshare -m --propagation private env ORVANE_BOOT_SCRIPT_TEST_NS=1 "$0" "$@"
fi
mount -t tmpfs -o mode=0755 tmpfs /run
t=$(mktemp -d /tmp/orvane-boot-script-XXXXXX)
trap 'for m in "$t"/m-* "$t/root"; do umount -l "$m" 2>/dev/null || true; done; rm -rf "$t"' EXIT
. "$src/scripts/lib/samples.sh"

# install BINDIR: the script as installed with its tools in BINDIR.
install_script() {
  sed -e "s|@BINDIR@|$1|" -e 's|@SYSCONFDIR@|/etc|' "$src/dist/orvane-boot.in" >"$t/orvane-boot"
}
boot() {
  ORVANE_BOOT_ROOT=$root ORVANE_BOOT_ENV=$t/boot.env sh "$t/orvane-boot" merge-modification \
    >"$t/out" 2>"$t/err"
}
failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

# A deployment below $root ($1 names its directory there).
deployment() {
  local d=$root$1
  mkdir -p "$d/sys/usr/bin" "$d/sys/etc" "$d/data/usr" "$d/data/etc" "$d/sysroot/usr/share/doc" \
    "$d/sysroot/etc/app" "$d/overlay/usr-upper" "$d/overlay/etc-upper"
  echo tool >"$d/sys/usr/bin/tool"
  echo conf >"$d/sys/etc/base.conf"
  echo a >"$d/sysroot/usr/share/doc/a"
  echo x >"$d/sysroot/etc/app/x"
}

case $case in
  env)
    # The tool records its arguments and succeeds.
    mkdir -p "$t/fake"
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" >%s/args\n' "$t" >"$t/fake/orvane-init"
    chmod 0755 "$t/fake/orvane-init"
    install_script "$t/fake"
    root=$t/root
    deployment "/dep loy"
    echo change >"$root/dep loy/overlay/usr-upper/f"
    setfattr -n trusted.t -v v "$root/dep loy/sysroot/etc/app"
    good='# a comment, then a blank line

  ORVANE_MODIFICATION_LOWER="/dep loy/sysroot/usr:/dep loy/data/x:/dep loy/sys/x"
ORVANE_MODIFICATION_UPPER='"'"'/dep loy/overlay/usr-upper'"'"'
ORVANE_MODIFICATION_WORK_DIR=/work
ORVANE_MODIFICATION_MODE=link'
    # name | file | status | a line of standard error
    rows=(
      "quotes, comments, blank lines, spaces in values|$good|0|"
      "empty file||0|merge-modification: nothing to do"
      "a command substitution|ORVANE_MODIFICATION_MODE=\$(touch $t/ran)|1|boot.env:1: ORVANE_MODIFICATION_MODE: malformed value"
      "a command|touch $t/ran|1|boot.env:1: not a NAME=value line: touch $t/ran"
      "a command after a value|ORVANE_VAR_LOWER=/x;touch $t/ran|1|boot.env:1: ORVANE_VAR_LOWER: malformed value"
      "a command in double quotes|ORVANE_VAR_LOWER=\"/x\$(touch $t/ran)\"|1|boot.env:1: ORVANE_VAR_LOWER: a double-quoted value may not hold"
      "a misspelt name|# first
ORVANE_MODIFICATON_UPPER=/x|1|boot.env:2: unknown name \"ORVANE_MODIFICATON_UPPER\""
      "a relative path|ORVANE_MODIFICATION_UPPER=overlay/usr-upper|1|boot.env:1: ORVANE_MODIFICATION_UPPER must be an absolute path, not \"overlay/usr-upper\""
      "a relative piece|ORVANE_MODIFICATION_LOWER=/a:b/x:/c/x|1|boot.env:1: ORVANE_MODIFICATION_LOWER: every path must be absolute, not \"b/x\""
      "spaces without quotes|ORVANE_VAR_LOWER=/a b|1|boot.env:1: ORVANE_VAR_LOWER: malformed value"
      "an unknown mode|ORVANE_MODIFICATION_MODE=hardlink|1|boot.env:1: ORVANE_MODIFICATION_MODE must be link, copy or move, not hardlink"
    )
    for row in "${rows[@]}"; do
      IFS='|' read -r -d '' name file status line <<<"$row" || true
      line=${line%$'\n'}
      printf '%s' "$file" >"$t/boot.env"
      rm -f "$t/args" "$t/ran"
      st=0
      boot || st=$?
      [ "$st" = "$status" ] || fail "$name: exit status $st, not $status: $(cat "$t/err")"
      [ -z "$line" ] || grep -qF -- "$line" "$t/err" "$t/out" || fail "$name: no line \"$line\" in: $(cat "$t/err" "$t/out")"
      [ ! -e "$t/ran" ] || fail "$name: a command in boot.env ran"
      [ "$failures" -ne 0 ] || echo "ok   $name"
    done
    # The shipped file, all comments, reads cleanly.
    cp "$src/dist/etc/orvane-ctl/boot.env" "$t/boot.env"
    boot || fail "the shipped boot.env: $(cat "$t/err")"
    grep -q "merge-modification: nothing to do" "$t/out" || fail "the shipped boot.env: $(cat "$t/out")"
    # The accepted file's arguments, one per line.
    printf '%s' "$good" >"$t/boot.env"
    boot || fail "the good file: $(cat "$t/err")"
    d="$root/dep loy"
    expected="merge-modification
--mode
link
--work-dir
$root/work
$d/sysroot/usr:$d/data/x:$d/sys/x
$d/overlay/usr-upper"
    [ "$(cat "$t/args")" = "$expected" ] || fail "arguments: $(cat "$t/args")"
    # The copies were prepared (the tool here merges nothing).
    [ -d "$d/sysroot/usr.bak" ] && [ -d "$d/sysroot/etc.bak" ] || fail "no prepared copies"
    # In the link mode they share the files of the lower directories.
    [ "$(stat -c %i "$d/sysroot/usr.bak/share/doc/a")" = "$(stat -c %i "$d/sysroot/usr/share/doc/a")" ] ||
      fail "the link mode's copy does not share its files"
    [ "$(getfattr --absolute-names -n trusted.t --only-values "$d/sysroot/etc.bak/app")" = v ] ||
      fail "the copy lost a directory's attribute"
    ;;
  ten-boots-*)
    mode=${case#ten-boots-}
    mkdir -p "$t/bin"
    ln -s "$binary" "$t/bin/orvane-init"
    install_script "$t/bin"
    root=$t/root
    deployment /d
    d=$root/d
    # The layers on their own file system, as on a machine.
    mount -t tmpfs -o mode=0755 tmpfs "$t/root"
    deployment /d
    cat >"$t/boot.env" <<EOT
ORVANE_MODIFICATION_LOWER=/d/sysroot/usr:/d/data/x:/d/sys/x
ORVANE_MODIFICATION_UPPER=/d/overlay/usr-upper
ORVANE_MODIFICATION_MODE=$mode
EOT
    mkdir -p "$t/work"
    for i in 1 2 3 4 5 6 7 8 9 10; do
      mkdir -p "$d/work-usr" "$d/work-etc"
      # The changes of this boot, through the kernel's overlay.
      for s in usr etc; do
        m=$t/m-$s
        mkdir -p "$m"
        mount -t overlay overlay \
          -o "lowerdir=$d/sysroot/$s:$d/data/$s:$d/sys/$s,upperdir=$d/overlay/$s-upper,workdir=$d/work-$s,metacopy=off" "$m"
        if [ "$s" = usr ]; then
          echo "boot $i" >"$m/share/doc/new$i"
          echo "line $i" >>"$m/share/doc/a"
          rm -f "$m/share/doc/new$((i - 1))"
          if [ "$i" -eq 5 ]; then
            rm -rf "$m/share/doc" && mkdir "$m/share/doc" && echo fresh >"$m/share/doc/a"
          fi
          [ "$i" -ne 7 ] || rm "$m/bin/tool"
          [ "$i" -ne 8 ] || chmod 0700 "$m/share/doc/a"
        else
          echo "conf $i" >"$m/app/c$i"
          [ "$i" -ne 3 ] || rm "$m/base.conf"
          [ "$i" -ne 4 ] || ln -s c4 "$m/app/link"
        fi
        sample_view "$m" >"$t/expected-$s"
        umount "$m"
      done
      rm -rf "$d/work-usr" "$d/work-etc"
      st=0
      boot || st=$?
      [ "$st" -eq 0 ] || fail "boot $i: exit status $st: $(cat "$t/out" "$t/err")"
      for s in usr etc; do
        sample_stack_view "$d/sysroot/$s:$d/data/$s:$d/sys/$s" >"$t/seen-$s"
        diff -u "$t/expected-$s" "$t/seen-$s" >&2 || fail "boot $i: $s differs from the overlay's view before the merge"
        [ -z "$(ls -A "$d/overlay/$s-upper")" ] || fail "boot $i: the $s upper is not empty"
      done
      left="$(ls -A "$d/sysroot") / $(ls -A "$d/overlay" | tr '\n' ' ')"
      [ "$left" = "$(printf 'etc\nusr') / etc-upper usr-upper " ] || fail "boot $i: left over: $left"
      [ "$failures" -ne 0 ] || echo "ok   boot $i ($mode)"
    done
    umount "$t/root"
    ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all passed"
