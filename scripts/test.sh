#!/usr/bin/env bash
# Builds both trees and runs every test: the native tree (the core, the alert server and
# vigilon-server, with AddressSanitizer and UBSan), then the Windows build under Wine, its window
# and end-to-end tests on a virtual X display (Vigilon.exe against both servers).
#
# The Windows tree compiles while the native tests run, and its tests follow as soon as it is
# built, still beside the native ones: those spend most of their time waiting on sockets, child
# processes and databases, the Windows ones on Wine and the display, and the two cores would
# otherwise idle. Both suites run even when one fails; the command fails when either does.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step's duration goes to the log, so that a slow CI run shows where its time went.
step() { echo "== $1: $((SECONDS - step_start)) s (total $SECONDS s)"; step_start=$SECONDS; }
step_start=0
# A new native tree is made for Ninja, which compiles a target's sources while the libraries it
# links are still being built (Make waits for them, and one core idled through the server's
# longest files). A tree that exists keeps the generator it was made with.
native_generator=()
if [ ! -f build/native/CMakeCache.txt ] && command -v ninja >/dev/null; then
  native_generator=(-G Ninja)
fi
cmake --preset native "${native_generator[@]}"
cmake --build --preset native
step "native build"
# The end-to-end tests of the Windows build run the native tree's alert-server and vigilon-server
# rather than building them again.
export VIGILON_NATIVE_TREE="$PWD/build/native"
cmake --preset windows
mkdir -p build
windows_log=build/windows-build.log
windows_tests_log=build/windows-tests.log
# The Windows suite writes to its own logs, printed once the native tests are done.
(
  windows_start=$SECONDS
  cmake --build --preset windows >"$windows_log" 2>&1 || {
    status=$?
    tail -n 60 "$windows_log"
    echo "The Windows build failed: its whole output is in $windows_log" >&2
    exit "$status"
  }
  echo "== Windows build: $((SECONDS - windows_start)) s (total $SECONDS s)"
  windows_start=$SECONDS
  status=0
  xvfb-run -a -s "-screen 0 1024x768x24" ctest --preset windows || status=$?
  echo "== Windows tests: $((SECONDS - windows_start)) s (total $SECONDS s)"
  exit "$status"
) >"$windows_tests_log" 2>&1 &
windows_suite=$!
native=0
ctest --preset native || native=$?
step "native tests"
windows=0
wait "$windows_suite" || windows=$?
cat "$windows_tests_log"
step "rest of the Windows suite"
[ "$native" -eq 0 ] && [ "$windows" -eq 0 ]
