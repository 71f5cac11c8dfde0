#!/usr/bin/env bash
# Runs the boot script dist/orvane-boot.in as installed, on trees below a
# temporary root directory:
#
#   boot_script_test.sh SOURCE_DIR BINARY env|ten-boots-link|ten-boots-copy|ten-boots-move|moved-changes
#
# env: boot.env is data: each row of a table of files gives the exit status,
#   a line of standard error and (for the files it accepts) the arguments the
#   tool is started with; nothing in a file ever runs.
# ten-boots-MODE: ten boots in a row, each with new changes collected through
#   the kernel's overlay, each merged by the boot script alone (it prepares
#   the copies and removes the trash): after each, the deployment without its
#   upper layer shows what the overlay showed, and nothing else is left.
# moved-changes: a move merge stopped after it moved the changes into the
#   prepared copies is finished by the next boot, the upper directories empty.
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
      "a path that climbs out of the root|ORVANE_MODIFICATION_UPPER=/x/../../usr|1|boot.env:1: ORVANE_MODIFICATION_UPPER: a path may not hold a . or .. component: \"/x/../../usr\""
      "a piece that climbs|ORVANE_MODIFICATION_LOWER=/a:/b/x:/c/../x|1|boot.env:1: ORVANE_MODIFICATION_LOWER: a path may not hold a . or .. component: \"/c/../x\""
      "a dot component|ORVANE_VAR_LOWER=/var/./lower|1|boot.env:1: ORVANE_VAR_LOWER: a path may not hold a . or .. component"
      "the root itself|ORVANE_MODIFICATION_UPPER=//|1|boot.env:1: ORVANE_MODIFICATION_UPPER may not be / itself"
      "the root itself as a piece|ORVANE_MODIFICATION_LOWER=/:/b/x:/c/x|1|boot.env:1: ORVANE_MODIFICATION_LOWER: a path may not be / itself"
      "an upper directory that does not exist|ORVANE_MODIFICATION_LOWER=\"/dep loy/sysroot/usr:/dep loy/data/x:/dep loy/sys/x\"
