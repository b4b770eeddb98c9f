#!/usr/bin/env bash
# Unloading as the user does it: a click on the tray icon opens the menu face in the corner;
# "Décharger ce programme", "Fermer" and Yes in the confirmation box end the program with exit
# code 0, and its tray icon goes.
source "$(dirname "$0")/lib.sh"

start_server
set_settings 127.0.0.1 "$SERVER_PORT"
start_vigilon
wait_server '^hello 1 '

log "a click on the tray icon opens the menu face"
# Wine's notification area on a display without a desktop: a window of its own, found in this
# Wine prefix (another prefix on the same display has its own).
readonly TRAY_CLASS=__winex11_standalone_tray
tray_shown() { probe windows | grep -F " $TRAY_CLASS " | grep -qF ' visible'; }
tray_hidden() { ! tray_shown; }
wait_until 10 tray_shown || fail "no tray icon"
read -r x y w h < <(probe client "$TRAY_CLASS") || fail "no notification area"
# The icon is the first one of the notification area.
click_at $((x + h / 2)) $((y + h / 2))
wait_until 10 window_is visible || fail "no menu face: $(window_state)"
state="$(window_state)"
[[ "$state" != *maximized* && "$state" != *topmost* ]] || fail "not the menu face: $state"
read -r left top width height < <(rect_of_line "$state")
[ "$width $height" = "200 110" ] || fail "menu face of $width x $height"
[ "$left $top" = "824 658" ] || fail "menu face at $left, $top rather than in the corner"
listing="$(controls)"
grep -qF '"127.0.0.1"' <<<"$listing" || fail "the server name is not shown"
mkdir -p "$SHOTS_DIR"
import -window root -crop 280x170+744+598 +repage "$SHOTS_DIR/menu-face.png"
log "screenshot $SHOTS_DIR/menu-face.png"

log "Decharger ce programme, Fermer, then Yes"
click_control "$listing" "charger ce programme" 6
click_control "$listing" '"Fermer"'
wait_until 10 probe controls '#32770' Attention || fail "no confirmation box"
# Read once the box stands still where it was placed.
sleep 0.5
box="$(probe controls '#32770' Attention)"
for text in "Attention, les alertes ne pourront plus s'afficher si vous d" "charger quand m"; do
  grep -qF -- "$text" <<<"$box" || fail "the box does not say $text"
done
yes_line="$(awk -v id="$IDYES" '$3 == id && / visible/' <<<"$box")"
[ -n "$yes_line" ] || fail "no Yes button"
read -r x y w h < <(rect_of_line "$yes_line")
click_at $((x + w / 2)) $((y + h / 2))
expect_exit_zero "$VIGILON_PID"

log "the tray icon is gone"
wait_until 10 tray_hidden || fail "the notification area still shows an icon"
log "passed"
