#!/bin/sh
# Builds a target that must not link, and checks that the linker refused it for the reason given.
# Usage: expect_link_failure.sh CMAKE BUILD_DIR TARGET PATTERN
set -u
cmake=$1
build=$2
target=$3
pattern=$4
output=$("$cmake" --build "$build" --target "$target" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -eq 0 ]; then
  echo "FAIL: $target linked"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -q -- "$pattern"; then
  echo "FAIL: $target failed, but not with \"$pattern\""
  exit 1
fi
echo "passed: the link stopped at \"$pattern\""
