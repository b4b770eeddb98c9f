#!/usr/bin/env bash
# A long run of the real Vigilon.exe: 1,000 alerts and 100 dropped connections in a row, each
# alert over the alert face already on screen, the connection closed or reset after every ten.
# At the end the process holds about the handles and the private memory it held after the first
# alert, shows the last alert, and still takes the user's acknowledgement.
source "$(dirname "$0")/lib.sh"
: "${SOAK_METER:?}"

readonly ALERTS=1000 DROPS=100
# Allowance over the figures taken after the first alert: a heap that has grown by a page or
# two and a handle the system opened for its own purposes are no leak; a leak of one handle or
# one block per alert or per connection would be far above it.
readonly HANDLE_MARGIN=8 MEMORY_MARGIN=$((1024 * 1024))

meter() { "$WINE_RUN" "$SOAK_METER" "$FORM_CLASS" | tr -d '\r'; }
# "handles private" from the meter's line.
figures() { meter | awk '{print $4, $6}'; }

start_server
set_settings 127.0.0.1 "$SERVER_PORT"
start_vigilon
wait_server '^hello 1 '

log "the first alert"
server "alert Soak | 15/12/2024 10:00 | Alerte 1 | Premier message."
wait_until 20 window_is maximized || fail "no alert on screen: $(window_state)"
wait_until 10 grep -qF '"Alerte 1"' <(controls) || fail "the first alert is not shown"
read -r handles0 private0 < <(figures) || fail "the meter could not read the process"
log "after the first alert: $handles0 handles, $private0 bytes private"

sent=1
for drop in $(seq "$DROPS"); do
  for _ in $(seq $((ALERTS / DROPS))); do
    [ "$sent" -lt "$ALERTS" ] || break
    sent=$((sent + 1))
    server "alert Soak | 15/12/2024 10:00 | Alerte $sent | Message $sent sur $ALERTS."
  done
  # An orderly close delivers every alert before it; a reset may cut the last one short.
  if [ $((drop % 2)) -eq 0 ]; then server close; else server reset; fi
  wait_server "^hello $((drop + 1)) " 30
done
log "$sent alerts and $DROPS dropped connections"

wait_until 30 grep -qF "\"Alerte $ALERTS\"" <(controls) || fail "the last alert is not shown: $(controls | head -n 8)"
window_is maximized || fail "the alert face is gone: $(window_state)"
read -r handles1 private1 < <(figures) || fail "the meter could not read the process"
log "at the end: $handles1 handles, $private1 bytes private"
[ "$handles1" -le $((handles0 + HANDLE_MARGIN)) ] || fail "handles grew from $handles0 to $handles1"
[ "$private1" -le $((private0 + MEMORY_MARGIN)) ] || fail "private memory grew from $private0 to $private1"
screenshot soak-end.png

log "the user acknowledges the last alert with the mouse"
listing="$(controls)"
click_control "$listing" "J'ai pris connaissance" 6
wait_until 5 grep -F "J'ai pris" <(controls) | grep -qF ' checked' || true
click_control "$(controls)" '"Fermer"'
wait_server '^seen ' 20
wait_until 10 window_is hidden || fail "the window stays: $(window_state)"

probe send "$FORM_CLASS" "$WM_ENDSESSION" 1 0 >/dev/null || true
expect_exit_zero "$VIGILON_PID"
log "passed"
