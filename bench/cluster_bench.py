#!/usr/bin/env python3
"""Three vigilon-server nodes on one PostgreSQL behind HAProxy, against one node, in one run.

    cluster_bench.py VIGILON_SERVER VIGILON_LOADGEN HAPROXY_CFG

The baseline: WORKSTATIONS (10,000) workstations of vigilon-loadgen on one node on PostgreSQL.
The subject: three times as many on three nodes sharing that PostgreSQL, each started with
--node, --balancer and --health-listen, behind HAProxy running the shipped configuration
(HAPROXY_CFG) with its addresses rewritten, the workstations reaching it from several 127.0.0.x
sources. Both get the same measurements: resident memory per link, a broadcast to every
workstation (its last arrival after the API's answer) and the nodes' CPU over IDLE_SECONDS (70)
of quiet. Prints the cluster's figure beside the single node's and their ratio.

Each process here may hold as many descriptors as the hard limit of the shell that starts it
(`ulimit -Hn`): HAProxy holds two a link, so it runs as several processes on one port
(SO_REUSEPORT, which HAProxy sets on its listeners), and the fleet as one vigilon-loadgen a
node. Nothing here is a test: figures only.
"""
import json
import math
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

import postgres
import server_bench as sb
from server_bench import Piped, VigilonServer, cpu_seconds, free_port, now_ms, rss_kib, wait_for

SERVER, LOADGEN, HAPROXY_CFG = sys.argv[1], sys.argv[2], sys.argv[3]
PER_NODE = int(os.environ.get("WORKSTATIONS", "10000"))
IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "70"))
NODES = 3
SOURCES_PER_FLEET = 4
HAPROXY = os.environ.get("HAPROXY", "haproxy")
GOAL = 1.5  # the cluster's last arrival against the single node's


def fleet(target, log, index, count, balanced):
    """One vigilon-loadgen of `count` workstations with names of its own; through the balancer,
    leaving from addresses of its own (127.0.0.2 and up): one address has too few ports."""
    letter = chr(ord("A") + index)
    args = ["workstations", "--server", target, "--count", str(count),
            "--machine-prefix", f"LOAD{letter}-", "--login-prefix", f"user{letter}",
            "--seed", str(index + 1), "--ack-delay", "2000-3000"]
    if balanced:
        first = 2 + index * SOURCES_PER_FLEET
        args += ["--source", ",".join(f"127.0.0.{first + i}" for i in range(SOURCES_PER_FLEET))]
    return Piped(args, log)


def last_arrivals(fleets, alert_id, answered):
    """Waits until every workstation of every fleet has the alert; their reports."""
    def check():
        reports = []
        for f, count in fleets:
            report = f.ask(f"report {alert_id} {int(answered)}")["report"]
            if not report or report[0]["received"] < count:
                return None
            reports.append(report[0])
        return reports
    return wait_for(check, f"alert {alert_id} everywhere", step=0.05)


def acknowledged(server, count):
    def check():
        try:
            values = server.metrics()
        except TimeoutError:
            # Seen once on a machine whose disk the builds beside kept busy: asked again.
            print("cluster_bench: /metrics took over 60 s", file=sys.stderr)
            return False
        return values.get('vigilon_recipients{state="acknowledged"}', 0) >= count
    wait_for(check, "every acknowledgement committed", step=0.2)


def idle_cpu(pids):
    """Each process's share of one core over IDLE_SECONDS, measured over the same interval."""
    before, start = [cpu_seconds(p) for p in pids], time.time()
    time.sleep(IDLE_SECONDS)
    elapsed = time.time() - start
    return [100.0 * (cpu_seconds(p) - b) / elapsed for p, b in zip(pids, before)]


def machine_ticks():
    """All cores' busy and total clock ticks so far (/proc/stat), whoever used them."""
    with open("/proc/stat") as f:
        ticks = [int(t) for t in f.readline().split()[1:]]
    return sum(ticks) - ticks[3] - ticks[4], sum(ticks)  # without idle and iowait


def broadcast(node, fleets, total, roles):
    """The reports of each fleet, and the cores each role of `roles` (a name: its pids) and the
    whole machine used from the request to the last arrival: whether the machine was the limit."""
    before = {name: sum(cpu_seconds(p) for p in pids) for name, pids in roles.items()}
    busy0, all0 = machine_ticks()
    start = now_ms()
    created = json.loads(node.call("POST", "/api/v1/alerts", {
        "subject": sb.SUBJECT, "body": sb.BODY, "author": "Service informatique", "to": ["*"]}))
    answered = now_ms()
    reports = last_arrivals(fleets, created["id"], answered)
    # Read once the last arrival is known: the time after it is counted too, a polling step.
    seconds = (now_ms() - start) / 1000
    busy1, all1 = machine_ticks()
    cores = {name: (sum(cpu_seconds(p) for p in pids) - before[name]) / seconds
             for name, pids in roles.items()}
    cores["machine"] = os.cpu_count() * (busy1 - busy0) / max(1, all1 - all0)
    acknowledged(node, total)
    return reports, cores


