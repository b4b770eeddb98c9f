#!/usr/bin/env bash
# An alert as the user lives it: Vigilon.exe with its settings in the registry and the alert
# server on loopback. The server learns who is there; an alert fills the screen; real clicks on
# "J'ai pris connaissance de ce message" and "Fermer" send the acknowledgement back; the end of
# the Windows session then ends the program at once.
source "$(dirname "$0")/lib.sh"

start_server
set_settings 127.0.0.1 "$SERVER_PORT"
start_vigilon

log "MsgHello names the computer and the user"
wait_server '^hello 1 '
hello="hello 1 machine=$(probe machine) login=$(probe login)"
grep -qxF -- "$hello" "$WORK/server.out" || fail "expected \"$hello\", got \"$(server_said '^hello')\""

log "an alert fills the screen"
server "alert Marie Dupont | 15/12/2024 10:42 | Coupure du réseau ce soir | Le réseau sera coupé ce soir de 20 h à 22 h. | Merci d'enregistrer votre travail avant 19 h 45."
expect_alert_face
listing="$(controls)"
for text in '"Marie Dupont"' '"15/12/2024 10:42"' '"Coupure du r' \
    'Le r'$'\xe9''seau sera coup'$'\xe9'' ce soir de 20 h '$'\xe0'' 22 h.\r\nMerci d'; do
  grep -qF -- "$text" <<<"$listing" || fail "the alert face lacks $text"
done
screenshot alert-face.png

log "the box, then Fermer, clicked with the mouse"
click_control "$listing" "J'ai pris connaissance" 6
wait_until 5 box_ticked || fail "the box did not tick"
listing="$(controls)"
grep -F '"Fermer"' <<<"$listing" | grep -F ' visible' | grep -qF ' enabled' || fail "Fermer stays disabled"
! server_said '^seen' >/dev/null || fail "acknowledged before Fermer was pressed"
click_control "$listing" '"Fermer"'
wait_server '^seen 1$' 20
wait_until 10 window_is hidden || fail "the window stays: $(window_state)"

log "the end of the session ends the program at once, with exit code 0"
probe send "$FORM_CLASS" "$WM_ENDSESSION" 1 0 >/dev/null || true
expect_exit_zero "$VIGILON_PID"
log "passed"
