#!/usr/bin/env bash
# A long run of the real Vigilon.exe: 1,000 alerts and 100 dropped connections in a row, each
# alert over the alert face already on screen, the connection closed or reset after every ten.
# At the end the process holds about the handles and the private memory it held after the first
# alert, shows the last alert, and still takes the user's acknowledgement.
source "$(dirname "$0")/lib.sh"
: "${SOAK_METER:?}"

readonly ALERTS=1000 DROPS=100
# Allowance over the figures taken after the first alert: a heap grown by some pages or a
# handle the system opened for its own purposes is no leak. Each alert carries about 900 bytes,
# so a block kept per alert would come to nearly a megabyte, and a handle kept per connection
# to a hundred handles.
readonly HANDLE_MARGIN=4 MEMORY_MARGIN=$((256 * 1024))
line="$(printf 'Ligne de texte pour occuper de la place, %.0s' 1 2)"
BODY="$line | $line | $line | $line | $line | $line | $line | $line | $line | $line"

# "handles private" of the Vigilon process, from the meter's line.
figures() { "$WINE_RUN" "$SOAK_METER" "$FORM_CLASS" | tr -d '\r' | awk '{print $4, $6}'; }
shows() { controls | grep -qF -- "$1"; }

start_server
set_settings 127.0.0.1 "$SERVER_PORT"
start_vigilon
wait_server '^hello 1 '

log "the first alert"
server "alert Soak | 15/12/2024 10:00 | Alerte 1 | Premier message. | $BODY"
wait_until 20 window_is maximized || fail "no alert on screen: $(window_state)"
wait_until 10 shows '"Alerte 1"' || fail "the first alert is not shown"
read -r handles0 private0 < <(figures) || fail "the meter could not read the process"
log "after the first alert: $handles0 handles, $private0 bytes private"

sent=1
for drop in $(seq "$DROPS"); do
  for _ in $(seq $((ALERTS / DROPS))); do
    [ "$sent" -lt "$ALERTS" ] || break
    sent=$((sent + 1))
    server "alert Soak | 15/12/2024 10:00 | Alerte $sent | Message $sent sur $ALERTS. | $BODY"
  done
  # An orderly close delivers every alert before it; a reset may cut the last one short.
  if [ $((drop % 2)) -eq 0 ]; then server close; else server reset; fi
  wait_server "^hello $((drop + 1)) " 30
done
log "$sent alerts and $DROPS dropped connections, ${SECONDS} s since the start"

wait_until 30 shows "\"Alerte $ALERTS\"" || fail "the last alert is not shown"
alert_face_up || fail "the alert face is gone: $(window_state)"
read -r handles1 private1 < <(figures) || fail "the meter could not read the process"
log "at the end: $handles1 handles, $private1 bytes private"
[ "$handles1" -le $((handles0 + HANDLE_MARGIN)) ] || fail "handles grew from $handles0 to $handles1"
[ "$private1" -le $((private0 + MEMORY_MARGIN)) ] ||
  fail "private memory grew from $private0 to $private1"

log "the user acknowledges the last alert with the mouse"
listing="$(controls)"
click_control "$listing" "J'ai pris connaissance" 6
wait_until 5 box_ticked || fail "the box did not tick"
click_control "$(controls)" '"Fermer"'
wait_server '^seen ' 20
wait_until 10 window_is hidden || fail "the window stays: $(window_state)"

probe send "$FORM_CLASS" "$WM_ENDSESSION" 1 0 >/dev/null || true
expect_exit_zero "$VIGILON_PID"
log "passed"
