#!/usr/bin/env bash
# The site's server end to end: vigilon-server on loopback with a database and an API token of
# its own, Vigilon.exe pointed at it through the registry. The server's own commands list the
# workstation that said hello and send it an alert; the alert fills the screen as written (code
# page 1252, the date in the server's time zone); once real clicks on "J'ai pris connaissance de
# ce message" and "Fermer" have acknowledged it, the status shows the recipient acknowledged with
# its machine and login.
source "$(dirname "$0")/lib.sh"

# Fields of the JSON on stdin, tab-separated, one line per item; the Python expression sees the
# document as d.
json_fields() {
  python3 -c '
import json, sys
d = json.load(sys.stdin)
for row in eval(sys.argv[1]):
    print("\t".join("-" if v is None else str(v) for v in row))' "$1"
}
workstations() {
  server_command workstations --json |
    json_fields '[(w["machine"], w["login"], w["online"], w["address"]) for w in d["workstations"]]'
}
recipients() {
  server_command status "$1" --json |
    json_fields '[(r["machine"], r["login"], r["state"], r["writes"], r["acknowledged_at"])
                  for r in d["recipients"]]'
}

# The alert's date in another zone than the machine's, to show that the setting is what counts.
start_vigilon_server --time-zone Europe/Paris
set_settings 127.0.0.1 "$SERVER_PORT"
start_vigilon

log "the server knows the workstation by the names of its hello"
# Windows gives the names in code page 1252; the server speaks UTF-8.
machine="$(probe machine | iconv -f CP1252 -t UTF-8)"
login="$(probe login | iconv -f CP1252 -t UTF-8)"
wait_server 'hello from '
got="$(workstations)"
[[ "$got" =~ ^"$machine"$'\t'"$login"$'\tTrue\t127.0.0.1:'[0-9]+$ ]] ||
  fail "expected $machine / $login online from 127.0.0.1, the server lists \"$got\""
server_command workstations >"$WORK/workstations.txt" || fail "workstations failed"
awk -v m="$machine" -v l="$login" 'NR > 1 && $1 == m && $2 == l && $3 == "yes"' \
  "$WORK/workstations.txt" | grep -q . || fail "the table lacks the workstation: $(cat "$WORK/workstations.txt")"

log "vigilon-server send puts the alert on the screen"
id="$(server_command send --to '*' --author 'Équipe réseau' --subject 'Coupure du réseau ce soir' \
  --body $'Le réseau sera coupé ce soir de 20 h à 22 h.\nMerci d\'enregistrer votre travail avant 19 h 45.')" ||
  fail "send failed"
[[ "$id" =~ ^[0-9]+$ ]] || fail "send printed \"$id\", not an alert id"
expect_alert_face
created="$(server_command status "$id" --json | json_fields '[(d["created_at"],)]')"
date="$(TZ=Europe/Paris date -d "$created" '+%d/%m/%Y %H:%M')"
listing="$(controls)"
# The body ends where the sender's text ends (each line closed by the client): the alert's id
# line is not shown.
for text in '"'$'\xc9''quipe r'$'\xe9''seau"' "\"$date\"" '"Coupure du r'$'\xe9''seau ce soir"' \
    '"Le r'$'\xe9''seau sera coup'$'\xe9'' ce soir de 20 h '$'\xe0'' 22 h.\r\nMerci d'"'"'enregistrer votre travail avant 19 h 45.\r\n"'; do
  grep -qF -- "$text" <<<"$listing" || fail "the alert face lacks $text in:
$listing"
done
screenshot server-alert-face.png

log "delivered, not acknowledged, until Fermer is pressed"
click_control "$listing" "J'ai pris connaissance" 6
wait_until 5 box_ticked || fail "the box did not tick"
got="$(recipients "$id")"
[[ "$got" =~ ^"$machine"$'\t'"$login"$'\tdelivered\t'[1-9][0-9]*$'\t-'$ ]] ||
  fail "expected the alert delivered to $machine / $login, the server says \"$got\""
listing="$(controls)"
click_control "$listing" '"Fermer"'
wait_server "alert $id acknowledged by " 20
wait_until 10 window_is hidden || fail "the window stays: $(window_state)"

log "vigilon-server status shows the recipient acknowledged"
got="$(recipients "$id")"
[[ "$got" =~ ^"$machine"$'\t'"$login"$'\tacknowledged\t'[1-9][0-9]*$'\t'[0-9]{4}-[0-9]{2}-[0-9]{2}T ]] ||
  fail "expected the alert acknowledged by $machine / $login, the server says \"$got\""
server_command status "$id" >"$WORK/status.txt" || fail "status failed"
awk -v m="$machine" -v l="$login" '$1 == m && $2 == l && $3 == "acknowledged"' \
  "$WORK/status.txt" | grep -q . || fail "the status lacks the acknowledgement: $(cat "$WORK/status.txt")"
sed 's/^/    /' "$WORK/status.txt"

log "the end of the session ends the program; the server sees the workstation go"
probe send "$FORM_CLASS" "$WM_ENDSESSION" 1 0 >/dev/null || true
expect_exit_zero "$VIGILON_PID"
offline() { [ "$(workstations | cut -f3)" = False ]; }
wait_until 10 offline || fail "the workstation is still online: $(workstations)"
log "passed"
