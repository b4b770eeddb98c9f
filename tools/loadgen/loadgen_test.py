#!/usr/bin/env python3
"""vigilon-loadgen against the real vigilon-server, small and fast: what the benchmarks rely on.

    loadgen_test.py VIGILON_SERVER VIGILON_LOADGEN

300 workstations probing every 0.2 to 0.4 s and acknowledging within 0.3 s: every alert
arrives once on each, every acknowledgement is committed and credited to the alert its
workstation had last read, and the server drops no link. Then the
server restarts under them: they find it again, and the alert they had not acknowledged comes
back to each.
"""
import os
import sys
import tempfile

os.environ["WORKSTATIONS"] = "300"
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import server_bench as bench  # noqa: E402  (reads the two programs from argv, as this does)

N = bench.N


LOG = None


def check(condition, what):
    if not condition:
        closed = [line for line in open(LOG, errors="replace") if " closed: " in line]
        raise SystemExit(f"FAIL: {what}\nthe server's closings:\n" + "".join(closed[-20:]))


def main():
    with tempfile.TemporaryDirectory(prefix="vigilon-loadgen-") as folder, \
            open(os.path.join(folder, "processes.log"), "w") as log:
        global LOG
        LOG = os.path.join(folder, "server.log")
        server = bench.VigilonServer(folder, log, os.path.join(folder, "vigilon.db"))
        server.start()
        fleet = bench.fleet(server.ws_port, log, "--ping-interval", "200-400",
                            ack_delay="0-300")
        try:
            bench.wait_for(lambda: fleet.ask("status")["linked"] == N, "every link")
            created = server.call("POST", "/api/v1/alerts",
                                  {"subject": "Essai", "body": "Un", "to": ["*"]})
            first = bench.json.loads(created)["id"]
            report = bench.delivered(fleet, first, bench.now_ms(), N)
            check(report["received"] == N, f"the alert arrived {report['received']} times")
            bench.wait_for(lambda: fleet.ask(f"report {first}")["report"][0]["acknowledged"] == N,
                           "every click told")
            bench.wait_for(
                lambda: server.metrics().get('vigilon_recipients{state="acknowledged"}') == N,
                "every acknowledgement committed")
            wrong = bench.credited_wrongly(server, fleet, first)
            check(not wrong, f"alert {first} credited to machines that last read another: {wrong}")
            # Long enough for every workstation to probe a few times.
            bench.wait_for(lambda: fleet.ask("status")["pings"] >= 3 * N, "probes")
            status = fleet.ask("status")
            # A probe that leaves while its alert is on the wire meets the alert first, and the
            # workstation drops the link by its own rule; and when the whole fleet connects at
            # once from this one address, the links beyond the bound of those still owing their
            # hello are refused and made again. The server loses none besides.
            refused = sum(" refused: too many connections without hello" in line
                          for line in open(LOG, errors="replace"))
            check(status["link_losses"] == status["probes_crossed"] + refused,
                  f"links lost: {status}, refused before their hello: {refused}")
            check(status["ping_answers"] >= status["pings"] - N, f"probes unanswered: {status}")
            check(status["alerts"] == N, f"alert frames: {status}")

            fleet.ask("ack off")
            owed = bench.json.loads(server.call(
                "POST", "/api/v1/alerts", {"subject": "Encore", "body": "Deux", "to": ["*"]}))["id"]
            bench.delivered(fleet, owed, bench.now_ms(), N)
            server.stop()
            bench.wait_for(lambda: fleet.ask("status")["linked"] == 0, "every link dropped")
            server.start()
            bench.wait_for(lambda: fleet.ask("status")["linked"] == N, "every link again")
            again = bench.delivered(fleet, owed, bench.now_ms(), 2 * N)
            check(again["received"] == 2 * N, f"the owed alert arrived {again['received']} times")
            check(fleet.ask(f"report {first}")["report"][0]["received"] == N,
                  "an acknowledged alert came back")
            print(f"ok: {fleet.ask('status')}")
        finally:
            fleet.stop()
            server.stop()


if __name__ == "__main__":
    main()
