#!/bin/sh
# check_static.sh BINARY [MAX_BYTES]
# Fails when the given executable needs a program interpreter or shared
# libraries, or, when MAX_BYTES is given, when it is larger than that; then
# runs it once, as `orvane-init --help`, to show that it starts: it must exit
# 0 and print the tool's usage.
set -eu
bin=$1
max=${2:-}
if readelf -lW "$bin" | grep -q 'INTERP'; then echo "$bin has a program interpreter"; exit 1; fi
if readelf -dW "$bin" | grep -q 'NEEDED'; then echo "$bin needs shared libraries:"; readelf -dW "$bin" | grep NEEDED; exit 1; fi
echo "$bin is static"
size=$(stat -c %s "$bin")
if [ -n "$max" ]; then
  if [ "$size" -gt "$max" ]; then echo "$bin has $size bytes, more than $max"; exit 1; fi
  echo "$bin has $size bytes (at most $max)"
fi

# The program chooses its tool by the name it was started under.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s "$(readlink -f "$bin")" "$dir/orvane-init"
status=0
"$dir/orvane-init" --help >"$dir/out" 2>"$dir/err" </dev/null || status=$?
if [ "$status" -ne 0 ]; then
  echo "orvane-init --help exited with status $status; standard error:"
  cat "$dir/err"
  exit 1
fi
if ! grep -qx '  orvane-init \[flags\]' "$dir/out" ||
  ! grep -qx 'This tool is used for initialization operations during system boot.' "$dir/out"; then
  echo "orvane-init --help did not print the tool's usage; it printed:"
  cat "$dir/out"
  exit 1
fi
echo "$bin starts: orvane-init --help exits 0 with the tool's usage"
