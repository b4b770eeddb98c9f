# Shared by the end-to-end tests: Vigilon.exe under Wine with its settings in the registry, the
# alert server or vigilon-server on loopback as its peer, xdotool for the user's mouse, and the
# probe for what only the Win32 API can see. Sourced by each test script, and by the demo.
#
# From the environment (ctest sets them):
#   WINE_RUN      the build's wine-run.sh (its Wine prefix)
#   VIGILON_EXE   Vigilon.exe
#   PROBE_EXE     probe.exe
#   ALERT_SERVER  the native alert-server (for start_server)
#   VIGILON_SERVER_BIN  vigilon-server (for start_vigilon_server)
#   SHOTS_DIR     where screenshots go (created if need be)

set -euo pipefail
# Texts from the program are bytes of code page 1252: compared as bytes.
export LC_ALL=C

: "${WINE_RUN:?}" "${VIGILON_EXE:?}" "${PROBE_EXE:?}"
SHOTS_DIR="${SHOTS_DIR:-.}"

readonly SETTINGS_KEY='HKLM\Software\Tolvane\Quorel\Vigilon'
readonly FORM_CLASS=TFormVigilon
readonly WM_CLOSE=16 WM_QUERYENDSESSION=17 WM_ENDSESSION=22
readonly IDYES=6

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vigilon-e2e.XXXXXX")"
STARTED_PIDS=()
XVFB_PID=""

log() { echo "--- $*"; }
fail() {
  echo "FAIL: $*" >&2
  if [ -f "$WORK/server.out" ]; then sed 's/^/server: /' "$WORK/server.out" >&2; fi
  exit 1
}

cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$WINE_RUN" reg delete "$SETTINGS_KEY" /f /reg:32 >/dev/null 2>&1 || true
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# A display of our own when there is none (ctest under xvfb-run has one).
if [ -z "${DISPLAY:-}" ]; then
  exec 5>"$WORK/display"
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$WORK/display")"
fi

