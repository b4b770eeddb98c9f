#!/usr/bin/env python3
"""vigilon-server at a site's scale, beside the bare server of vigilon-loadgen in the same run.

    server_bench.py VIGILON_SERVER VIGILON_LOADGEN

Both servers get the same fleet of WORKSTATIONS (10,000) workstations from vigilon-loadgen, on
loopback, and the same measurements: resident memory per connection, a broadcast of one alert to
all (until the last frame has arrived; for vigilon-server also until the last acknowledgement is
committed, and how many transactions that took), the CPU of a quiet site over IDLE_SECONDS (70:
every workstation probes once in that time), and a restart under the whole fleet (until every
workstation is back; for vigilon-server also until the alert it owed them is there again).
vigilon-server is measured on each engine in turn: SQLite, then PostgreSQL on a cluster the run
starts for itself (bench/postgres.py). Prints markdown tables. Nothing here is a test: figures only.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SERVER, LOADGEN = sys.argv[1], sys.argv[2]
N = int(os.environ.get("WORKSTATIONS", "10000"))
IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "70"))
SUBJECT = "Coupure du réseau à 12h"
BODY = ("Le réseau sera coupé de 12h à 12h30 pour maintenance.\n"
        "Enregistrez vos documents avant midi.")
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def now_ms():
    return time.time() * 1000.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE_KIB


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def wait_for(check, what, timeout=600, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise SystemExit(f"server_bench: timed out waiting for {what}")


class Piped:
    """A vigilon-loadgen process driven by its stdin commands, one JSON line per answer."""

    def __init__(self, args, log):
        self.process = subprocess.Popen([LOADGEN, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=log, text=True)

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"server_bench: vigilon-loadgen ended ({command})")
        return json.loads(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()


# Users read before they click: the acknowledgements come within one second, two seconds after
# the alert, once the broadcast is written.
def fleet(port, log, *extra, ack_delay="2000-3000"):
    return Piped(["workstations", "--server", f"127.0.0.1:{port}", "--count", str(N),
                  "--ack-delay", ack_delay, *extra], log)


def delivered(fleet_, alert_id, sent_ms, count):
    def check():
        report = fleet_.ask(f"report {alert_id} {int(sent_ms)}")["report"]
        return report[0] if report and report[0]["received"] >= count else None
    return wait_for(check, f"alert {alert_id} on {count} workstations", step=0.02)


def credited_wrongly(server, fleet_, alert_id):
    """The machines the server shows as having acknowledged the alert although their
    MsgAlertSeen did not leave while it was the last alert they had read: nothing in the
    message names the alert, so the server may credit it to no other."""
    recipients = json.loads(server.call("GET", f"/api/v1/alerts/{alert_id}"))["recipients"]
    acked = set(fleet_.ask(f"acked {alert_id}")["machines"])
    return sorted(r["machine"] for r in recipients
                  if r["state"] == "acknowledged" and r["machine"] not in acked)


def idle_cpu(pid):
    before, start = cpu_seconds(pid), time.time()
    time.sleep(IDLE_SECONDS)
    return 100.0 * (cpu_seconds(pid) - before) / (time.time() - start)


class VigilonServer:
    def __init__(self, folder, log, db, extra=()):
        self.folder, self.log, self.db, self.extra = folder, log, db, list(extra)
        self.ws_port, self.http_port = free_port(), free_port()
        self.process = None

    def start(self):
        log_path = os.path.join(self.folder, "server.log")
        self.process = subprocess.Popen(
            [SERVER, "serve", "--listen", f"127.0.0.1:{self.ws_port}",
             "--http", f"127.0.0.1:{self.http_port}",
             "--db", self.db,
             "--token-file", os.path.join(self.folder, "api-token"), *self.extra],
            stdout=self.log, stderr=open(log_path, "a"))
        wait_for(lambda: "http: listening on" in open(log_path).read(), "vigilon-server start")
        with open(os.path.join(self.folder, "api-token")) as f:
            self.token = f.read().strip()

    def call(self, method, path, body=None):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.http_port}{path}", method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": f"Bearer {self.token}",
                     "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.read().decode()

    def metrics(self):
        values = {}
        for line in self.call("GET", "/metrics").splitlines():
            match = re.match(r'^([a-z_]+(?:\{[^}]*\})?) (-?[0-9.]+)$', line)
            if match:
                values[match.group(1)] = float(match.group(2))
        return values

    def stop(self, sig=signal.SIGTERM):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            self.process.wait()


def measure_bare(folder, log):
    port = free_port()
    bare_args = ["bare", "--listen", f"127.0.0.1:{port}", "--subject", SUBJECT, "--body", BODY,
                 "--author", "Service informatique"]
    bare = Piped(bare_args, log)
    figures = {}
    try:
        time.sleep(0.5)
        rss0 = rss_kib(bare.process.pid)
        workstations = fleet(port, log)
        try:
            wait_for(lambda: bare.ask("status")["connections"] == N, "bare: every connection")
            wait_for(lambda: workstations.ask("status")["linked"] == N, "bare: every link")
            time.sleep(1)
            figures["rss_per_ws"] = (rss_kib(bare.process.pid) - rss0) * 1024 / N
            answer = bare.ask("broadcast 1")
            report = delivered(workstations, 1, answer["started"], N)
            figures["written_ms"] = answer["written"] - answer["started"]
            figures["delivery"] = report["delivery_ms"]
            figures["idle_cpu"] = idle_cpu(bare.process.pid)
            # The restart: the same port again at once, the fleet finds its way back.
            bare.stop()
            stopped = now_ms()
            bare = Piped(bare_args, log)
            wait_for(lambda: workstations.ask("status")["linked"] == N, "bare: fleet back")
            figures["back_ms"] = now_ms() - stopped
        finally:
            workstations.stop()
    finally:
        bare.stop()
    return figures


def measure_server(folder, log, db):
    server = VigilonServer(folder, log, db)
    server.start()
    figures = {}
    workstations = None
    try:
        time.sleep(0.5)
        rss0 = rss_kib(server.process.pid)
        workstations = fleet(server.ws_port, log)
        wait_for(lambda: server.metrics().get("vigilon_workstations_online") == N,
                 "every workstation online", step=0.5)
        wait_for(lambda: workstations.ask("status")["linked"] == N, "every link")
        # Past the grace after the last hello (2 s), when the server writes nothing to a
        # workstation yet: the broadcast then reaches all at once, as on a site at work.
        time.sleep(3)
        figures["rss_per_ws"] = (rss_kib(server.process.pid) - rss0) * 1024 / N
        figures["rss_total_mib"] = rss_kib(server.process.pid) / 1024

        commits_before = server.metrics()["vigilon_store_commits_total"]
        created = json.loads(server.call("POST", "/api/v1/alerts", {
            "subject": SUBJECT, "body": BODY, "author": "Service informatique", "to": ["*"]}))
        answered = now_ms()
        alert_id = created["id"]
        report = delivered(workstations, alert_id, answered, N)
        figures["delivery"] = report["delivery_ms"]

        def all_committed():
            values = server.metrics()
            done = values.get('vigilon_recipients{state="acknowledged"}', 0) >= N
            return values if done else None
        values = wait_for(all_committed, "every acknowledgement committed", step=0.05)
        figures["acked_ms"] = now_ms() - answered
        figures["ack_spread"] = workstations.ask(f"report {alert_id} {int(answered)}")[
            "report"][0]["ack_ms"]
        figures["commits"] = values["vigilon_store_commits_total"] - commits_before
        figures["credited_wrongly"] = credited_wrongly(server, workstations, alert_id)

        figures["idle_cpu"] = idle_cpu(server.process.pid)

        # An alert that nobody acknowledges yet, then the restart under the whole fleet.
        workstations.ask("ack off")
        owed = json.loads(server.call("POST", "/api/v1/alerts", {
            "subject": "Après redémarrage", "body": BODY, "to": ["*"]}))["id"]
        delivered(workstations, owed, now_ms(), N)
        server.stop()
        stopped = now_ms()
        server.start()
        figures["start_ms"] = now_ms() - stopped
        wait_for(lambda: workstations.ask("status")["linked"] == N, "fleet back", step=0.1)
        figures["back_ms"] = now_ms() - stopped
        delivered(workstations, owed, stopped, 2 * N)
        figures["requeued_ms"] = now_ms() - stopped
        values = server.metrics()
        figures["online_after"] = values.get("vigilon_workstations_online")
    finally:
        if workstations:
            workstations.stop()
        server.stop()
    return figures


_cluster = None


def postgres_db(folder):
    """A PostgreSQL cluster of the run's own (bench/postgres.py), started on first use."""
    global _cluster
    if _cluster is None:
        import postgres
        _cluster = postgres.Cluster()
    return _cluster.conninfo()


