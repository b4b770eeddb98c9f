#!/usr/bin/env bash
# The Debian package on this machine: built from the tree with cpack, installed with apt-get, its
# unit and configuration checked, the server run as its user the way the unit runs it, then
# removed (state kept), installed again, and purged (nothing left).
#
# Usage: package_test.sh BUILD_DIR WORK_DIR VERSION CPACK
# As root only (exit 77 otherwise). It refuses to run where the package, its user or its state
# already exist: the purge at the end would destroy them.
set -euo pipefail
export LC_ALL=C DEBIAN_FRONTEND=noninteractive

BUILD=$1 WORK=$2 VERSION=$3 CPACK=$4
readonly NAME=vigilon-server
readonly STATE=/var/lib/vigilon-server
readonly ETC=/etc/vigilon-server
readonly CONF=$ETC/vigilon-server.conf
readonly UNIT=/lib/systemd/system/vigilon-server.service

log() { echo "--- $*"; }
fail() {
  echo "FAIL: $*" >&2
  if [ -s "$WORK/server.log" ]; then sed 's/^/server: /' "$WORK/server.log" >&2; fi
  exit 1
}

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the package test installs a package: run it as root"
  exit 77
fi

package_status() { dpkg-query -W -f='${db:Status-Status}' "$NAME" 2>/dev/null || true; }
installed() { [ -n "$(package_status)" ] && [ "$(package_status)" != not-installed ]; }

if installed; then fail "$NAME is installed here: the test would purge it"; fi
for path in "$STATE" "$ETC"; do
  if [ -e "$path" ]; then fail "$path exists: the test's purge would delete it"; fi
done
if getent passwd "$NAME" >/dev/null || getent group "$NAME" >/dev/null; then
  fail "the user or group $NAME exists: the test's purge would delete it"
fi

RUNUSER_PID="" SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
  elif [ -n "$RUNUSER_PID" ]; then
    kill "$RUNUSER_PID" 2>/dev/null || true  # it passes the signal on to the server
  fi
  if [ -n "$RUNUSER_PID" ]; then wait "$RUNUSER_PID" 2>/dev/null || true; fi
  if installed; then dpkg --purge "$NAME" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

rm -rf "$WORK"
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

log "cpack -G DEB"
"$CPACK" -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
DEB="$WORK/${NAME}_${VERSION}_$(dpkg --print-architecture).deb"
[ -f "$DEB" ] || fail "no $DEB; cpack made: $(ls "$WORK")"
depends=$(dpkg-deb -f "$DEB" Depends)
# A library package proves dpkg-shlibdeps ran; adduser is what the maintainer scripts need.
for dependency in adduser libsqlite3-0 libsodium23; do
  grep -qw -- "$dependency" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done
[ -n "$(dpkg-deb -f "$DEB" Maintainer)" ] || fail "no Maintainer"

log "apt-get install $DEB"
apt-get install -y --no-install-recommends "$DEB" >"$WORK/install.log" 2>&1 ||
  { cat "$WORK/install.log" >&2; fail "apt-get install failed"; }
[ -x /usr/bin/vigilon-server ] || fail "no /usr/bin/vigilon-server"

entry=$(getent passwd "$NAME") || fail "no user $NAME"
IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
getent group "$NAME" >/dev/null || fail "no group $NAME"
[ "$uid" -lt 1000 ] || fail "$NAME is not a system user (uid $uid)"
[ "$home" = "$STATE" ] || fail "$NAME's home is $home"
case "$shell" in */nologin | */false) ;; *) fail "$NAME has a login shell: $shell" ;; esac
[ "$(stat -c '%U %G %a' "$STATE")" = "$NAME $NAME 700" ] ||
  fail "$STATE is $(stat -c '%U %G %a' "$STATE")"

dpkg-query -W -f='${Conffiles}\n' "$NAME" | grep -q "^ $CONF " || fail "$CONF is no conffile"
# Every option of serve has its commented line in the configuration file, with the default the
# program shows (after its type name, before the two spaces of the description).
help=$(/usr/bin/vigilon-server serve --help)
options=$(sed -nE 's/^ *(-[a-z],)?--([a-z][a-z-]*).*/\2/p' <<<"$help")
[ -n "$options" ] || fail "no option in serve --help"
for option in $options; do
  case "$option" in help | config) continue ;; esac
  grep -qE "^# $option = " "$CONF" || fail "$CONF lacks the option $option"
done
while read -r option value; do
  grep -qxF -e "# $option = \"$value\"" -e "# $option = $value" "$CONF" ||
    fail "$CONF does not show $option's default, $value"
done < <(sed -nE 's/^ *--([a-z][a-z-]*) ([^ =]| [^ =])*=([^ ]+).*/\1 \3/p' <<<"$help")

analysis=$(systemd-analyze verify "$UNIT" 2>&1) || fail "systemd-analyze verify: $analysis"
[ -z "$analysis" ] || fail "systemd-analyze verify: $analysis"
# The unit without its sandboxing settings scores over 9, with them but no system call filter
# and a full /proc 3.2.
systemd-analyze security --offline=yes --threshold=20 "$UNIT" >"$WORK/security.log" 2>&1 ||
  { cat "$WORK/security.log" >&2; fail "the unit's exposure is above 2.0"; }
