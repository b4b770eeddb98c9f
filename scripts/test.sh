#!/usr/bin/env bash
# Builds both trees and runs every test: the native tree (the core, the alert server and
# vigilon-server, with AddressSanitizer and UBSan), then the Windows build under Wine, its window
# and end-to-end tests on a virtual X display (Vigilon.exe against both servers).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset native
# The end-to-end tests of the Windows build run the native tree's alert-server and vigilon-server
# rather than building them again.
export VIGILON_NATIVE_TREE="$PWD/build/native"
xvfb-run -a -s "-screen 0 1024x768x24" cmake --workflow --preset windows
