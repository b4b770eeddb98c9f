#!/usr/bin/env bash
# The main job, end to end, on this machine: builds Vigilon.exe and the alert server, starts the
# server on loopback, points Vigilon.exe (under Wine, in a Wine prefix of its own) at it through
# the registry, sends a sample alert and takes a screenshot of it. Without a display it runs on a
# virtual one (Xvfb). Everything it started is stopped at the end.
#
#   bash scripts/demo.sh            build in build/windows (VIGILON_BUILD_DIR to change it)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="${VIGILON_BUILD_DIR:-build/windows}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

step() { echo "==> $*"; }

step "Building Vigilon.exe and the alert server ($BUILD)"
cmake --preset windows -B "$BUILD" >/dev/null
cmake --build "$BUILD" --parallel 2 --target Vigilon probe host_alert_server
VIGILON_EXE="$BUILD/src/app/Vigilon.exe"
PROBE_EXE="$BUILD/tests/e2e/probe.exe"
ALERT_SERVER="$BUILD/host/tools/alert-server/alert-server"
OUT="$BUILD/demo"
mkdir -p "$OUT"

export WINEPREFIX="$BUILD/demo-wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WORK="$(mktemp -d "${TMPDIR:-/tmp}/vigilon-demo.XXXXXX")"
PIDS=()
XVFB_PID=""
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  step "No display: starting a virtual one (Xvfb, 1024 x 768)"
  exec 5>"$WORK/display"
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$WORK/display")"
  VIRTUAL_DISPLAY=1
fi

if [ ! -f "$WINEPREFIX/.vigilon-demo-ready" ]; then
  step "Making the demo's Wine prefix ($WINEPREFIX)"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.vigilon-demo-ready"
fi
# The window's fonts, with the metrics they have on Windows (the tests' prefixes get the same).
sh "$ROOT/cmake/wine-prefix-fonts.sh"
if [ -n "${VIRTUAL_DISPLAY:-}" ]; then
  # No window manager on the virtual display: Wine then places full-screen windows itself.
  wine reg add 'HKCU\Software\Wine\AppDefaults\Vigilon.exe\X11 Driver' /v Managed /d N /f >/dev/null
fi

step "Starting the alert server on loopback"
mkfifo "$WORK/server.in"
"$ALERT_SERVER" --listen 127.0.0.1 --port 0 <"$WORK/server.in" >"$WORK/server.out" 2>&1 &
PIDS+=($!)
exec 3>"$WORK/server.in"
for _ in $(seq 100); do grep -q '^listening' "$WORK/server.out" && break; sleep 0.1; done
PORT="$(awk '/^listening/ {print $3; exit}' "$WORK/server.out")"
[ -n "$PORT" ] || { cat "$WORK/server.out"; exit 1; }
echo "    listening on 127.0.0.1:$PORT"

step "Writing the settings (NomServeur 127.0.0.1, Port $PORT) into the registry"
KEY='HKLM\Software\Tolvane\Quorel\Vigilon'
wine reg add "$KEY" /v NomServeur /t REG_SZ /d 127.0.0.1 /f /reg:32 >/dev/null
wine reg add "$KEY" /v Port /t REG_DWORD /d "$PORT" /f /reg:32 >/dev/null

step "Starting Vigilon.exe under Wine"
wine "$VIGILON_EXE" >"$WORK/vigilon.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do grep -q '^hello ' "$WORK/server.out" && break; sleep 0.1; done
grep '^hello ' "$WORK/server.out" | sed 's/^/    server: /' || { echo "Vigilon.exe never connected"; exit 1; }

step "Sending a sample alert"
echo "alert Service informatique | $(date '+%d/%m/%Y %H:%M') | Coupure du réseau ce soir | Le réseau sera coupé ce soir de 20 h à 22 h pour maintenance. | Merci d'enregistrer votre travail et de fermer vos applications avant 19 h 45." >&3
shown=""
for _ in $(seq 60); do
  if wine "$PROBE_EXE" controls TFormVigilon 2>/dev/null | head -n1 | grep -q ' maximized'; then
    shown=1
    break
  fi
  sleep 0.5
done
[ -n "$shown" ] || { echo "the alert did not appear"; exit 1; }
sleep 1
import -window root "$OUT/alert.png"
grep -E '^sent' "$WORK/server.out" | sed 's/^/    server: /'

step "Screenshot of the alert on screen:"
echo "$OUT/alert.png"
