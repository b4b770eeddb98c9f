#!/bin/sh
# Fails when the linker map of a program shows a member of libstdc++'s iostreams or locale
# machinery: a single string stream brings close to 900 KiB of it in, even stripped.
# Usage: check_no_iostreams.sh PROGRAM.map
set -eu
members=$(grep -oE 'libstdc\+\+\.a\((ios|globals_io|locale|codecvt|c\+\+locale|[a-z]*stream)[^)]*\.o\)' "$1" | sort -u || true)
if [ -n "$members" ]; then
  echo "FAIL: $1 links iostreams:"
  echo "$members"
  exit 1
fi
echo "no iostreams in $1"
