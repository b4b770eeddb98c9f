#!/bin/sh
# Runs a Windows program with Wine reporting the given Windows version to that program alone
# (an AppDefaults entry keyed by its file name), then removes the entry.
#
# Each "--current-version VIEW NAME VALUE" before the program's arguments sets the value NAME of
# HKLM\Software\Microsoft\Windows NT\CurrentVersion in registry view VIEW (32 or 64) to the text
# VALUE for the run, or removes it for the run when VALUE is "-"; what was there is put back
# afterwards. Tests that use it share a lock on that key.
#
# Usage: run_as_windows_version.sh WINE_RUN PROGRAM.exe VERSION
#            [--current-version VIEW NAME VALUE]... [ARGUMENTS...]
set -eu
run=$1
program=$2
version=$3
shift 3
key="HKCU\\Software\\Wine\\AppDefaults\\$(basename "$program")"
current="HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"

# The value's type and data as reg shows them, or nothing when it is missing.
saved_value() {
  "$run" reg query "$current" /v "$2" "/reg:$1" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 \{4\}\(REG_[A-Z_]*\) \{4\}\(.*\)\$/\1 \2/p"
}

restore=""
put_back() {
  # Latest change first, so that two changes of one value end with the value from before both.
  printf '%s' "$restore" | while IFS='|' read -r view name type data; do
    if [ -z "$type" ]; then
      "$run" reg delete "$current" /v "$name" "/reg:$view" /f >/dev/null 2>&1 || true
    else
      "$run" reg add "$current" /v "$name" /t "$type" /d "$data" "/reg:$view" /f >/dev/null
    fi
  done
}

while [ "$#" -ge 4 ] && [ "$1" = "--current-version" ]; do
  view=$2
  name=$3
  value=$4
  shift 4
  before=$(saved_value "$view" "$name")
  restore="$view|$name|${before%% *}|${before#* }
$restore"
  if [ "$value" = "-" ]; then
    "$run" reg delete "$current" /v "$name" "/reg:$view" /f >/dev/null 2>&1 || true
  else
    "$run" reg add "$current" /v "$name" /d "$value" "/reg:$view" /f >/dev/null
  fi
done

"$run" reg add "$key" /v Version /d "$version" /f >/dev/null
status=0
"$run" "$program" "$@" || status=$?
"$run" reg delete "$key" /f >/dev/null
put_back
exit $status