def measure_single(folder, log, cluster):
    node = VigilonServer(folder, log, cluster.conninfo(), ["--node", "single"])
    node.start()
    fleets, figures = [], {}
    try:
        time.sleep(0.5)
        rss0 = rss_kib(node.process.pid)
        fleets = [(fleet(f"127.0.0.1:{node.ws_port}", log, 0, PER_NODE, False), PER_NODE)]
        wait_for(lambda: node.metrics().get("vigilon_workstations_online") == PER_NODE,
                 "single node: every workstation online", step=0.5)
        # Past the grace after the last hello (2 s): the broadcast reaches all at once.
        time.sleep(3)
        rss = rss_kib(node.process.pid)
        figures["nodes"] = [{"links": PER_NODE, "rss_kib": rss,
                             "rss_per_link": (rss - rss0) * 1024 / PER_NODE}]
        figures["reports"], figures["cores"] = broadcast(
            node, fleets, PER_NODE,
            {"nodes": [node.process.pid], "loadgen": [f.process.pid for f, _ in fleets]})
        figures["idle_cpu"] = idle_cpu([node.process.pid])
    finally:
        for f, _ in fleets:
            f.stop()
        node.stop()
    return figures


def haproxy_config(port, nodes, maxconn):
    """The shipped configuration, its addresses those of this run: HAProxy on `port`, the nodes
    on theirs, each checked on its own health port; no syslog, and `maxconn` sized to what one
    process may hold here."""
    lines, servers = [], []
    for line in open(HAPROXY_CFG):
        words = line.split()
        indent = line[:len(line) - len(line.lstrip())]
        if words[:1] == ["log"]:
            continue
        if words[:1] == ["maxconn"]:
            line = f"{indent}maxconn {maxconn}\n"
        elif words[:1] == ["bind"]:
            line = f"{indent}bind 127.0.0.1:{port}\n"
        elif words[:1] == ["server"]:
            if not servers:
                servers = [f"{indent}server node{i + 1} 127.0.0.1:{n.ws_port} "
                           f"port {n.health_port}\n" for i, n in enumerate(nodes)]
                lines += servers
            continue
        lines.append(line)
    return "".join(lines)


