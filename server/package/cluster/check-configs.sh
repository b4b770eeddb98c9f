#!/bin/bash
# Checks the configurations shipped for several nodes with the programs that read them:
# haproxy -c, and keepalived -t in a network namespace of its own, where the interfaces the
# files name exist (keepalived refuses a VRRP instance on an interface it cannot find).
set -euo pipefail
here=${1:-$(dirname "$0")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

haproxy -c -f "$here/haproxy.cfg"
echo "haproxy.cfg: valid"

for file in keepalived-haproxy.conf keepalived-ipvs.conf; do
  if ! unshare --net bash -c '
      { ip link add eth0 type veth peer name eth1 ||
        { ip link add eth0 type dummy && ip link add eth1 type dummy; }; } &&
      ip link set eth0 up && ip link set eth1 up &&
      keepalived --config-test="$2/$1.log" -f "$3/$1" -l -D' _ "$file" "$work" "$here"; then
    echo "$file: refused by keepalived:" >&2
    cat "$work/$file.log" >&2 || true
    exit 1
  fi
  echo "$file: valid"
done