[ -L /etc/systemd/system/multi-user.target.wants/vigilon-server.service ] ||
  fail "the unit is not enabled"

# A file of the administrator's beside the configuration, which the purge takes too.
echo "a directory password" >"$ETC/ldap-password"

log "the first account, as the README makes it"
runuser -u "$NAME" -- /usr/bin/vigilon-server user add ada --role administrator \
  --password-stdin <<<"a long password for ada" >"$WORK/user.log" 2>&1 ||
  { cat "$WORK/user.log" >&2; fail "user add as $NAME failed"; }

log "serve as the unit runs it, on free loopback ports"
unit_value() { sed -n "s/^$1=//p" "$UNIT"; }
user=$(unit_value User) exec_start=$(unit_value ExecStart) mask=$(unit_value UMask)
if [ -z "$user" ] || [ -z "$exec_start" ] || [ -z "$mask" ]; then
  fail "User, ExecStart or UMask missing in the unit"
fi
read -r listen_port http_port < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')
http="http://127.0.0.1:$http_port"
# shellcheck disable=SC2086  # ExecStart is split into words as systemd splits it
(umask "$mask" && exec runuser -u "$user" -- $exec_start --listen "127.0.0.1:$listen_port" \
  --http "127.0.0.1:$http_port") >"$WORK/server.log" 2>&1 &
RUNUSER_PID=$!
health=""
for _ in $(seq 600); do
  kill -0 "$RUNUSER_PID" 2>/dev/null || fail "the server ended"
  health=$(curl -fsS "$http/healthz" 2>/dev/null) && break
  sleep 0.1
done
[ "$health" = '{"status":"ok"}' ] || fail "/healthz answered: $health"
# runuser waits for its child and gives back its exit code; the signal goes to the server itself,
# as systemd sends it to the main process.
SERVER_PID=$(pgrep -u "$NAME" -P "$RUNUSER_PID" -x vigilon-server) ||
  fail "the server does not run as $NAME"
runuser -u "$NAME" -- /usr/bin/vigilon-server status --server "$http" >"$WORK/status.log" 2>&1 ||
  { cat "$WORK/status.log" >&2; fail "status with ada's token (the token file) failed"; }

for file in vigilon.db api-token; do
  [ -f "$STATE/$file" ] || fail "no $STATE/$file: $(ls -A "$STATE")"
done
[ "$(stat -c '%U %a' "$STATE")" = "$NAME 700" ] || fail "$STATE is $(stat -c '%U %a' "$STATE")"
while IFS= read -r -d '' file; do
  [ "$(stat -c '%U %G %a' "$file")" = "$NAME $NAME 600" ] ||
    fail "$file is $(stat -c '%U %G %a' "$file")"
done < <(find "$STATE" -mindepth 1 -print0)

kill -TERM "$SERVER_PID"
status=0
wait "$RUNUSER_PID" || status=$?
RUNUSER_PID="" SERVER_PID=""
[ "$status" = 0 ] || fail "the server ended with $status on SIGTERM"

log "dpkg --remove keeps the state and the configuration"
dpkg --remove "$NAME" >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log" >&2; fail "remove"; }
[ ! -e /usr/bin/vigilon-server ] || fail "the program is still there"
for file in "$STATE/vigilon.db" "$STATE/api-token" "$CONF" "$ETC/ldap-password"; do
  [ -f "$file" ] || fail "remove took $file"
done
getent passwd "$NAME" >/dev/null || fail "remove took the user"

log "installed again over state a server run as root left"
chown -R root:root "$STATE"
chmod 755 "$STATE"
dpkg -i "$DEB" >"$WORK/reinstall.log" 2>&1 || { cat "$WORK/reinstall.log" >&2; fail "reinstall"; }
while IFS= read -r -d '' file; do
  [ "$(stat -c %U "$file")" = "$NAME" ] || fail "$file still belongs to $(stat -c %U "$file")"
done < <(find "$STATE" -print0)
[ "$(stat -c %a "$STATE")" = 700 ] || fail "$STATE is $(stat -c %a "$STATE")"
runuser -u "$NAME" -- /usr/bin/vigilon-server user add ada --role reader --password-stdin \
  <<<"another long password" >"$WORK/user-again.log" 2>&1 &&
  fail "the account ada was lost: it could be made again"
grep -q "exists already" "$WORK/user-again.log" ||
  fail "user add failed for another reason: $(cat "$WORK/user-again.log")"

log "dpkg --purge leaves nothing"
dpkg --purge "$NAME" >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log" >&2; fail "purge"; }
! installed || fail "still installed: $(package_status)"
for path in "$STATE" "$ETC" "$UNIT"; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
! getent passwd "$NAME" >/dev/null || fail "the user $NAME is left"
! getent group "$NAME" >/dev/null || fail "the group $NAME is left"
links=$(find /etc/systemd /var/lib/systemd -name '*vigilon-server*' 2>/dev/null)
[ -z "$links" ] || fail "systemd links left: $links"
log "ok"
