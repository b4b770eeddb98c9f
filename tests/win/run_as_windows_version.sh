#!/bin/sh
# Runs a Windows program with Wine reporting the given Windows version to that program alone
# (an AppDefaults entry keyed by its file name), then removes the entry.
# Usage: run_as_windows_version.sh WINE_RUN PROGRAM.exe VERSION [ARGUMENTS...]
set -eu
run=$1
program=$2
version=$3
shift 3
key="HKCU\\Software\\Wine\\AppDefaults\\$(basename "$program")"
"$run" reg add "$key" /v Version /d "$version" /f >/dev/null
status=0
"$run" "$program" "$@" || status=$?
"$run" reg delete "$key" /f >/dev/null
exit $status
