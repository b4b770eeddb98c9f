#!/usr/bin/env bash
# Close requests from other programs and from Windows: refused without a fresh permission; the
# end-of-session message gives one, and a close request within 20 seconds then ends the program
# with exit code 0.
source "$(dirname "$0")/lib.sh"

clear_settings
start_vigilon

log "taskkill (WM_CLOSE to the program's windows) is refused"
"$WINE_RUN" taskkill /IM "$(basename "$VIGILON_EXE")" >/dev/null 2>&1 || true
sleep 1
still_running "$VIGILON_PID" || fail "taskkill closed the program"
[ "$(probe send "$FORM_CLASS" "$WM_CLOSE" 0 0)" = 0 ] || fail "WM_CLOSE not answered"
sleep 1
still_running "$VIGILON_PID" || fail "WM_CLOSE closed the program"

log "a first log-off is refused, and allowed within 20 s after WM_ENDSESSION"
[ "$(probe send "$FORM_CLASS" "$WM_QUERYENDSESSION" 0 0)" = 0 ] || fail "log-off accepted"
[ "$(probe send "$FORM_CLASS" "$WM_ENDSESSION" 0 0)" = 0 ] || fail "WM_ENDSESSION not answered 0"
still_running "$VIGILON_PID" || fail "a cancelled session end ended the program"
[ "$(probe send "$FORM_CLASS" "$WM_QUERYENDSESSION" 0 0)" = 1 ] || fail "second log-off refused"

log "a close request within the permission ends the program"
probe post "$FORM_CLASS" "$WM_CLOSE" 0 0
expect_exit_zero "$VIGILON_PID"
log "passed"
