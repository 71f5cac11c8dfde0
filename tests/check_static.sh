#!/bin/sh
# check_static.sh BINARY [MAX_BYTES]
# Fails when the given executable needs a program interpreter or shared
# libraries, or, when MAX_BYTES is given, when it is larger than that.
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
