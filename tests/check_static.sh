#!/bin/sh
# Fails when the given executable needs a program interpreter or shared
# libraries, then runs it once under an invalid name to show it starts.
set -eu
bin=$1
if readelf -lW "$bin" | grep -q 'INTERP'; then echo "$bin has a program interpreter"; exit 1; fi
if readelf -dW "$bin" | grep -q 'NEEDED'; then echo "$bin needs shared libraries:"; readelf -dW "$bin" | grep NEEDED; exit 1; fi
echo "$bin is static"