def start_haproxy(folder, log, nodes, total):
    """As many HAProxy processes on one port as the descriptor limit asks for `total` links."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    maxconn = (hard - 500) // 2 if hard != resource.RLIM_INFINITY else 60000
    # The kernel spreads new connections over the processes by a hash: room to spare.
    count = max(1, math.ceil(total / (maxconn * 0.8)))
    port = free_port()
    path = os.path.join(folder, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(haproxy_config(port, nodes, maxconn))
    subprocess.run([HAPROXY, "-c", "-q", "-f", path], check=True, stdout=log, stderr=log)
    processes = [subprocess.Popen([HAPROXY, "-db", "-f", path], stdout=log, stderr=log)
                 for _ in range(count)]
    return port, processes


def measure_cluster(folder, log, cluster):
    cluster.reset()
    total = NODES * PER_NODE
    nodes, haproxies, fleets, figures = [], [], [], {}
    try:
        for i in range(NODES):
            node_folder = os.path.join(folder, f"node{i + 1}")
            os.mkdir(node_folder)
            health = free_port()
            node = VigilonServer(node_folder, log, cluster.conninfo(),
                                 ["--node", f"node{i + 1}", "--balancer", "127.0.0.1",
                                  "--health-listen", f"127.0.0.1:{health}"])
            node.health_port = health
            node.start()
            nodes.append(node)
        time.sleep(0.5)
        rss0 = [rss_kib(n.process.pid) for n in nodes]
        port, haproxies = start_haproxy(folder, log, nodes, total)
        figures["haproxy_processes"] = len(haproxies)
        fleets = [(fleet(f"127.0.0.1:{port}", log, i, PER_NODE, True), PER_NODE) for i in range(NODES)]

        def online():
            links = [n.metrics().get("vigilon_workstations_online", 0) for n in nodes]
            return links if sum(links) == total else None
        links = wait_for(online, "cluster: every workstation online", step=0.5)
        wait_for(lambda: all(f.ask("status")["linked"] == c for f, c in fleets),
                 "cluster: every link")
        time.sleep(3)
        figures["nodes"] = []
        for n, before, count in zip(nodes, rss0, links):
            rss = rss_kib(n.process.pid)
            figures["nodes"].append({"links": int(count), "rss_kib": rss,
                                     "rss_per_link": (rss - before) * 1024 / count})
        figures["pg_connections"] = int(cluster.sql(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = 'vigilon'").strip())
        figures["reports"], figures["cores"] = broadcast(
            nodes[0], fleets, total,
            {"nodes": [n.process.pid for n in nodes], "HAProxy": [h.pid for h in haproxies],
             "loadgen": [f.process.pid for f, _ in fleets]})
        cpu = idle_cpu([n.process.pid for n in nodes] + [h.pid for h in haproxies])
        figures["idle_cpu"], figures["haproxy_idle_cpu"] = cpu[:NODES], sum(cpu[NODES:])
    finally:
        for f, _ in fleets:
            f.stop()
        for h in haproxies:
            if h.poll() is None:
                h.terminate()
            h.wait()
        for n in nodes:
            n.stop()
    return figures


def on_signal(signum, frame):
    # Through the finally blocks: every node, HAProxy, fleet and PostgreSQL is stopped, and a
    # second signal (the shell's, after the terminal's) does not cut that short.
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, signal.SIG_IGN)
    raise SystemExit(f"cluster_bench: stopped by signal {signum}")


def main():
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, on_signal)
    # Each node holds a store connection and a listening one; room for psql and a spare node.
    cluster = postgres.Cluster(max_connections=2 * (NODES + 1) + 10)
    try:
        with tempfile.TemporaryDirectory(prefix="vigilon-bench-cluster-") as folder, \
                open(os.path.join(folder, "processes.log"), "w") as log:
            os.mkdir(os.path.join(folder, "single"))
            single = measure_single(os.path.join(folder, "single"), log, cluster)
            many = measure_cluster(folder, log, cluster)
    finally:
        cluster.stop()
    report(single, many)


def report(single, many):
    total = NODES * PER_NODE

    def per_link(figures):
        nodes = figures["nodes"]
        return sum(n["rss_per_link"] * n["links"] for n in nodes) / sum(n["links"] for n in nodes)

    def last(figures):
        return max(r["delivery_ms"]["max"] for r in figures["reports"])

    def row(title, subject, baseline, unit, digits=0, goal=""):
        ratio = subject / baseline if baseline else float("nan")
        print(f"| {title} | {subject:,.{digits}f} {unit} | {baseline:,.{digits}f} {unit} "
              f"| {ratio:.2f} | {goal} |")

    print(f"{total:,} workstations on {NODES} nodes on one PostgreSQL behind HAProxy, against "
          f"{PER_NODE:,} on one node on PostgreSQL, in the same run:\n")
    print(f"| | {NODES} nodes, {total:,} | 1 node, {PER_NODE:,} | ratio | goal |")
    print("|---|---|---|---|---|")
    row("resident memory per link (each node's growth / its links)",
        per_link(many) / 1024, per_link(single) / 1024, "KiB", 2)
    ratio = last(many) / last(single)
    row("broadcast: last arrival after the API's answer", last(many), last(single), "ms",
        goal=f"at most {GOAL}x: {'met' if ratio <= GOAL else 'MISSED'}")
    row(f"idle, the nodes' CPU over {IDLE_SECONDS:.0f} s (share of one core)",
        sum(many["idle_cpu"]), sum(single["idle_cpu"]), "%", 3)
    print()
    for i, (n, cpu) in enumerate(zip(many["nodes"], many["idle_cpu"])):
        print(f"- node{i + 1}: {n['links']:,} links, {n['rss_kib'] / 1024:.0f} MiB resident "
              f"({n['rss_per_link'] / 1024:.2f} KiB a link), idle {cpu:.3f} % of a core.")
    s = single["nodes"][0]
    print(f"- single node: {s['links']:,} links, {s['rss_kib'] / 1024:.0f} MiB resident.")
    print(f"- Broadcast percentiles (ms after the API's answer), one line per vigilon-loadgen "
          f"of {PER_NODE:,}: cluster {[r['delivery_ms'] for r in many['reports']]}; "
          f"single node {single['reports'][0]['delivery_ms']}.")
    print(f"- HAProxy: {many['haproxy_processes']} processes on one port, idle "
          f"{many['haproxy_idle_cpu']:.3f} % of a core; the nodes held "
          f"{many['pg_connections']} PostgreSQL connections.")
    for name, figures in (("cluster", many), ("single node", single)):
        used = ", ".join(f"{role} {value:.2f}" for role, value in figures["cores"].items())
        print(f"- {name}: cores used from the request to the last arrival: {used} "
              f"(machine: every process on it, of {os.cpu_count()}).")


if __name__ == "__main__":
    main()