ORVANE_MODIFICATION_UPPER=/dep/usr-uper|1|merge-modification: the usr upper directory $t/root/dep/usr-uper (ORVANE_MODIFICATION_UPPER in $t/boot.env) does not exist"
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
    # An error line carries the journal's priority only when standard error is
    # the stream JOURNAL_STREAM names.
    printf 'touch %s\n' "$t/ran" >"$t/boot.env"
    : >"$t/err"
    stream=$(stat -c %d:%i "$t/err")
    for js in "$stream" 1:1; do
      st=0
      JOURNAL_STREAM=$js boot || st=$?
      want="orvane-boot: $t/boot.env:1: not a NAME=value line"
      [ "$js" = "$stream" ] && want="<3>$want"
      [ "$st" = 1 ] && grep -q "^$(printf '%s' "$want" | sed 's/[][\.*^$/]/\\&/g')" "$t/err" ||
        fail "JOURNAL_STREAM=$js: exit status $st: $(cat "$t/err")"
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

    # busybox's cp drops the attributes: first in the path (as in a busybox
    # initramfs, whose shell may prefer it even to the path), the full cp is
    # used by its path; with no full cp at all the preparation fails rather
    # than leave a copy without them.
    bb=$(command -v busybox || true)
    if [ -n "$bb" ]; then
      mkdir -p "$t/bb"
      ln -sf "$bb" "$t/bb/cp"
      for sh in sh "$bb sh"; do
        rm -rf "$d/sysroot/usr.bak" "$d/sysroot/etc.bak"
        st=0
        PATH=$t/bb:$PATH ORVANE_BOOT_ROOT=$root ORVANE_BOOT_ENV=$t/boot.env $sh "$t/orvane-boot" \
          merge-modification >"$t/out" 2>"$t/err" || st=$?
        [ "$st" = 0 ] && [ "$(getfattr --absolute-names -n trusted.t --only-values "$d/sysroot/etc.bak/app")" = v ] ||
          fail "busybox cp first ($sh): exit status $st: $(cat "$t/err")"
      done
      rm -rf "$d/sysroot/usr.bak" "$d/sysroot/etc.bak"
      full=$(realpath /usr/bin/cp)
      mount --bind "$bb" "$full"
      st=0
      PATH=$t/bb:$PATH boot || st=$?
      umount "$full"
      [ "$st" = 1 ] && grep -qF "merge-modification: cannot prepare $d/sysroot/usr.bak" "$t/err" ||
        fail "busybox cp only: exit status $st: $(cat "$t/err")"
      [ ! -e "$d/sysroot/usr.bak" ] && [ ! -e "$d/sysroot/usr.prepare.trash" ] || fail "busybox cp only: a copy was left"
    else
      echo "SKIP busybox cp: no busybox"
    fi

    # Repeated and trailing slashes, in the values and the root, name the
    # same directories: the same arguments, the copies beside the lower
    # directories (never inside them).
    rm -rf "$d/sysroot/usr.bak" "$d/sysroot/etc.bak"
    printf '%s\n' 'ORVANE_MODIFICATION_LOWER="//dep loy/sysroot//usr/:/dep loy/data/x:/dep loy//sys/x/"' \
      "ORVANE_MODIFICATION_UPPER='/dep loy/overlay/usr-upper//'" ORVANE_MODIFICATION_WORK_DIR=/work/ \
      ORVANE_MODIFICATION_MODE=link >"$t/boot.env"
    root="$t/root//" boot || fail "slashes: $(cat "$t/err")"
    [ "$(cat "$t/args")" = "$expected" ] || fail "slashes: arguments: $(cat "$t/args")"
    [ -d "$d/sysroot/usr.bak" ] && [ -d "$d/sysroot/etc.bak" ] || fail "slashes: no prepared copies beside the lower directories"
    [ -z "$(find "$d/sysroot/usr" "$d/sysroot/etc" -name '*.bak' -o -name '*.trash')" ] ||
      fail "slashes: copies inside the lower directories"
    # A relative root is refused: it would name trees below the working directory.
    st=0
    (cd "$t" && ORVANE_BOOT_ROOT=root ORVANE_BOOT_ENV=$t/boot.env sh "$t/orvane-boot" merge-modification) \
      >"$t/out" 2>"$t/err" || st=$?
    [ "$st" = 1 ] && grep -qF 'ORVANE_BOOT_ROOT must be an absolute path' "$t/err" ||
      fail "a relative root: exit status $st: $(cat "$t/err")"

    # The trash is the tool's own names only; a symbolic link at one is
    # removed, never what it leads to; a file system mounted in the trash is
    # left alone.
    printf '%s' "$good" >"$t/boot.env"
    mkdir -p "$t/target" "$d/sysroot/usr.trash/m" "$d/sysroot/usr.0123456789ab.trash/x" "$d/sysroot/usr.mine.trash" \
      "$d/sysroot/etc.prepare.trash" "$d/overlay/tmp-upper-usr-a1b2c3d4e5f6.trash" "$d/overlay/tmp-upper-usr-notes.trash"
    echo keep >"$t/target/f"
    ln -s "$t/target" "$d/sysroot/etc.trash"
    mount -t tmpfs tmpfs "$d/sysroot/usr.trash/m"
    echo mounted >"$d/sysroot/usr.trash/m/f"
    boot || fail "trash: $(cat "$t/err")"
    for gone in usr.0123456789ab.trash etc.prepare.trash etc.trash ../overlay/tmp-upper-usr-a1b2c3d4e5f6.trash; do
      [ ! -e "$d/sysroot/$gone" ] && [ ! -L "$d/sysroot/$gone" ] || fail "trash: $gone is still there"
    done
    [ -d "$d/sysroot/usr.mine.trash" ] && [ -d "$d/overlay/tmp-upper-usr-notes.trash" ] ||
      fail "trash: a directory that is not the tool's trash was removed"
    [ "$(cat "$t/target/f")" = keep ] || fail "trash: the target of a symbolic link was removed"
    [ "$(cat "$d/sysroot/usr.trash/m/f" 2>&1)" = mounted ] || fail "trash: a file system mounted in the trash was emptied"
    grep -qF "not removing the trash $d/sysroot/usr.trash: a file system is mounted in it" "$t/err" ||
      fail "trash: no line for the trash with a mount in it: $(cat "$t/err")"
    umount "$d/sysroot/usr.trash/m"
    rm -rf "$d/sysroot/usr.trash" "$d/sysroot/usr.mine.trash" "$d/overlay/tmp-upper-usr-notes.trash"
    # The same through a root reached by a symbolic link: the mount table
    # names the mount without it.
    ln -s "$t/root" "$t/root-link"
    mkdir -p "$d/sysroot/usr.trash/m"
    mount -t tmpfs tmpfs "$d/sysroot/usr.trash/m"
    echo mounted >"$d/sysroot/usr.trash/m/f"
    root=$t/root-link boot || fail "trash through a link: $(cat "$t/err")"
    [ "$(cat "$d/sysroot/usr.trash/m/f" 2>&1)" = mounted ] ||
      fail "trash through a link: a file system mounted in the trash was emptied"
    grep -qF "not removing the trash $t/root-link/dep loy/sysroot/usr.trash: a file system is mounted in it" "$t/err" ||
      fail "trash through a link: no line for the trash with a mount in it: $(cat "$t/err")"
    umount "$d/sysroot/usr.trash/m"
    rm -rf "$d/sysroot/usr.trash"

    # A second run while one works on the trees fails at once and changes
    # nothing (here the lock of the first is held by this shell).
    mkdir -p "$d/sysroot/usr.trash"
    rm -f "$t/args"
    exec 8<"$t/boot.env"
    flock -n 8
    st=0
    boot || st=$?
    exec 8<&-
    [ "$st" = 1 ] && grep -qF "another run of the boot merge is working on these trees" "$t/err" ||
      fail "a second run: exit status $st: $(cat "$t/err")"
    [ -d "$d/sysroot/usr.trash" ] && [ ! -e "$t/args" ] || fail "a second run changed something"
    boot && [ ! -e "$d/sysroot/usr.trash" ] || fail "the run after the lock: $(cat "$t/err")"

    # An overlay mounted on the layers: merging would swap its upper
    # directory away while it goes on writing there.
    mkdir -p "$t/ovl-work" "$t/ovl"
    mount -t overlay overlay -o "lowerdir=$d/sys/usr,upperdir=$d/overlay/usr-upper,workdir=$t/ovl-work" "$t/ovl"
    rm -f "$t/args"
    st=0
    boot || st=$?
    umount "$t/ovl"
    [ "$st" = 1 ] && grep -qF "merge-modification: $d/overlay/usr-upper is a layer of the overlay mounted on $t/ovl" "$t/err" ||
      fail "an overlay on the layers: exit status $st: $(cat "$t/err")"
    [ ! -e "$t/args" ] || fail "an overlay on the layers: the merge ran"
    # The same with the root reached through a symbolic link.
    mount -t overlay overlay -o "lowerdir=$d/sys/usr,upperdir=$d/overlay/usr-upper,workdir=$t/ovl-work" "$t/ovl"
    st=0
    root=$t/root-link boot || st=$?
    umount "$t/ovl"
    [ "$st" = 1 ] && grep -qF "is a layer of the overlay mounted on $t/ovl" "$t/err" ||
      fail "an overlay on the layers, root through a link: exit status $st: $(cat "$t/err")"
    [ ! -e "$t/args" ] || fail "an overlay on the layers, root through a link: the merge ran"
    rm -rf "$t/ovl-work"

    # In the job of both merges a mistake in the first one's variables ends
    # only it: the second runs, and the job fails.
    { printf '%s\n' "$good"; echo ORVANE_VAR_LOWER=/var-lower; } >"$t/boot.env"
    rm -f "$t/args"
    st=0
    ORVANE_BOOT_ROOT=$root ORVANE_BOOT_ENV=$t/boot.env sh "$t/orvane-boot" merges >"$t/out" 2>"$t/err" || st=$?
    [ "$st" = 1 ] && grep -qF "set both ORVANE_VAR_LOWER and ORVANE_VAR_UPPER" "$t/err" ||
      fail "merges: exit status $st: $(cat "$t/err")"
    [ -e "$t/args" ] || fail "merges: the modification merge did not run after the first failed"
    # A file that cannot be read as data fails that job once, naming the line,
    # and runs nothing.
    { printf '%s\n' "$good"; echo ORVANE_MODIFICATON_MODE=copy; } >"$t/boot.env"
    rm -f "$t/args"
    st=0
    ORVANE_BOOT_ROOT=$root ORVANE_BOOT_ENV=$t/boot.env sh "$t/orvane-boot" merges >"$t/out" 2>"$t/err" || st=$?
    [ "$st" = 1 ] && [ "$(grep -c 'unknown name "ORVANE_MODIFICATON_MODE"' "$t/err")" = 1 ] ||
      fail "merges with a misspelt name: exit status $st: $(cat "$t/err")"
    [ ! -e "$t/args" ] || fail "merges with a misspelt name: a merge ran"

    # A root mounted read-only (a space in its name, which /proc/mounts
    # writes escaped) is writable for the merge and read-only again after.
    rr="$t/ro root"
    mkdir -p "$rr"
    mount -t tmpfs tmpfs "$rr"
    root=$rr deployment "/dep loy"
    echo change >"$rr/dep loy/overlay/usr-upper/f"
    mount -o remount,ro "$rr"
    printf '%s' "$good" >"$t/boot.env"
    root=$rr boot || fail "a read-only root: $(cat "$t/err")"
    [ -d "$rr/dep loy/sysroot/usr.bak" ] || fail "a read-only root: no prepared copy"
    ! touch "$rr/probe" 2>/dev/null || fail "a read-only root is writable after the merge"
    umount "$rr"
    [ "$failures" -ne 0 ] || echo "ok   paths, trash, one run at a time, mounted layers, both merges, a read-only root"
    ;;
  moved-changes)
    # In the move mode a run stopped during its merge leaves changes moved
    # out of the upper directories in the prepared copies: with the upper
    # directories empty now, the next boot still merges them.
    mkdir -p "$t/bin"
    ln -s "$binary" "$t/bin/orvane-init"
    install_script "$t/bin"
    root=$t/root
    mkdir -p "$root"
    mount -t tmpfs -o mode=0755 tmpfs "$root"
    deployment /d
    d=$root/d
    printf '%s\n' ORVANE_MODIFICATION_LOWER=/d/sysroot/usr:/d/data/x:/d/sys/x \
      ORVANE_MODIFICATION_UPPER=/d/overlay/usr-upper ORVANE_MODIFICATION_MODE=move >"$t/boot.env"
    cp -al "$d/sysroot/usr" "$d/sysroot/usr.bak"
    cp -al "$d/sysroot/etc" "$d/sysroot/etc.bak"
    echo moved >"$d/sysroot/etc.bak/hostname"
    st=0
    boot || st=$?
    [ "$st" -eq 0 ] || fail "exit status $st: $(cat "$t/out" "$t/err")"
    [ "$(cat "$d/sysroot/etc/hostname" 2>&1)" = moved ] || fail "the moved change is not in the lower directory: $(cat "$t/out")"
    [ "$(ls -A "$d/sysroot" | tr '\n' ' ')" = "etc usr " ] || fail "left over: $(ls -A "$d/sysroot")"
    umount "$t/root"
    [ "$failures" -ne 0 ] || echo "ok   moved changes merged"
    ;;
  ten-boots-*)
    mode=${case#ten-boots-}
    mkdir -p "$t/bin"
    ln -s "$binary" "$t/bin/orvane-init"
    install_script "$t/bin"
    root=$t/root
    d=$root/d
    # The layers on their own file system, as on a machine.
    mkdir -p "$t/root"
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
