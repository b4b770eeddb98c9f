#!/usr/bin/env bash
# The alert server's command line: bad arguments, a scripted session with a workstation played
# by python3 over a real socket, commands from standard input, and an end by SIGTERM.
# Usage: alert_server_cli.sh PATH_TO_ALERT_SERVER
set -u

server=${1:?usage: alert_server_cli.sh PATH_TO_ALERT_SERVER}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Waits for the "listening ADDR PORT" line of an output file and prints the port.
port_of() {
  for _ in $(seq 100); do
    local line
    line=$(grep -m1 '^listening ' "$1" 2>/dev/null) && { echo "${line##* }"; return 0; }
    sleep 0.1
  done
  return 1
}

# Ports vary from run to run; everything else in the output is stable.
normalise() {
  sed -E 's/^(listening [^ ]+) [0-9]+$/\1 PORT/; s/^(connected [0-9]+ [^:]+):[0-9]+$/\1:PORT/' "$1"
}

# 1. Bad arguments: exit status 2, the usage and a one-line reason on stderr, nothing on stdout.
for args in "--bogus" "--port 70000" "--port" "--ping-mode loud" "--script $work/missing.txt" \
            "--exit-when-done=yes"; do
  # shellcheck disable=SC2086
  "$server" $args >"$work/bad.out" 2>"$work/bad.err" </dev/null
  rc=$?
  [ "$rc" -eq 2 ] || fail "'$args' ended with status $rc, not 2"
  grep -q '^Usage: alert-server' "$work/bad.err" || fail "'$args' printed no usage"
  tail -n1 "$work/bad.err" | grep -q '^alert-server: ' || fail "'$args' gave no reason"
  [ -s "$work/bad.out" ] && fail "'$args' wrote to stdout"
done
"$server" --help >"$work/help.out" 2>&1 </dev/null || fail "--help did not end with status 0"
grep -q '^Usage: alert-server' "$work/help.out" || fail "--help printed no usage"

# 2. A scripted session. The last command finds no client: an error line, and status 1.
"$server" --listen 127.0.0.1 --port 0 --exit-when-done \
  -c "wait hello 20" \
  -c "alert Admin | now | Réunion à 14h | Ligne un | Ligne deux" \
  -c "ping" \
  -c "wait seen 20" \
  -c "close" \
  -c "ping" >"$work/session.out" 2>"$work/session.err" </dev/null &
session=$!
pids+=("$session")
port=$(port_of "$work/session.out") || fail "the session server never listened"

python3 - "$port" >"$work/client.out" 2>"$work/client.err" <<'EOF' || fail "the workstation saw a wrong exchange"
import socket, struct, sys

MAGIC = 123456
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)

def frame(code, block1=b""):
    return struct.pack("<6i", MAGIC, code, 0, 0, len(block1), 0) + block1

def exactly(n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data

def next_frame():
    header = exactly(24)
    magic, code, _, _, length1, length2 = struct.unpack("<6i", header)
    assert magic == MAGIC, header
    return code, exactly(length1), exactly(length2)

s.sendall(frame(4096, b"NS=PC01\r\nNU=Marie Dupont"))
alert = next_frame()
# Typed in UTF-8, the accents reach the workstation in Windows-1252.
text = b"[Admin]\r\nD=now\r\nO=R\xe9union \xe0 14h\r\nM=Ligne un\r\nM=Ligne deux\r\n"
assert alert == (4097, text, b""), alert
assert next_frame() == (4101, b"", b"")
s.sendall(frame(4102))
s.sendall(frame(4099))
assert next_frame() == (-4099, b"", b"")
s.sendall(frame(4098))
assert s.recv(1) == b"", "the server did not close the connection"
EOF

wait "$session"
rc=$?
[ "$rc" -eq 1 ] || fail "the session ended with status $rc, not 1"
expected='listening 127.0.0.1 PORT
connected 1 127.0.0.1:PORT
hello 1 machine=PC01 login=Marie\x20Dupont
sent alert bytes=83
sent ping bytes=24
server-ping-answer 1
client-ping 1
seen 1
disconnected 1
error ping: no client connected'
[ "$(normalise "$work/session.out")" = "$expected" ] || fail "unexpected session output"

# 3. Commands from standard input, up to quit.
printf 'frame 12 abc\nflap\nquit\nping-mode echo\n' |
  "$server" --listen 127.0.0.1 --port 0 >"$work/stdin.out" 2>"$work/stdin.err"
rc=$?
[ "$rc" -eq 1 ] || fail "the stdin run ended with status $rc, not 1"
expected='listening 127.0.0.1 PORT
error frame: no client connected
error flap: unknown command (help lists them)'
[ "$(normalise "$work/stdin.out")" = "$expected" ] || fail "unexpected stdin output"

# 4. Without --exit-when-done the server keeps serving after its commands, until SIGTERM.
"$server" --listen 127.0.0.1 --port 0 -c "ping-mode echo" \
  >"$work/serve.out" 2>"$work/serve.err" </dev/null &
serve=$!
pids+=("$serve")
port=$(port_of "$work/serve.out") || fail "the serving server never listened"
python3 - "$port" >"$work/echo.out" 2>"$work/echo.err" <<'EOF' || fail "no echo from the serving server"
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
ping = struct.pack("<6i", 123456, 4099, 0, 0, 0, 0)
s.sendall(ping)
got = b""
while len(got) < 24:
    chunk = s.recv(24 - len(got))
    assert chunk, "closed"
    got += chunk
assert got == ping, got
EOF
for _ in $(seq 100); do grep -q '^disconnected 1$' "$work/serve.out" && break; sleep 0.1; done
kill -TERM "$serve"
wait "$serve"
rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM ended the server with status $rc, not 0"
expected='listening 127.0.0.1 PORT
ping-mode echo
connected 1 127.0.0.1:PORT
client-ping 1
disconnected 1'
[ "$(normalise "$work/serve.out")" = "$expected" ] || fail "unexpected serving output"

echo "alert-server command line: all checks passed"
