#!/usr/bin/env bash
# The figures of the README's "Proof" section, from one command: builds the benchmarks without
# sanitizers (Release), runs them, prints each against its baseline from the same run, then the
# size of Vigilon.exe and the DLLs it imports. BENCH_BUILD and WINDOWS_BUILD name the build
# folders (defaults below); REPETITIONS sets how often each frame benchmark runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bench_build=${BENCH_BUILD:-build/bench}
windows_build=${WINDOWS_BUILD:-build/bench-windows}
repetitions=${REPETITIONS:-5}

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(uname -sr)"

cmake -S . -B "$bench_build" -DCMAKE_BUILD_TYPE=Release -DVIGILON_SANITIZE=OFF >/dev/null
cmake --build "$bench_build" --target vigilon_bench -j2 >/dev/null
bench=$bench_build/bench/vigilon_bench
# Subject and baseline take turns, so a busy moment of the machine hits both alike.
"$bench" --benchmark_filter='Receive|Send|ReadAlertText' --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$bench_build/frames.json" --benchmark_out_format=json >/dev/null
"$bench" --benchmark_filter='Latency|Idle' \
  --benchmark_out="$bench_build/listener.json" --benchmark_out_format=json >/dev/null

python3 - "$bench_build/frames.json" "$bench_build/listener.json" <<'PY'
import json, sys

frames = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
          if b.get("aggregate_name") == "median"}
listener = {b["name"]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}

def size_text(n):
    n = int(n)
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB" if n >= 1 << 10 else f"{n} B"

def pairs(subject, baseline, goal):
    print(f"| frame | {subject} | {baseline} | ratio | goal |")
    print("|---|---|---|---|---|")
    for name, b in frames.items():
        if not name.startswith(subject + "/"):
            continue
        size = name.split("/")[1]
        base = frames[f"{baseline}/{size}"]
        ratio = b["real_time"] / base["real_time"]
        g = goal(int(size))
        verdict = "" if g is None else (f"<= {g} (met)" if ratio <= g else f"<= {g} (MISSED)")
        print(f"| {size_text(size)} | {b['real_time']:.2f} {b['time_unit']}"
              f" ({b['bytes_per_second'] / 2**20:.0f} MiB/s) | {base['real_time']:.2f} {base['time_unit']}"
              f" ({base['bytes_per_second'] / 2**20:.0f} MiB/s) | {ratio:.2f} | {verdict} |")
    print()

print("\nReading frames over loopback (median time per frame):\n")
pairs("BM_ReceiveFrame", "BM_ReceiveBaseline",
      lambda size: 2 if size <= 100 else 1.2 if size >= 65536 else None)
print("Writing frames over loopback (median time per frame):\n")
pairs("BM_SendFrame", "BM_SendBaseline", lambda size: None)

text = next(b for n, b in frames.items() if n.startswith("BM_ReadAlertText"))
print(f"ReadAlertText on a 64 KiB alert: {text['bytes_per_second'] / 2**20:.0f} MiB/s "
      f"({text['real_time']:.1f} {text['time_unit']} per alert)\n")

lat, base = listener["BM_AlertLatency"], listener["BM_AlertLatencyBaseline"]
print("Alert latency, server write to WM_ALERT_TEXT posted (1000 alerts of 200 B):\n")
print("| | median | 99th percentile |")
print("|---|---|---|")
print(f"| listener | {lat['p50_us']:.0f} us | {lat['p99_us']:.0f} us |")
print(f"| plain socket pair | {base['p50_us']:.0f} us | {base['p99_us']:.0f} us |\n")

idle = listener["BM_ListenerIdle"]
verdict = "met" if idle["listener_cpu_pct"] < 0.1 else "MISSED"
print(f"Idle cost over 10 s of a quiet link: listener thread {idle['listener_cpu_pct']:.4f} % of one core "
      f"(goal < 0.1 %: {verdict}), whole process {idle['process_cpu_pct']:.4f} %, "
      f"{idle['polls_per_s']:.1f} polls a second\n")
PY

# The product's size: the Windows build's Vigilon.exe and what it imports.
if command -v x86_64-w64-mingw32-objdump >/dev/null; then
  [ -f "$windows_build/CMakeCache.txt" ] || cmake --preset windows -B "$windows_build" >/dev/null
  cmake --build "$windows_build" --target Vigilon -j2 >/dev/null
  exe=$(find "$windows_build" -name Vigilon.exe -print -quit)
  echo "Vigilon.exe: $(stat -c %s "$exe") bytes ($(( $(stat -c %s "$exe") / 1024 )) KiB)"
  echo "Imported DLLs: $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -f | paste -sd ' ')"
fi
