#!/usr/bin/env bash
# Vigilon.exe in front of two vigilon-server nodes on one PostgreSQL, as a site without a single
# point of failure runs them: HAProxy (from the shipped configuration) gives the workstation one
# address. The node holding the workstation is killed: Vigilon.exe reconnects through HAProxy to
# the other node and shows the next alert, and the acknowledgement it gave before stays. Then a
# server name with two addresses, the first dead: Vigilon.exe reaches the live one.
#
# The second part writes an entry in /etc/hosts for the test's run (Wine resolves names through
# the machine's own resolver), so the test needs root; it puts the file back at its end.
source "$(dirname "$0")/lib.sh"
: "${VIGILON_SERVER_BIN:?}" "${HAPROXY_CFG:?}"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: this test writes /etc/hosts and runs PostgreSQL as nobody, which needs root"
  exit 77
fi
readonly PG_BIN=/usr/lib/postgresql/15/bin
readonly NAME=vigilon-cluster-e2e.test
declare -a NODE_PID NODE_PORT NODE_HTTP NODE_HEALTH

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$WORK"/node*.out "$WORK/haproxy.out"; do
    [ -f "$f" ] && sed "s/^/$(basename "$f" .out): /" "$f" >&2
  done
  exit 1
}

PG_DIR="$(mktemp -d /tmp/vigilon-e2e-pg.XXXXXX)"
HOSTS_SAVED=""
cluster_cleanup() {
  # In place: in a container /etc/hosts is a mount that cannot be replaced by a rename.
  if [ -n "$HOSTS_SAVED" ]; then cat "$HOSTS_SAVED" >/etc/hosts; fi
  if [ -d "$PG_DIR/data" ]; then as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$PG_DIR"
}
trap 'cluster_cleanup; cleanup' EXIT

as_pg() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

log "the name's two addresses, in the order the resolver gives them"
HOSTS_SAVED="$WORK/hosts.saved"
cp /etc/hosts "$HOSTS_SAVED"
printf '127.0.0.2 %s\n127.0.0.3 %s\n' "$NAME" "$NAME" >>/etc/hosts
mapfile -t ADDRESSES < <(getent ahosts "$NAME" | awk '$2 == "STREAM" {print $1}')
[ "${#ADDRESSES[@]}" -eq 2 ] || fail "the resolver gives ${ADDRESSES[*]:-nothing} for $NAME"
# Whatever the resolver's order, the first address it gives is the dead one.
DEAD=${ADDRESSES[0]}
LIVE=${ADDRESSES[1]}
log "$NAME: $DEAD (nothing listens there), then $LIVE (HAProxy)"

log "PostgreSQL 15 as nobody"
chown 65534:65534 "$PG_DIR"
chmod 700 "$PG_DIR"
as_pg "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres --auth-local=trust >"$PG_DIR/initdb.log" 2>&1 ||
  fail "initdb: $(cat "$PG_DIR/initdb.log")"
PG_PORT="$(free_port)"
cat >>"$PG_DIR/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$PG_DIR'
port = $PG_PORT
fsync = off
max_connections = 30
EOF
as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/postgres.log" -w start >/dev/null ||
  fail "PostgreSQL did not start: $(cat "$PG_DIR/postgres.log")"
as_pg "$PG_BIN/createdb" -h "$PG_DIR" -p "$PG_PORT" -U postgres vigilon || fail "createdb failed"
DB="host=$PG_DIR port=$PG_PORT user=postgres dbname=vigilon"

# Node N on free loopback ports, read from its log; HAProxy's PROXY header is expected.
start_node() {
  local n=$1 out="$WORK/node$1.out"
  "$VIGILON_SERVER_BIN" serve --listen 127.0.0.1:0 --http 127.0.0.1:0 --db "$DB" --node "node$n" \
    --token-file "$WORK/api-token" --balancer 127.0.0.1 --health-listen 127.0.0.1:0 \
    >"$out" 2>&1 &
  NODE_PID[$n]=$!
  STARTED_PIDS+=($!)
  wait_until 30 grep -q 'http: listening on ' "$out" || fail "node $n did not start"
  NODE_PORT[$n]="$(sed -nE 's/.*listening for workstations on 127\.0\.0\.1:([0-9]+)$/\1/p' "$out" | head -n1)"
  NODE_HTTP[$n]="$(sed -nE 's/.*http: listening on 127\.0\.0\.1:([0-9]+)$/\1/p' "$out" | head -n1)"
  NODE_HEALTH[$n]="$(sed -nE 's/.*health: GET \/health answered on 127\.0\.0\.1:([0-9]+)$/\1/p' "$out" | head -n1)"
  [ -n "${NODE_PORT[$n]}" ] && [ -n "${NODE_HTTP[$n]}" ] && [ -n "${NODE_HEALTH[$n]}" ] ||
    fail "node $n named no ports"
  log "node$n: workstations on port ${NODE_PORT[$n]}, API on ${NODE_HTTP[$n]}, health on ${NODE_HEALTH[$n]}"
}
node_command() {
  local n=$1 command=$2
  shift 2
  "$VIGILON_SERVER_BIN" "$command" --server "http://127.0.0.1:${NODE_HTTP[$n]}" \
    --token-file "$WORK/api-token" "$@"
}
# The first start writes the token file; the second node reads the same one.
start_node 1
start_node 2

