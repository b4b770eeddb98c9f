#!/usr/bin/env bash
# Several nodes at a site's scale: 3 x WORKSTATIONS (10,000) workstations on three vigilon-server
# nodes sharing one PostgreSQL behind HAProxy, against WORKSTATIONS on one node, in one run
# (bench/cluster_bench.py). Builds the Release tree of scripts/bench.sh (BENCH_BUILD) when run
# alone; IDLE_SECONDS sets the quiet minute. Needs haproxy and PostgreSQL 15.
set -euo pipefail
cd "$(dirname "$0")/.."
bench_build=${BENCH_BUILD:-build/bench}

if [ "${VIGILON_BENCH_BUILT:-}" != 1 ]; then
  echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(uname -sr)"
  cmake -S . -B "$bench_build" -DCMAKE_BUILD_TYPE=Release -DVIGILON_SANITIZE=OFF >/dev/null
  cmake --build "$bench_build" --target vigilon-server vigilon-loadgen -j2 >/dev/null
fi
command -v haproxy >/dev/null || { echo "bench-cluster: haproxy is not installed" >&2; exit 1; }

# The run traps INT, TERM and HUP and stops every process it started (the nodes, HAProxy, the
# fleets, PostgreSQL) and removes its folders; exec, so that those signals reach it.
exec python3 bench/cluster_bench.py "$bench_build/server/app/vigilon-server" \
  "$bench_build/tools/loadgen/vigilon-loadgen" server/package/cluster/haproxy.cfg