# Runs "$@" every tenth of a second until it succeeds or TIMEOUT seconds have gone by.
wait_until() {
  local timeout=$1
  shift
  local tries=$((timeout * 10))
  while [ "$tries" -gt 0 ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

probe() { "$WINE_RUN" "$PROBE_EXE" "$@" | tr -d '\r'; }

# The Vigilon window and its controls, one line each (see probe.cpp).
controls() { probe controls "$FORM_CLASS" "$@"; }

# "x y w h" of a listing's line, in screen coordinates.
rect_of_line() {
  sed -E 's/^[0-9]+ [^ ]+ -?[0-9]+ [^ ]+ "([^"\\]|\\.)*" (-?[0-9]+) (-?[0-9]+) ([0-9]+) ([0-9]+).*$/\2 \3 \4 \5/' <<<"$1"
}

# "x y w h" of the first visible control whose line holds TEXT.
rect_of() {
  local line
  line="$(grep -F -- "$2" <<<"$1" | grep -F ' visible' | head -n1)"
  [ -n "$line" ] || return 1
  rect_of_line "$line"
}

# A real click of the mouse at a point of the screen.
click_at() {
  xdotool mousemove --sync "$1" "$2"
  sleep 0.2
  xdotool click 1
  sleep 0.5
}

# Clicks inside the control whose line holds TEXT, DX pixels from its left edge (its middle
# when DX is not given).
click_control() {
  local listing=$1 text=$2 dx=${3:-} x y w h
  read -r x y w h < <(rect_of "$listing" "$text") || fail "no control \"$text\""
  [ -n "$dx" ] || dx=$((w / 2))
  click_at $((x + dx)) $((y + h / 2))
}

window_state() { controls | head -n1; }

# Waits for the alert face: maximized, visible, on top of every window and covering the whole
# 1024 x 768 display. The form stays maximized when Vigilon.exe hides it after an
# acknowledgement: only a visible one is the next alert (which a server writes after its grace,
# when the workstation has just connected).
expect_alert_face() {
  local state width height
  wait_until 20 alert_face_up || fail "no alert on screen: $(window_state)"
  state="$(window_state)"
  [[ "$state" == *" topmost"* ]] || fail "the alert face is not topmost: $state"
  read -r _ _ width height < <(rect_of_line "$state")
  [ "$width" -eq 1024 ] && [ "$height" -eq 768 ] || fail "not full-screen: $state"
}
box_ticked() { controls | grep -F "J'ai pris" | grep -qF ' checked'; }
window_is() { window_state | grep -q -- " $1"; }
alert_face_up() {
  local state
  state="$(window_state)"
  [[ "$state" == *" visible"* && "$state" == *" maximized"* ]]
}
window_exists() { probe controls "$FORM_CLASS" >/dev/null; }

screenshot() {
  mkdir -p "$SHOTS_DIR"
  import -window root "$SHOTS_DIR/$1"
  log "screenshot $SHOTS_DIR/$1"
}

# The settings the program reads, in the 32-bit registry view.
set_settings() {
  "$WINE_RUN" reg delete "$SETTINGS_KEY" /f /reg:32 >/dev/null 2>&1 || true
  "$WINE_RUN" reg add "$SETTINGS_KEY" /v NomServeur /t REG_SZ /d "$1" /f /reg:32 >/dev/null
  "$WINE_RUN" reg add "$SETTINGS_KEY" /v Port /t REG_DWORD /d "$2" /f /reg:32 >/dev/null
}
clear_settings() { "$WINE_RUN" reg delete "$SETTINGS_KEY" /f /reg:32 >/dev/null 2>&1 || true; }

# The alert server on a free loopback port; commands go to it through a pipe.
start_server() {
  : "${ALERT_SERVER:?}"
  mkfifo "$WORK/server.in"
  "$ALERT_SERVER" --listen 127.0.0.1 --port 0 <"$WORK/server.in" >"$WORK/server.out" 2>&1 &
  STARTED_PIDS+=($!)
  exec 3>"$WORK/server.in"
  wait_until 10 grep -q '^listening' "$WORK/server.out" || fail "the alert server did not start"
  SERVER_PORT="$(awk '/^listening/ {print $3; exit}' "$WORK/server.out")"
  log "alert server on port $SERVER_PORT"
}
server() { echo "$*" >&3; }
# server.out holds the log of either server.
server_said() { grep -E -- "$1" "$WORK/server.out"; }
wait_server() {
  wait_until "${2:-30}" grep -q -E -- "$1" "$WORK/server.out" || fail "the server never said /$1/"
}

# vigilon-server on free loopback ports (SERVER_PORT for workstations, HTTP_PORT for the API),
# its database and API token in STATE_DIR ($WORK/vigilon-server unless set); more options of
# serve in the arguments. Its log goes to server.out.
start_vigilon_server() {
  : "${VIGILON_SERVER_BIN:?}"
  STATE_DIR="${STATE_DIR:-$WORK/vigilon-server}"
  "$VIGILON_SERVER_BIN" serve --listen 127.0.0.1:0 --http 127.0.0.1:0 \
    --db "$STATE_DIR/vigilon.db" --token-file "$STATE_DIR/api-token" "$@" \
    >"$WORK/server.out" 2>&1 &
  STARTED_PIDS+=($!)
  wait_server 'http: listening on ' 30
  SERVER_PORT="$(sed -nE 's/.*listening for workstations on 127\.0\.0\.1:([0-9]+)$/\1/p' \
    "$WORK/server.out" | head -n1)"
  HTTP_PORT="$(sed -nE 's/.*http: listening on 127\.0\.0\.1:([0-9]+)$/\1/p' "$WORK/server.out" |
    head -n1)"
  [ -n "$SERVER_PORT" ] && [ -n "$HTTP_PORT" ] || fail "vigilon-server named no ports"
  log "vigilon-server: workstations on port $SERVER_PORT, API on port $HTTP_PORT"
}

# A client command of vigilon-server (send, status, workstations) against that server.
server_command() {
  local command=$1
  shift
  "$VIGILON_SERVER_BIN" "$command" --server "http://127.0.0.1:$HTTP_PORT" \
    --token-file "$STATE_DIR/api-token" "$@"
}

# Vigilon.exe, started as a user would start it; VIGILON_PID is the Wine process that ends with
# it and returns its exit code.
start_vigilon() {
  "$WINE_RUN" "$VIGILON_EXE" "$@" >"$WORK/vigilon.log" 2>&1 &
  VIGILON_PID=$!
  STARTED_PIDS+=("$VIGILON_PID")
  wait_until 30 window_exists || fail "Vigilon.exe made no window"
}

# Waits for the process to end; fails unless it ends with exit code 0 within TIMEOUT seconds.
expect_exit_zero() {
  local pid=$1 timeout=${2:-20} code
  wait_until "$timeout" not_running "$pid" || fail "process $pid is still running"
  code=0
  wait "$pid" || code=$?
  [ "$code" -eq 0 ] || fail "exit code $code, not 0"
}

# A process that has ended but was not waited for yet counts as ended.
still_running() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [[ "$state" != Z* ]]
}
not_running() { ! still_running "$1"; }
