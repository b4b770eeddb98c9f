#!/usr/bin/env python3
"""The console of one node among three on one real PostgreSQL 15, in headless Chromium, with
scripted workstations (vigilon_test_fleet) on the two other nodes only: what a person sees on
one node follows what the others do.

Environment: VIGILON_SERVER_BIN and VIGILON_TEST_FLEET_BIN name the two programs (ctest sets
them); VIGILON_PG_BIN the PostgreSQL programs' folder (Debian's postgresql-15 by default).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from selenium.webdriver.common.by import By

import console_browser_test as console
from console_browser_test import (SERVER_BIN, FLEET_BIN, WAIT, api, free_port, new_browser,
                                  visible, wait, wait_progress)

PG_BIN = os.environ.get("VIGILON_PG_BIN") or "/usr/lib/postgresql/15/bin"
ADMIN, PASSWORD = "admin1", "admin1-secret-password"
# Node 1 holds no workstation; nodes 2 and 3 hold two each.
FLEETS = {2: "PC-NB-", 3: "PC-NC-"}
MACHINES = {prefix + "%02d" % n: "n%d" % node for node, prefix in FLEETS.items()
            for n in (1, 2)}


class PostgreSQL:
    """initdb in a temporary folder, the server on a socket there and on a free loopback port.
    PostgreSQL refuses to run as root: then the folder is nobody's, and so are its programs."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vigilon-pg-")
        self.root = os.geteuid() == 0
        if self.root:
            os.chown(self.dir, 65534, 65534)
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "postgres.log")
        self.port = free_port()
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth-local=trust",
                  "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync")
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            # fsync off: the test kills processes, never the machine.
            conf.write("\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '%s'\n"
                       "fsync = off\nmax_connections = 50\nshared_buffers = 16MB\n" % self.dir)
        self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-t", "60", "-o",
                  "-p %d" % self.port, "start")

    def _run(self, program, *args):
        argv = [os.path.join(PG_BIN, program), *args]
        if self.root:
            argv = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    "--", *argv]
        done = subprocess.run(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=WAIT * 2)
        if done.returncode != 0:
            raise AssertionError("%s failed:\n%s" % (program, done.stdout))
        return done.stdout

    def conninfo(self, database):
        return "host=%s port=%d user=postgres dbname=%s" % (self.dir, self.port, database)

    def sql(self, statement, database="postgres"):
        return self._run("psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                         self.conninfo(database), "-c", statement)

    def stop(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            try:
                self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
            except AssertionError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


class Node:
    """vigilon-server serve --node NAME on the shared database, on free loopback ports."""

    def __init__(self, name, db, token_file, folder):
        self.name = name
        self.log_path = os.path.join(folder, name + ".log")
        self.log = open(self.log_path, "a")
        self.process = None
        for _ in range(5):  # another program may take a port between the probe and the bind
            self.port, self.http_port = free_port(), free_port()
            self.base = "http://127.0.0.1:%d" % self.http_port
            self.process = subprocess.Popen(
                [SERVER_BIN, "serve", "--db", db, "--token-file", token_file, "--node", name,
                 "--catch-up-ms", "1000", "--listen", "127.0.0.1:%d" % self.port,
                 "--http", "127.0.0.1:%d" % self.http_port, "--reshow", "0"],
                stdout=self.log, stderr=subprocess.STDOUT)
            if self._ready():
                return
        raise AssertionError("node %s did not start:\n%s" % (name, self.log_tail()))

    def _ready(self):
        return console.serving(self.process, self.base)

    def log_tail(self):
        return console.log_tail(self.log_path)

    def stop(self):
        console.stop_process(self.process)
        self.log.close()


class Fleet(console.Fleet):
    """The console test's fleet, with numbered machines of a prefix of its own."""

    def __init__(self, port, prefix):
        self.process = subprocess.Popen(
            [FLEET_BIN, "--port", str(port), "--machine-prefix", prefix, "--count", "2"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8",
            bufsize=1)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for(lambda lines: "ready" in lines, "the fleet to connect")


PG = None
FOLDER = None
NODES = {}
FLEET = {}


def setUpModule():
    global PG, FOLDER
    if not (SERVER_BIN and FLEET_BIN):
        raise RuntimeError("set VIGILON_SERVER_BIN and VIGILON_TEST_FLEET_BIN")
    FOLDER = tempfile.mkdtemp(prefix="vigilon-cluster-console-")
    try:
        PG = PostgreSQL()
        PG.sql("CREATE DATABASE vigilon")
        db = PG.conninfo("vigilon")
        # The account first: every node then finds it, and its token, in the database.
        token_file = os.path.join(FOLDER, "token")
        subprocess.run([SERVER_BIN, "user", "add", ADMIN, "--role", "administrator", "--db", db,
                        "--token-file", token_file, "--password-stdin"],
                       input=PASSWORD + "\n", text=True, check=True, timeout=WAIT)
        for n in (1, 2, 3):
            NODES[n] = Node("n%d" % n, db, token_file, FOLDER)
        for n, prefix in FLEETS.items():
            FLEET[n] = Fleet(NODES[n].port, prefix)
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    for fleet in FLEET.values():
        fleet.stop()
    for node in NODES.values():
        sys.stderr.write("--- node %s log (end) ---\n%s" % (node.name, node.log_tail()))
        node.stop()
    if PG:
        PG.stop()
    if FOLDER:
        shutil.rmtree(FOLDER, ignore_errors=True)


def log_in(driver, node):
    driver.get(NODES[node].base + "/")
    visible(driver, "#login-name").send_keys(ADMIN)
    driver.find_element(By.CSS_SELECTOR, "#login-password").send_keys(PASSWORD)
    driver.find_element(By.CSS_SELECTOR, "#login-submit").click()
    visible(driver, "#logout")


def held_by(driver):
    """machine -> the node holding it, for the online workstations the API lists."""
    status, answer, _, _ = api(driver, "GET", "/api/v1/workstations", csrf=False)
    assert status == 200, (status, answer)
    return {w["machine"]: w["node"] for w in answer["workstations"] if w["online"]}


def listed_nodes(driver):
    """machine -> the node its row on the workstations page names, for the online rows."""
    return driver.execute_script(
        "const rows = document.querySelectorAll('#workstations tbody tr[data-online=\"true\"]');"
        "return Object.fromEntries([...rows].map(r => [r.dataset.machine, r.dataset.node]));")


class ClusterConsoleTest(unittest.TestCase):

    def browser(self):
        driver = new_browser()
        self.addCleanup(driver.quit)
        return driver

    def test_a_broadcast_sent_on_one_node_moves_live_while_its_workstations_sit_on_others(self):
        d = self.browser()
        log_in(d, 1)
        # Node 1 lists the other nodes' workstations, each with the node holding it (once their
        # claims are in: the page follows only this node's own changes).
        wait(d, lambda d: held_by(d) == MACHINES, "every workstation held by its node")
        d.get(NODES[1].base + "/#/workstations")
        wait(d, lambda d: listed_nodes(d) == MACHINES, "every workstation listed with its node")
        self.assertTrue(d.find_element(By.XPATH, "//th[.='Nœud']").is_displayed())

        status, answer, _, _ = api(d, "POST", "/api/v1/alerts",
                                   {"subject": "Exercice incendie", "body": "À 15 h",
                                    "to": ["machine:PC-N*"]})
        self.assertEqual(status, 201, answer)
        alert_id = answer["id"]
        d.get(NODES[1].base + "/#/alerts/%s" % alert_id)
        visible(d, '#alert-detail[data-alert-id="%s"]' % alert_id)
        # Whatever moves from here on moves without a reload of the page.
        d.execute_script("window.__sameDocument = true;")
        for n, prefix in FLEETS.items():
            FLEET[n].wait_writes(alert_id, {prefix + "01": 1, prefix + "02": 1})
        wait_progress(d, alert_id, {"delivered": 4, "queued": 0, "total": 4})

        FLEET[2].command("ack PC-NB-01")
        FLEET[3].command("ack PC-NC-01")
        wait_progress(d, alert_id, {"acknowledged": 2, "delivered": 2, "total": 4})
        self.assertTrue(d.execute_script("return window.__sameDocument === true;"))

        # The list of alerts follows as well.
        visible(d, 'a[data-nav="alerts"]').click()
        wait_progress(d, alert_id, {"acknowledged": 2, "total": 4})
        FLEET[2].command("ack PC-NB-02")
        FLEET[3].command("ack PC-NC-02")
        wait_progress(d, alert_id, {"acknowledged": 4, "delivered": 0, "total": 4})
        self.assertTrue(d.execute_script("return window.__sameDocument === true;"))

    def test_a_session_opened_on_one_node_is_open_on_another(self):
        d = self.browser()
        log_in(d, 1)
        # The cookie is the host's, whatever the port: the browser carries it to node 2, which
        # finds the session in the database.
        d.get(NODES[2].base + "/#/workstations")
        visible(d, "#logout")
        self.assertEqual(held_by(d), MACHINES)
        status, session, _, _ = api(d, "GET", "/api/v1/session", csrf=False)
        self.assertEqual((status, session.get("name")), (200, ADMIN), session)


if __name__ == "__main__":
    unittest.main(verbosity=2)