# The stores vigilon-server is measured on, each from an empty database: a name, the --db value
# for a folder of the run, and the goal for the broadcast's last arrival against the bare server
# (a database server adds a round trip to each commit).
ENGINES = [("SQLite", lambda folder: os.path.join(folder, "vigilon.db"), 1.3),
           ("PostgreSQL", postgres_db, 1.5)]


def main():
    with tempfile.TemporaryDirectory(prefix="vigilon-bench-") as folder, \
            open(os.path.join(folder, "processes.log"), "w") as log:
        bare = measure_bare(folder, log)
        servers = []
        try:
            for name, db, goal in ENGINES:
                engine_folder = os.path.join(folder, name)
                os.mkdir(engine_folder)
                servers.append((name, goal,
                                measure_server(engine_folder, log, db(engine_folder))))
        finally:
            if _cluster is not None:
                _cluster.stop()

    def row(title, subject, baseline, unit, goal=None, digits=0):
        ratio = subject / baseline if baseline else float("nan")
        g = "" if goal is None else goal(subject, ratio)
        print(f"| {title} | {subject:,.{digits}f} {unit} | {baseline:,.{digits}f} {unit} "
              f"| {ratio:.2f} | {g} |")

    def verdict(ok, text):
        return f"{text}: {'met' if ok else 'MISSED'}"

    # Acknowledgements gather into groups: at most one transaction for each hundred.
    most_commits = N // 100
    print(f"vigilon-server with {N:,} workstations of vigilon-loadgen on loopback, against the "
          f"bare server (accepts, answers probes, writes the frame) in the same run:\n")
    print("| | vigilon-server | bare server | ratio | goal |")
    print("|---|---|---|---|---|")
    for name, goal, server in servers:
        row(f"{name}: resident memory per workstation", server["rss_per_ws"] / 1024,
            bare["rss_per_ws"] / 1024, "KiB", lambda s, r: verdict(s <= 8, "at most 8 KiB"), 2)
        row(f"{name}: broadcast: last frame arrived (after the API's answer / the first write)",
            server["delivery"]["max"], bare["delivery"]["max"], "ms",
            lambda s, r: verdict(r <= goal, f"at most {goal}x"))
        row(f"{name}: broadcast: median arrival", server["delivery"]["p50"],
            bare["delivery"]["p50"], "ms")
        commits = verdict(server["commits"] <= most_commits, f"at most {most_commits:,}")
        print(f"| {name}: {N:,} acknowledgements committed, in | {server['commits']:,.0f} "
              f"transactions | | | {commits} |")
        row(f"{name}: idle, every workstation probing each 60-70 s (share of one core)",
            server["idle_cpu"], bare["idle_cpu"], "%", lambda s, r: verdict(s < 2, "below 2 %"), 3)
        row(f"{name}: restart under the fleet: every workstation back", server["back_ms"],
            bare["back_ms"], "ms")
    print()
    print(f"- Bare server's broadcast percentiles (ms after its first write): {bare['delivery']}, "
          f"writing took {bare['written_ms']:.0f} ms.")
    for name, _, server in servers:
        print(f"- {name}: broadcast percentiles (ms after the API's answer): "
              f"{server['delivery']}.")
        print(f"- {name}: acknowledgements (each workstation clicks 2 to 3 s after its alert; sent "
              f"at {server['ack_spread']} ms): the last one committed {server['acked_ms']:,.0f} ms "
              f"after the API's answer, in {server['commits']:.0f} transactions for {N:,} "
              f"acknowledgements; credited wrongly: {len(server['credited_wrongly'])}.")
        print(f"- {name}: restart: vigilon-server answered again {server['start_ms']:,.0f} ms "
              f"after the stop was asked; every workstation had the alert it had not acknowledged "
              f"again {server['requeued_ms']:,.0f} ms after it; {server['online_after']:.0f} "
              f"online. (A workstation that finds no server waits 10 s before its next attempt, "
              f"then 20 s.)")
        print(f"- {name}: vigilon-server's resident memory with {N:,} workstations: "
              f"{server['rss_total_mib']:.0f} MiB.")
    for name, _, server in servers:
        if server["credited_wrongly"]:
            raise SystemExit(f"server_bench: {name}: acknowledgements credited to an alert that "
                             f"was not the last one read, on {server['credited_wrongly'][:10]}")


if __name__ == "__main__":
    main()
