#!/usr/bin/env bash
# The figures of the README's "Proof" section, from one command: builds the benchmarks without
# sanitizers (Release), runs them, prints each against its baseline from the same run, then the
# size of Vigilon.exe and the DLLs it imports, then vigilon-server under 10,000 workstations,
# and three nodes under 30,000.
# BENCH_BUILD and WINDOWS_BUILD name the build folders (defaults below); REPETITIONS sets how
# often each frame benchmark runs; WORKSTATIONS and IDLE_SECONDS size the server's.
set -euo pipefail
cd "$(dirname "$0")/.."
bench_build=${BENCH_BUILD:-build/bench}
windows_build=${WINDOWS_BUILD:-build/bench-windows}
repetitions=${REPETITIONS:-9}

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(uname -sr)"

cmake -S . -B "$bench_build" -DCMAKE_BUILD_TYPE=Release -DVIGILON_SANITIZE=OFF >/dev/null
cmake --build "$bench_build" --target vigilon_bench vigilon-server vigilon-loadgen -j2 >/dev/null
bench=$bench_build/bench/vigilon_bench
# Subject and baseline take turns, so a busy moment of the machine hits both alike.
"$bench" --benchmark_filter='Receive|Send|ReadAlertText' --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$bench_build/frames.json" --benchmark_out_format=json >/dev/null
"$bench" --benchmark_filter='Latency|Idle' \
  --benchmark_out="$bench_build/listener.json" --benchmark_out_format=json >/dev/null
"$bench" --benchmark_filter='MatchTargets' \
  --benchmark_out="$bench_build/targets.json" --benchmark_out_format=json >/dev/null

python3 - "$bench_build/frames.json" "$bench_build/listener.json" "$bench_build/targets.json" <<'PY'
import json, sys

# Medians of the repetitions (the single run when there is one); the listener benchmarks run once.
runs = json.load(open(sys.argv[1]))["benchmarks"]
medians = [b for b in runs if b.get("aggregate_name") == "median"]
frames = {b["run_name"]: b for b in medians or runs}
listener = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}
targets = {b["name"]: b for b in json.load(open(sys.argv[3]))["benchmarks"]}


def size_text(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB" if n >= 1 << 10 else f"{n} B"


def us(b, key):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
    return b[key] * scale


def compare(title, subject, baseline, goal):
    print(f"{title} (median of the repetitions, time per frame):\n")
    print(f"| frame | {subject} | baseline | ratio | CPU ratio | goal |")
    print("|---|---|---|---|---|---|")
    rows = sorted((int(n.split("/")[1]), n, b) for n, b in frames.items()
                  if n.startswith(f"BM_{subject}/"))
    for _, name, b in rows:
        size = int(name.split("/")[1])
        base = frames[name.replace(subject, baseline)]
        ratio = b["real_time"] / base["real_time"]
        cpu = b["cpu_time"] / base["cpu_time"]
        g = goal(size)
        verdict = "" if g is None else f"at most {g}: {'met' if ratio <= g else 'MISSED'}"
        print(f"| {size_text(size)} | {us(b, 'real_time'):.2f} us | {us(base, 'real_time'):.2f} us "
              f"| {ratio:.2f} | {cpu:.2f} | {verdict} |")
    print()


print()
compare("ReceiveFrame over loopback", "ReceiveFrame", "ReceiveBaseline",
        lambda size: 2 if size <= 100 else 1.2 if size >= 64 << 10 else None)
compare("SendFrame over loopback", "SendFrame", "SendBaseline", lambda size: None)

text = next(b for n, b in frames.items() if n.startswith("BM_ReadAlertText"))
print(f"ReadAlertText, 64 KiB alert: {text['bytes_per_second'] / 2**20:.0f} MiB/s "
      f"({us(text, 'real_time'):.0f} us per alert)\n")

lat, base = listener["BM_AlertLatency"], listener["BM_AlertLatencyBaseline"]
print("Alert latency, from the server's write to WM_ALERT_TEXT (1,000 alerts of 200 bytes):\n")
print("| | median | 99th percentile |")
print("|---|---|---|")
print(f"| listener | {lat['p50_us']:.0f} us | {lat['p99_us']:.0f} us |")
print(f"| baseline: plain socket pair | {base['p50_us']:.0f} us | {base['p99_us']:.0f} us |\n")

print("One send's targets matched against 5,000 workstations (1,000 targets):\n")
print("| targets | indexed | each target in turn | ratio |")
print("|---|---|---|---|")
for arg, kind in ((0, "names"), (1, "patterns")):
    a, b = targets[f"BM_MatchTargetsIndexed/{arg}"], targets[f"BM_MatchTargetsBaseline/{arg}"]
    print(f"| {kind} | {us(a, 'real_time') / 1000:.2f} ms | {us(b, 'real_time') / 1000:.2f} ms "
          f"| {a['real_time'] / b['real_time']:.3f} |")
print()

idle, floor = listener["BM_ListenerIdle"], listener["BM_ListenerIdleBaseline"]
share = idle["listener_cpu_pct"]
print("Idle cost, 10 s of a quiet link, as a share of one core:\n")
print("| | CPU | polls a second |")
print("|---|---|---|")
print(f"| listener thread (goal below 0.1 %: {'met' if share < 0.1 else 'MISSED'}) "
      f"| {share:.4f} % | {idle['polls_per_s']:.1f} |")
print(f"| whole process (listener, idle alert server, main thread) "
      f"| {idle['process_cpu_pct']:.4f} % | |")
print(f"| baseline: bare loop, 100 ms poll then 1 ms sleep | {floor['loop_cpu_pct']:.4f} % "
      f"| {floor['polls_per_s']:.1f} |\n")
PY

# The product's size: the Windows build's Vigilon.exe (Release, stripped) and what it imports.
if command -v x86_64-w64-mingw32-objdump >/dev/null; then
  [ -f "$windows_build/CMakeCache.txt" ] || cmake --preset windows -B "$windows_build" >/dev/null
  cmake --build "$windows_build" --target Vigilon -j2 >/dev/null
  exe=$windows_build/src/app/Vigilon.exe
  size=$(stat -c %s "$exe")
  goal=$((512 * 1024))
  verdict=$([ "$size" -lt "$goal" ] && echo met || echo MISSED)
  echo "Vigilon.exe: $size bytes ($((size / 1024)) KiB; goal below 512 KiB: $verdict)"
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -f)
  echo "Imported DLLs: $(paste -sd ' ' <<<"$dlls")"
fi

# The server at a site's scale: WORKSTATIONS (10,000) from vigilon-loadgen against vigilon-server
# and against the bare server, one after the other (IDLE_SECONDS of quiet each).
echo
python3 bench/server_bench.py "$bench_build/server/app/vigilon-server" \
  "$bench_build/tools/loadgen/vigilon-loadgen"

# Three nodes on one PostgreSQL behind HAProxy, against one node (scripts/bench-cluster.sh).
echo
VIGILON_BENCH_BUILT=1 BENCH_BUILD="$bench_build" bash scripts/bench-cluster.sh
