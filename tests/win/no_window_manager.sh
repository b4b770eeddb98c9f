#!/bin/sh
# The virtual display of the tests has no window manager. Told that, Wine manages no window
# itself either: otherwise it hands a full-screen window to the manager that is not there, and
# takes it back at its old size. Usage: no_window_manager.sh WINE_RUN PROGRAM.exe...
set -eu
wine_run=$1
shift
for program in "$@"; do
  "$wine_run" reg add "HKCU\\Software\\Wine\\AppDefaults\\$program\\X11 Driver" \
    /v Managed /d N /f >/dev/null
done