log "HAProxy from the shipped configuration, its addresses this machine's"
HA_PORT="$(free_port)"
{
  # A site's maxconn asks for more descriptors than a test machine may allow: this one needs few.
  sed -e '/^ *log \/dev\/log/d' -e "s/^ *bind :5088\$/    bind $LIVE:$HA_PORT/" \
    -E -e 's/^( *maxconn )[0-9]+$/\1100/' \
    -e '/^ *server node[0-9]/d' "$HAPROXY_CFG"
  for n in 1 2; do
    echo "    server node$n 127.0.0.1:${NODE_PORT[$n]} port ${NODE_HEALTH[$n]}"
  done
} >"$WORK/haproxy.cfg"
grep -q "bind $LIVE:$HA_PORT" "$WORK/haproxy.cfg" || fail "the shipped configuration has no 'bind :5088'"
haproxy -c -q -f "$WORK/haproxy.cfg" || fail "haproxy -c refuses $(cat "$WORK/haproxy.cfg")"
haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.out" 2>&1 &
STARTED_PIDS+=($!)

# The node whose log shows a hello since it started (its Nth hello, N given).
node_with_hello() {
  local n
  for n in 1 2; do
    if [ -n "${NODE_PID[$n]}" ] && [ "$(grep -c 'hello from ' "$WORK/node$n.out")" -ge "$1" ]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}
# Ticks the box and closes the alert on screen; the node holding the workstation records it.
acknowledge() {
  local id=$1 node=$2 listing
  listing="$(controls)"
  click_control "$listing" "J'ai pris connaissance" 6
  wait_until 5 box_ticked || fail "the box did not tick"
  listing="$(controls)"
  click_control "$listing" '"Fermer"'
  wait_until 20 grep -q "alert $id acknowledged by " "$WORK/node$node.out" ||
    fail "node $node never recorded the acknowledgement of alert $id"
  wait_until 10 window_is hidden || fail "the window stays: $(window_state)"
}
state_of() {
  node_command "$1" status "$2" --json |
    python3 -c 'import json, sys; print(" ".join(r["state"] for r in json.load(sys.stdin)["recipients"]))'
}
expect_on_screen() {
  local listing
  expect_alert_face
  listing="$(controls)"
  grep -qF -- "\"$1\"" <<<"$listing" || fail "the alert on screen is not \"$1\": $listing"
}

log "Vigilon.exe through HAProxy"
set_settings "$LIVE" "$HA_PORT"
start_vigilon
wait_until 30 node_with_hello 1 >/dev/null || fail "no node saw a hello"
holder="$(node_with_hello 1)"
other=$((3 - holder))
log "node$holder holds the workstation"

log "an alert sent through the other node is shown and acknowledged"
first="$(node_command "$other" send --to '*' --subject 'Essai de bascule' --body 'Premier message.')" ||
  fail "send failed"
expect_on_screen 'Essai de bascule'
acknowledge "$first" "$holder"

log "the holding node killed: Vigilon.exe comes back through HAProxy to the other"
kill -9 "${NODE_PID[$holder]}"
NODE_PID[$holder]=""
wait_until 30 grep -q 'hello from ' "$WORK/node$other.out" ||
  fail "the workstation never reached node$other"
second="$(node_command "$other" send --to '*' --subject 'Reprise sur le second serveur' --body 'Second message.')" ||
  fail "send failed"
expect_on_screen 'Reprise sur le second serveur'
acknowledge "$second" "$other"
[ "$(state_of "$other" "$first")" = acknowledged ] ||
  fail "the first acknowledgement is gone: $(state_of "$other" "$first")"
[ "$(state_of "$other" "$second")" = acknowledged ] ||
  fail "the second alert is not acknowledged: $(state_of "$other" "$second")"
screenshot cluster-after-failover.png

log "a name whose first address is dead: Vigilon.exe reaches the live one"
probe send "$FORM_CLASS" "$WM_ENDSESSION" 1 0 >/dev/null || true
expect_exit_zero "$VIGILON_PID"
hellos="$(grep -c 'hello from ' "$WORK/node$other.out")"
set_settings "$NAME" "$HA_PORT"
start_vigilon
wait_until 60 node_with_hello $((hellos + 1)) >/dev/null || fail "Vigilon.exe never reached $LIVE by $NAME"
third="$(node_command "$other" send --to '*' --subject 'Par le nom du serveur' --body 'Troisieme message.')" ||
  fail "send failed"
expect_on_screen 'Par le nom du serveur'
acknowledge "$third" "$other"
log "passed"
