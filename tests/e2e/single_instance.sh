#!/usr/bin/env bash
# One instance per login name: a second start of the same user ends at once with exit code 0 and
# leaves the first alone; once the first has ended, a new start runs.
source "$(dirname "$0")/lib.sh"

# No server name: the program then starts no connection, which this test does not need.
clear_settings
start_vigilon
first=$VIGILON_PID
login="$(probe login)"
log "the mutex is the user's, machine-wide"
probe mutex "Global\\Vigilon$login" || fail "no mutex Global\\Vigilon$login"

log "a second start ends at once"
"$WINE_RUN" "$VIGILON_EXE" >"$WORK/second.log" 2>&1 &
second=$!
STARTED_PIDS+=("$second")
expect_exit_zero "$second" 30
still_running "$first" || fail "the first instance has gone"
count="$(probe windows | grep -c " $FORM_CLASS ")" || true
[ "$count" -eq 1 ] || fail "$count main windows"

log "after the first instance ends, a new start runs"
probe send "$FORM_CLASS" "$WM_ENDSESSION" 1 0 >/dev/null || true
expect_exit_zero "$first"
probe mutex "Global\\Vigilon$login" && fail "the mutex outlived its program"
start_vigilon
sleep 2
still_running "$VIGILON_PID" || fail "the new start did not stay"
probe send "$FORM_CLASS" "$WM_ENDSESSION" 1 0 >/dev/null || true
expect_exit_zero "$VIGILON_PID"
log "passed"
