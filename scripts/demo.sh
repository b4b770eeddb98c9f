#!/usr/bin/env bash
# The whole system on this machine: builds Vigilon.exe and vigilon-server, starts the server on
# loopback on a database of the demo's own, points Vigilon.exe (under Wine, in a Wine prefix of
# its own) at it through the registry, sends an alert with `vigilon-server send` and takes a
# screenshot of it; then clicks "J'ai pris connaissance de ce message" and "Fermer" as a user
# would, and prints `vigilon-server status` with the acknowledgement; then the console's address
# and the account it made to log in with (on a terminal it waits for Enter, so that the console
# can be visited). Without a display it runs on a virtual one (Xvfb). Everything it started is
# stopped at the end.
#
#   bash scripts/demo.sh            build in build/windows (VIGILON_BUILD_DIR to change it)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="${VIGILON_BUILD_DIR:-build/windows}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

step() { echo "==> $*"; }

step "Building Vigilon.exe and vigilon-server ($BUILD)"
cmake --preset windows -B "$BUILD" >/dev/null
cmake --build "$BUILD" --parallel 2 --target Vigilon probe host_vigilon_server
OUT="$BUILD/demo"
mkdir -p "$OUT"

# The end-to-end tests' helpers drive the demo: Vigilon.exe through the build's wine-run.sh (it
# makes the prefix on first use and gives it the window's fonts, cmake/wine-prefix-fonts.sh),
# the probe, xdotool for the clicks.
export WINEPREFIX="$BUILD/demo-wineprefix"
export WINE_RUN="$BUILD/wine-run.sh"
export VIGILON_EXE="$BUILD/src/app/Vigilon.exe"
export PROBE_EXE="$BUILD/tests/e2e/probe.exe"
export VIGILON_SERVER_BIN="$BUILD/host/server/app/vigilon-server"
export SHOTS_DIR="$OUT"
[ -n "${DISPLAY:-}" ] || step "No display: starting a virtual one (Xvfb, 1024 x 768)"
# shellcheck source=../tests/e2e/lib.sh
source "$ROOT/tests/e2e/lib.sh"
trap 'cleanup; wineserver -k 2>/dev/null || true' EXIT

[ -f "$WINEPREFIX/.vigilon-ready" ] || step "Making the demo's Wine prefix ($WINEPREFIX)"
if [ -n "$XVFB_PID" ]; then
  # No window manager on the virtual display: Wine then places full-screen windows itself.
  "$WINE_RUN" reg add 'HKCU\Software\Wine\AppDefaults\Vigilon.exe\X11 Driver' /v Managed /d N \
    /f >/dev/null
fi

# A new database and API token on every run, so that no alert of an earlier run comes first.
STATE_DIR="$OUT/server"
rm -rf "$STATE_DIR"
mkdir -p "$STATE_DIR"
# The console's first administrator, with a password of this run only; it also takes over the
# API token file that the command line below uses.
CONSOLE_ACCOUNT=demo-admin
CONSOLE_PASSWORD="$(head -c 15 /dev/urandom | base64 | tr '+/' '-_')"
step "Creating the console account $CONSOLE_ACCOUNT (administrator) with a random password"
printf '%s\n' "$CONSOLE_PASSWORD" | "$VIGILON_SERVER_BIN" user add "$CONSOLE_ACCOUNT" \
  --role administrator --display-name 'Service informatique' --db "$STATE_DIR/vigilon.db" \
  --token-file "$STATE_DIR/api-token" --password-stdin | sed 's/^/    /'
step "Starting vigilon-server on loopback (database and API token in $STATE_DIR)"
start_vigilon_server
server_log() { grep -E -- "$1" "$WORK/server.out" | sed -E 's/^<[0-9]>/    server: /'; }
server_log 'listening|API token'

step "Writing the settings (NomServeur 127.0.0.1, Port $SERVER_PORT) into the registry"
set_settings 127.0.0.1 "$SERVER_PORT"

step "Starting Vigilon.exe under Wine"
start_vigilon
wait_server 'hello from '
server_log 'hello from '

# The client commands' options, as they are printed: the demo's server is not on the defaults.
to_server="--server http://127.0.0.1:$HTTP_PORT --token-file $STATE_DIR/api-token"
step "Sending an alert: vigilon-server send --to '*' --subject ... $to_server"
id="$(server_command send --to '*' --author 'Service informatique' \
  --subject 'Coupure du réseau ce soir' \
  --body "Le réseau sera coupé ce soir de 20 h à 22 h pour maintenance.
Merci d'enregistrer votre travail et de fermer vos applications avant 19 h 45.")"
echo "    alert $id"
wait_until 30 window_is maximized || fail "the alert did not appear"
sleep 1
screenshot alert.png
server_log "alert $id (from|written)"

step "Acknowledging it as the user would: the box, then \"Fermer\" (xdotool)"
listing="$(controls)"
box_ticked() { controls | grep -F "J'ai pris" | grep -qF ' checked'; }
click_control "$listing" "J'ai pris connaissance" 6
wait_until 5 box_ticked || fail "the box did not tick"
click_control "$(controls)" '"Fermer"'
wait_server "alert $id acknowledged by " 20
server_log "alert $id acknowledged by "

step "vigilon-server status $id $to_server"
server_command status "$id"

step "Screenshot of the alert on screen:"
echo "$OUT/alert.png"

step "The administrators' console, while the demo runs:"
echo "    http://127.0.0.1:$HTTP_PORT/"
echo "    account $CONSOLE_ACCOUNT, password $CONSOLE_PASSWORD"
if [ -t 0 ]; then
  read -r -p "Press Enter to stop the server and Vigilon.exe. " _ || true
fi
