#!/usr/bin/env python3
"""The administrators' console in headless Chromium, against the real vigilon-server and a fleet
of scripted workstations (vigilon_test_fleet).

Environment: VIGILON_SERVER_BIN and VIGILON_TEST_FLEET_BIN name the two programs (ctest sets
them); VIGILON_SCREENSHOTS=DIR also saves the pictures of the documentation into DIR.
"""

import base64
import collections
import csv
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException,
                                        TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

SERVER_BIN = os.environ.get("VIGILON_SERVER_BIN", "")
FLEET_BIN = os.environ.get("VIGILON_TEST_FLEET_BIN", "")
SCREENSHOTS = os.environ.get("VIGILON_SCREENSHOTS", "")

# Generous bounds: the machine is shared, and a wait only ever ends early.
WAIT = 60

ACCOUNTS = {
    "admin1": ("administrator", "admin1-secret-password"),
    "sender1": ("sender", "sender1-secret-password"),
    "reader1": ("reader", "reader1-secret-password"),
}

# Five accounting workstations, and one whose login a spreadsheet would take for a formula.
FLEET_PATTERN = "machine:PC-COMPTA-*"
FLEET_NUMBERED = ["PC-COMPTA-%02d" % n for n in range(1, 6)]
FORMULA_MACHINE, FORMULA_LOGIN = "POSTE-CSV", "=SUM(1,2)"
FLEET_SIZE = len(FLEET_NUMBERED) + 1

HOSTILE = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">'

CSV_HEADER = ["machine", "login", "state", "delivered_at", "last_written_at", "writes",
              "acknowledged_at"]
# The console exports in its language: French headers and states, ';' between cells, times in
# the server's zone with its offset in the headers.
CSV_HEADER_FR = ["Poste", "Utilisateur", "État", r"Remise le \(UTC[+-]\d\d:\d\d\)",
                 r"Dernier envoi \(UTC[+-]\d\d:\d\d\)", "Envois",
                 r"Acquittée le \(UTC[+-]\d\d:\d\d\)"]
CSV_STATES_FR = {"En attente": "queued", "Remise": "delivered", "Acquittée": "acknowledged",
                 "Expirée": "expired", "Annulée": "cancelled"}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Fleet:
    """vigilon_test_fleet, its output lines collected by a thread."""

    def __init__(self, port):
        args = [FLEET_BIN, "--port", str(port), "--machine-prefix", "PC-COMPTA-", "--count",
                str(len(FLEET_NUMBERED)), "%s:%s" % (FORMULA_MACHINE, FORMULA_LOGIN)]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, encoding="utf-8", bufsize=1)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for(lambda lines: "ready" in lines, "the fleet to connect")

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append("<exit>")
            self.changed.notify_all()

    def wait_for(self, predicate, what):
        with self.changed:
            if not self.changed.wait_for(lambda: predicate(self.lines), timeout=WAIT):
                raise AssertionError("fleet: timed out waiting for %s; it said:\n%s"
                                     % (what, "\n".join(self.lines[-40:])))

    def command(self, line):
        with self.changed:
            start = len(self.lines)
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = []

        def answered(lines):
            for said in lines[start:]:
                if said.startswith(("ok ", "error ", "<exit>")):
                    answer.append(said)
                    return True
            return False

        self.wait_for(answered, "the answer to " + line)
        if not answer[0].startswith("ok "):
            raise AssertionError("fleet: %s -> %s" % (line, answer[0]))
        return answer[0]

    def alerts(self, alert_id):
        """Per machine, the subjects of every write of that alert so far."""
        with self.changed:
            lines = list(self.lines)
        written = collections.defaultdict(list)
        for line in lines:
            parts = line.split(" ", 3)
            if parts[0] == "alert" and parts[2] == str(alert_id):
                written[parts[1]].append(parts[3] if len(parts) > 3 else "")
        return written

    def check_credited(self, alert_id, states):
        """Every machine that `states` (machine -> recipient state) shows acknowledged sent a
        MsgAlertSeen while that alert was the last it had read: nothing in the message names
        the alert, so the server may credit it to no other."""
        with self.changed:
            lines = list(self.lines)
        acked_for = collections.defaultdict(set)
        for line in lines:
            parts = line.split(" ")
            if parts[0] == "acked" and len(parts) == 3:
                acked_for[parts[1]].add(parts[2])
        wrong = {m: sorted(acked_for[m]) for m, state in states.items()
                 if state == "acknowledged" and str(alert_id) not in acked_for[m]}
        if wrong:
            raise AssertionError("alert %s credited wrongly; each machine with the alerts it "
                                 "held when its acknowledgements left: %s" % (alert_id, wrong))

    def wait_writes(self, alert_id, expected):
        """Until each machine of `expected` has had that many writes of the alert."""
        def reached(_):
            written = self.alerts(alert_id)
            return all(len(written[m]) >= n for m, n in expected.items())
        self.wait_for(reached, "alert %s written %s" % (alert_id, expected))

    def stop(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=WAIT)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def serving(process, base):
    """Whether a vigilon-server just started answers on `base` before it ends or the wait does."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with urllib.request.urlopen(base + "/healthz", timeout=5) as answer:
                if answer.status == 200:
                    return True
        except OSError:
            pass
        time.sleep(0.1)  # polling interval, not a timing assertion
    return False


def log_tail(path):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-40:])


def stop_process(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Server:
    """vigilon-server serve on free loopback ports, with its three accounts."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vigilon-console-")
        self.db = os.path.join(self.dir, "vigilon.db")
        self.token_file = os.path.join(self.dir, "token")
        self.log_path = os.path.join(self.dir, "serve.log")
        for name, (role, password) in ACCOUNTS.items():
            # The test's own token file: without one the first administrator would take over
            # (and create) the machine's default one.
            subprocess.run([SERVER_BIN, "user", "add", name, "--role", role, "--db", self.db,
                            "--token-file", self.token_file, "--password-stdin"],
                           input=password + "\n", text=True, check=True, timeout=WAIT)
        self.process = None
        for _ in range(5):  # another program may take a port between the probe and the bind
            if self._start():
                return
        raise AssertionError("vigilon-server did not start:\n" + self.log_tail())

    def _start(self):
        self.port, self.http_port = free_port(), free_port()
        self.base = "http://127.0.0.1:%d" % self.http_port
        self.log = open(self.log_path, "a")
        self.process = subprocess.Popen(
            [SERVER_BIN, "serve", "--db", self.db, "--token-file", self.token_file, "--listen", "127.0.0.1:%d" % self.port,
             "--http", "127.0.0.1:%d" % self.http_port, "--reshow", "0"],
            stdout=self.log, stderr=subprocess.STDOUT)
        return serving(self.process, self.base)

    def log_tail(self):
        return log_tail(self.log_path)

    def stop(self):
        stop_process(self.process)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


SERVER = None
FLEET = None


def setUpModule():
    global SERVER, FLEET
    if not (SERVER_BIN and FLEET_BIN):
        raise RuntimeError("set VIGILON_SERVER_BIN and VIGILON_TEST_FLEET_BIN")
    SERVER = Server()
    try:
        FLEET = Fleet(SERVER.port)
    except Exception:
        SERVER.stop()
        raise


def tearDownModule():
    if FLEET:
        FLEET.stop()
    if SERVER:
        sys.stderr.write("--- vigilon-server log (end) ---\n" + SERVER.log_tail())
        SERVER.stop()


def new_browser():
    options = webdriver.ChromeOptions()
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_argument("--window-size=1280,900")
    options.add_argument("--disable-dev-shm-usage")
    options.add_experimental_option("prefs", {"intl.accept_languages": "fr"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or
                                              "/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(WAIT)
    return driver


def wait(driver, condition, what):
    return WebDriverWait(driver, WAIT, ignored_exceptions=(
        NoSuchElementException, StaleElementReferenceException)).until(condition, what)


def visible(driver, selector):
    return wait(driver, lambda d: next((e for e in d.find_elements(By.CSS_SELECTOR, selector)
                                        if e.is_displayed()), False), selector + " visible")


def click(driver, selector):
    """Clicks the visible element, found again if a live update has just redrawn it."""
    def clicked(d):
        element = next((e for e in d.find_elements(By.CSS_SELECTOR, selector)
                        if e.is_displayed()), None)
        if element is None:
            return False
        element.click()
        return True
    wait(driver, clicked, "click " + selector)


def present(driver, selector):
    return driver.find_elements(By.CSS_SELECTOR, selector)


def text_of(driver, selector):
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
        selector)


def progress(driver, alert_id):
    """The numbers on the progress bar of that alert, on the page shown now (None: no bar)."""
    data = driver.execute_script(
        "const p = document.querySelector('[data-alert-id=\"' + arguments[0] + '\"] .progress');"
        "return p ? Object.assign({}, p.dataset) : null;", str(alert_id))
    if data is None:
        return None
    keys = ("acknowledged", "delivered", "queued", "expired", "cancelled", "total")
    return {k: int(data[k]) for k in keys if data.get(k, "").isdigit()}


def wait_progress(driver, alert_id, expected):
    def reached(d):
        shown = progress(d, alert_id)
        return shown is not None and all(shown.get(k) == v for k, v in expected.items())
    try:
        wait(driver, reached, "progress %s" % expected)
    except TimeoutException:
        raise AssertionError("alert %s: progress %s, expected %s"
                             % (alert_id, progress(driver, alert_id), expected))


def api(driver, method, path, body=None, csrf=True):
    """A request from inside the page, with its session cookie and, unless told not to, the
    session's CSRF token. Returns (status, parsed JSON or text, content-type,
    content-disposition)."""
    answer = driver.execute_async_script("""
        const [method, path, body, csrf, done] = arguments;
        (async () => {
          const headers = {};
          if (body !== null) headers['Content-Type'] = 'application/json';
          if (csrf) {
            const s = await fetch('/api/v1/session', {credentials: 'same-origin'});
            headers['X-CSRF-Token'] = (await s.json()).csrf;
          }
          const r = await fetch(path, {method, headers, credentials: 'same-origin',
                                       body: body === null ? undefined : JSON.stringify(body)});
          done([r.status, await r.text(), r.headers.get('Content-Type') || '',
                r.headers.get('Content-Disposition') || '']);
        })().catch(e => done([-1, String(e), '', '']));
    """, method, path, body, csrf)
    status, text, content_type, disposition = answer
    if content_type.startswith("application/json"):
        text = json.loads(text)
    return status, text, content_type, disposition


def log_in(driver, name, start="/"):
    driver.get(SERVER.base + start)
    visible(driver, "#login-name").send_keys(name)
    driver.find_element(By.CSS_SELECTOR, "#login-password").send_keys(ACCOUNTS[name][1])
    driver.find_element(By.CSS_SELECTOR, "#login-submit").click()
    visible(driver, "#logout")


def script_token(name, password, label):
    """An API token made as a script makes one: a session of its own, then the password again."""
    login = urllib.request.Request(
        SERVER.base + "/api/v1/session", method="POST",
        data=json.dumps({"name": name, "password": password}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(login, timeout=WAIT) as answer:
        cookie = answer.headers["Set-Cookie"].split(";")[0]
        csrf = json.loads(answer.read())["csrf"]
    made = urllib.request.Request(
        SERVER.base + "/api/v1/tokens", method="POST",
        data=json.dumps({"label": label, "password": password}).encode(),
        headers={"Content-Type": "application/json", "Cookie": cookie, "X-CSRF-Token": csrf,
                 "Origin": SERVER.base})
    with urllib.request.urlopen(made, timeout=WAIT) as answer:
        return json.loads(answer.read())["token"]


def show(driver, page):
    """Opens a page of the console afresh, even when the browser is on it already."""
    driver.get(SERVER.base + ("/#/alerts" if page != "#/alerts" else "/#/workstations"))
    driver.get(SERVER.base + "/" + page)


def login_status(name, password):
    """What the API answers a login with this name and password."""
    request = urllib.request.Request(
        SERVER.base + "/api/v1/session", method="POST",
        data=json.dumps({"name": name, "password": password}).encode(),
        headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return answer.status
    except urllib.error.HTTPError as refused:
        return refused.code


def token_status(token):
    """What the API answers a script that carries this token."""
    request = urllib.request.Request(SERVER.base + "/api/v1/alerts?limit=1",
                                     headers={"Authorization": "Bearer " + token})
    try:
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return answer.status
    except urllib.error.HTTPError as refused:
        return refused.code


def create_alert(driver, subject, to, body="Corps"):
    status, answer, _, _ = api(driver, "POST", "/api/v1/alerts",
                               {"subject": subject, "body": body, "to": to})
    assert status == 201, (status, answer)
    return answer["id"]


def online_machines(driver):
    status, answer, _, _ = api(driver, "GET", "/api/v1/workstations", csrf=False)
    assert status == 200, (status, answer)
    return {w["machine"] for w in answer["workstations"] if w["online"]}


def recipient_states(driver, alert_id):
    """machine -> state of the alert's recipients, from the API."""
    status, answer, _, _ = api(driver, "GET", "/api/v1/alerts/%s" % alert_id, csrf=False)
    assert status == 200, (status, answer)
    return {r["machine"]: r["state"] for r in answer["recipients"]}


def screenshot(driver, name, show=None):
    if SCREENSHOTS:
        os.makedirs(SCREENSHOTS, exist_ok=True)
        if show:
            driver.execute_script("document.querySelector(arguments[0]).scrollIntoView("
                                  "{block: 'end'});", show)
        driver.save_screenshot(os.path.join(SCREENSHOTS, name))


def open_alert(driver, alert_id):
    driver.get(SERVER.base + "/#/alerts/%s" % alert_id)
    wait(driver, lambda d: d.find_element(
        By.CSS_SELECTOR, '#alert-detail[data-alert-id="%s"]' % alert_id), "alert page")


def recipient_rows(driver):
    """machine -> (state, cells) for the rows the recipients table shows."""
    rows = driver.execute_script("""
        return [...document.querySelectorAll('#recipients tr[data-machine]')]
          .filter(tr => tr.getClientRects().length > 0).map(
            tr => [tr.dataset.machine, tr.dataset.state,
                   [...tr.querySelectorAll('td, th')].map(c => c.textContent.trim())]);""")
    return {machine: (state, cells) for machine, state, cells in rows}


class ConsoleTest(unittest.TestCase):
    """Each test starts from every workstation of the fleet online with nothing on screen, and
    leaves it so."""

    @classmethod
    def setUpClass(cls):
        cls.admin = new_browser()
        try:
            log_in(cls.admin, "admin1")
            wait(cls.admin, lambda d: len(online_machines(d)) == FLEET_SIZE,
                 "the fleet online")
        except Exception:
            cls.admin.quit()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.admin.quit()

    def browser(self):
        driver = new_browser()
        self.addCleanup(driver.quit)
        return driver

    def settle_fleet(self):
        FLEET.command("ack-all")

    def test_send_to_a_pattern_and_follow_the_acknowledgements_live(self):
        d = self.admin
        self.addCleanup(self.settle_fleet)
        d.get(SERVER.base + "/#/send")
        author = visible(d, "#send-author")
        wait(d, lambda d: text_of(d, "#online-count") == str(FLEET_SIZE), "everyone online")
        # One accounting workstation is known but switched off: reached later, not now. The
        # header's count follows without a reload.
        FLEET.command("drop PC-COMPTA-05")
        self.addCleanup(lambda: FLEET.command("connect PC-COMPTA-05")
                        if "PC-COMPTA-05" not in online_machines(d) else None)
        wait(d, lambda d: "PC-COMPTA-05" not in online_machines(d), "PC-COMPTA-05 offline")
        wait(d, lambda d: text_of(d, "#online-count") == str(FLEET_SIZE - 1),
             "the header's online count to follow the drop")
        session = api(d, "GET", "/api/v1/session", csrf=False)[1]
        self.assertEqual(author.get_attribute("value"), session["display_name"])

        subject = "Coupure réseau à 14 h — comptabilité"
        d.find_element(By.CSS_SELECTOR, "#send-subject").send_keys(subject)
        d.find_element(By.CSS_SELECTOR, "#send-body").send_keys(
            "Le réseau sera coupé de 14 h à 14 h 30.\nEnregistrez votre travail.")
        d.find_element(By.CSS_SELECTOR, "#send-recipient-input").send_keys(FLEET_PATTERN)
        d.find_element(By.CSS_SELECTOR, "#send-recipient-add").click()
        visible(d, 'li[data-target="%s"]' % FLEET_PATTERN)
        wait(d, lambda d: text_of(d, "#preview-subject") == subject, "the preview's subject")
        preview_body = text_of(d, "#preview-body")
        self.assertIn("coupé de 14 h", preview_body)
        self.assertIn("Enregistrez votre travail.", preview_body)
        # From the top: adding the recipient scrolled the form down to its entry.
        screenshot(d, "console-send.png", show=".page-title")

        d.find_element(By.CSS_SELECTOR, "#send-submit").click()
        visible(d, "#send-confirm")
        wait(d, lambda d: (text_of(d, "#send-confirm-now"), text_of(d, "#send-confirm-later"))
             == ("4", "1"), "4 reached now and 1 later")
        click(d, "#send-confirm-ok")
        detail = wait(d, lambda d: d.find_element(By.CSS_SELECTOR, "#alert-detail[data-alert-id]"),
                      "the new alert's page")
        alert_id = detail.get_attribute("data-alert-id")
        self.assertRegex(d.current_url, r"#/alerts/%s$" % alert_id)

        online = ["PC-COMPTA-0%d" % n for n in range(1, 5)]
        FLEET.wait_writes(alert_id, {m: 1 for m in online})
        self.assertEqual({m: s for m, s in FLEET.alerts(alert_id).items()},
                         {m: [subject] for m in online})

        # Acknowledgements move the bar without a reload of the page (which would lose a mark
        # left in it).
        def mark():
            d.execute_script("window.__sameDocument = true;")

        def still_marked():
            self.assertTrue(d.execute_script("return window.__sameDocument === true;"))

        mark()
        FLEET.command("ack PC-COMPTA-01")
        FLEET.command("ack PC-COMPTA-02")
        wait_progress(d, alert_id, {"acknowledged": 2, "delivered": 2, "queued": 1, "total": 5})
        still_marked()
        wait(d, lambda d: {m: s for m, (s, _) in recipient_rows(d).items()} == {
            "PC-COMPTA-01": "acknowledged", "PC-COMPTA-02": "acknowledged",
            "PC-COMPTA-03": "delivered", "PC-COMPTA-04": "delivered",
            "PC-COMPTA-05": "queued"}, "the recipients' states")
        FLEET.check_credited(alert_id, {m: s for m, (s, _) in recipient_rows(d).items()})
        screenshot(d, "console-recipients.png", show="#recipients")

        # The list follows as well.
        click(d, 'a[data-nav="alerts"]')
        wait_progress(d, alert_id, {"acknowledged": 2, "total": 5})
        self.assertEqual(text_of(d, '[data-alert-id="%s"] .alert-subject' % alert_id), subject)
        FLEET.command("ack PC-COMPTA-03")
        wait_progress(d, alert_id, {"acknowledged": 3, "delivered": 1, "queued": 1, "total": 5})
        still_marked()
        screenshot(d, "console-progress.png")

        # The switched-off workstation gets it when it comes back; then everyone has read it.
        open_alert(d, alert_id)
        mark()
        FLEET.command("connect PC-COMPTA-05")
        FLEET.wait_writes(alert_id, {"PC-COMPTA-05": 1})
        FLEET.command("ack PC-COMPTA-04")
        FLEET.command("ack PC-COMPTA-05")
        wait_progress(d, alert_id, {"acknowledged": 5, "delivered": 0, "queued": 0, "total": 5})
        still_marked()
        self.assertEqual({m: len(w) for m, w in FLEET.alerts(alert_id).items()},
                         {m: 1 for m in FLEET_NUMBERED})
        FLEET.check_credited(alert_id, recipient_states(d, alert_id))

    def test_export_the_recipients_as_csv(self):
        d = self.admin
        self.addCleanup(self.settle_fleet)
        alert_id = create_alert(d, "Export", ["machine:PC-COMPTA-01", "machine:PC-COMPTA-02",
                                              "machine:" + FORMULA_MACHINE])
        FLEET.wait_writes(alert_id, {"PC-COMPTA-01": 1, "PC-COMPTA-02": 1, FORMULA_MACHINE: 1})
        FLEET.command("ack PC-COMPTA-01")
        open_alert(d, alert_id)
        wait_progress(d, alert_id, {"acknowledged": 1, "delivered": 2, "total": 3})

        def export(state):
            if state:
                Select(d.find_element(By.CSS_SELECTOR, "#recipient-filter")).select_by_value(
                    state)
                wait(d, lambda d: "state=" + state in
                     d.find_element(By.CSS_SELECTOR, "#export-csv").get_attribute("href"),
                     "the export link to follow the filter")
                # The table follows the filter too.
                wait(d, lambda d: {s for s, _ in recipient_rows(d).values()} == {state},
                     "the table filtered")
            href = d.find_element(By.CSS_SELECTOR, "#export-csv").get_attribute("href")
            self.assertIn("lang=fr", href)
            status, text, content_type, disposition = api(d, "GET", href, csrf=False)
            self.assertEqual(status, 200, text)
            self.assertTrue(content_type.startswith("text/csv"), content_type)
            self.assertIn('filename="vigilon-alerte-%s%s.csv"'
                          % (alert_id, {None: "", "acknowledged": "-acquittees",
                                        "delivered": "-remises"}[state]), disposition)
            # The page's fetch drops the byte-order mark as it decodes: read the bytes.
            head = d.execute_async_script("""
                const done = arguments[1];
                fetch(arguments[0], {credentials: 'same-origin'}).then(r => r.arrayBuffer())
                  .then(b => done([...new Uint8Array(b).slice(0, 3)]), e => done(String(e)));""",
                                          href)
            self.assertEqual(head, [0xEF, 0xBB, 0xBF], "UTF-8 with a byte-order mark")
            rows = list(csv.reader(io.StringIO(text), delimiter=";"))
            self.assertEqual(len(rows[0]), len(CSV_HEADER_FR), rows[0])
            for cell, pattern in zip(rows[0], CSV_HEADER_FR):
                self.assertRegex(cell, "^%s$" % pattern)
            table = {row[0]: dict(zip(CSV_HEADER, row)) for row in rows[1:]}
            for row in table.values():
                row["state"] = CSV_STATES_FR[row["state"]]
            return table

        everyone = export(None)
        FLEET.check_credited(alert_id, {m: row["state"] for m, row in everyone.items()})
        self.assertEqual(sorted(everyone), sorted(["PC-COMPTA-01", "PC-COMPTA-02",
                                                   FORMULA_MACHINE]))
        expected = {"PC-COMPTA-01": ("user01", "acknowledged"),
                    "PC-COMPTA-02": ("user02", "delivered"),
                    # A leading = would run as a formula in a spreadsheet.
                    FORMULA_MACHINE: ("'" + FORMULA_LOGIN, "delivered")}
        for machine, (login, state) in expected.items():
            row = everyone[machine]
            self.assertEqual((row["login"], row["state"], row["writes"]), (login, state, "1"),
                             machine)
            self.assertTrue(row["delivered_at"], machine)
            self.assertEqual(bool(row["acknowledged_at"]), state == "acknowledged", machine)

        acknowledged = export("acknowledged")
        self.assertEqual(list(acknowledged), ["PC-COMPTA-01"])
        delivered = export("delivered")
        self.assertEqual(sorted(delivered), ["PC-COMPTA-02", FORMULA_MACHINE])

    def test_resend_reaches_only_those_who_have_not_acknowledged_then_cancel(self):
        d = self.admin
        self.addCleanup(self.settle_fleet)
        machines = ["PC-COMPTA-01", "PC-COMPTA-02", "PC-COMPTA-03"]
        alert_id = create_alert(d, "Relance", ["machine:" + m for m in machines])
        FLEET.wait_writes(alert_id, {m: 1 for m in machines})
        FLEET.command("ack PC-COMPTA-01")
        open_alert(d, alert_id)
        wait_progress(d, alert_id, {"acknowledged": 1, "delivered": 2, "total": 3})

        click(d, "#resend")
        click(d, "#confirm-ok")
        FLEET.wait_writes(alert_id, {"PC-COMPTA-02": 2, "PC-COMPTA-03": 2})

        # The table's writes column (a row's only all-digit cell): 2 for those who had not
        # read it, 1 for the one who had.
        def writes_by_machine(d):
            result = {}
            for machine, (_, cells) in recipient_rows(d).items():
                numbers = [c for c in cells if c.isdigit()]
                result[machine] = numbers[-1] if numbers else None
            return result
        wait(d, lambda d: writes_by_machine(d) == {"PC-COMPTA-01": "1", "PC-COMPTA-02": "2",
                                                   "PC-COMPTA-03": "2"}, "writes 1, 2, 2")
        self.assertEqual(len(FLEET.alerts(alert_id)["PC-COMPTA-01"]), 1)

        # Cancelled: the two unread end cancelled, and neither button is offered any more.
        click(d, "#cancel-alert")
        click(d, "#confirm-ok")
        wait_progress(d, alert_id, {"acknowledged": 1, "cancelled": 2, "delivered": 0,
                                    "total": 3})
        FLEET.check_credited(alert_id, recipient_states(d, alert_id))
        wait(d, lambda d: not any(e.is_displayed() for e in
                                  present(d, "#resend") + present(d, "#cancel-alert")),
             "resend and cancel gone")

    def test_each_role_sees_only_its_navigation(self):
        everyone = ["alerts", "plans", "workstations", "groups", "tokens"]
        cases = {
            "admin1": everyone + ["send", "accounts", "audit"],
            "sender1": everyone + ["send"],
            "reader1": everyone,
        }
        for name, expected in cases.items():
            with self.subTest(name):
                d = new_browser()
                try:
                    log_in(d, name)

                    def shown(d):
                        return {e.get_attribute("data-nav") for e in present(d, "a[data-nav]")
                                if e.is_displayed()}
                    try:
                        wait(d, lambda d: shown(d) == set(expected), "the navigation")
                    except TimeoutException:
                        self.assertEqual(shown(d), set(expected))
                    wait(d, lambda d: text_of(d, "#online-count") == str(FLEET_SIZE),
                         "the online count")
                    self.assertEqual(d.execute_script("return document.documentElement.lang"),
                                     "fr")
                finally:
                    d.quit()

    def test_an_administrator_forgets_a_workstation_after_confirming(self):
        row = 'tr[data-machine="PC-COMPTA-04"]'
        sender = self.browser()
        log_in(sender, "sender1", "/#/workstations")
        visible(sender, row + " a")
        self.assertEqual(present(sender, "#workstations button.forget"), [])

        d = self.admin
        FLEET.command("drop PC-COMPTA-04")
        # Known again, as a new workstation, once it says hello.
        self.addCleanup(lambda: FLEET.command("connect PC-COMPTA-04"))
        d.get(SERVER.base + "/#/workstations")
        wait(d, lambda d: d.find_element(By.CSS_SELECTOR, row).get_attribute("data-online")
             == "false", "PC-COMPTA-04 offline")
        login = d.find_element(By.CSS_SELECTOR, row).get_attribute("data-login")
        # Cancelling the confirmation keeps it.
        click(d, row + " button.forget")
        visible(d, "#confirm-dialog")
        self.assertIn("PC-COMPTA-04", text_of(d, "#confirm-dialog"))
        click(d, "#confirm-cancel")
        wait(d, lambda d: not present(d, "#confirm-dialog"), "the dialog closed")
        self.assertTrue(present(d, row))

        click(d, row + " button.forget")
        click(d, "#confirm-ok")
        wait(d, lambda d: not present(d, row), "the row gone")
        wait(d, lambda d: "PC-COMPTA-04" in (text_of(d, "#workstations-message") or ""),
             "the confirmation")
        status, answer, _, _ = api(d, "GET", "/api/v1/workstations", csrf=False)
        self.assertEqual(status, 200, answer)
        self.assertNotIn("PC-COMPTA-04", {w["machine"] for w in answer["workstations"]})
        entry = api(d, "GET", "/api/v1/audit?limit=1", csrf=False)[1]["entries"][0]
        self.assertEqual((entry["action"], entry["subject"], entry["account"]),
                         ("workstation.forget", "workstation PC-COMPTA-04 / " + login, "admin1"))
        # The sender's list follows without a reload.
        wait(sender, lambda d: not present(d, row), "the row gone for the sender too")

    def test_a_reader_sees_an_alert_but_cannot_act_on_it(self):
        alert_id = create_alert(self.admin, "À lire seulement", ["machine:NOBODY-READER"])
        d = self.browser()
        log_in(d, "reader1")
        open_alert(d, alert_id)
        wait(d, lambda d: text_of(d, "#alert-subject") == "À lire seulement" and
             present(d, "#export-csv"), "the alert shown")
        self.assertEqual(present(d, "#resend") + present(d, "#cancel-alert"), [])

        body = {"subject": "Interdit", "body": "x", "to": ["machine:NOBODY-READER"]}
        status, answer, _, _ = api(d, "POST", "/api/v1/alerts", body)
        self.assertEqual(status, 403, answer)
        self.assertIn("error", answer)
        for path in ("/api/v1/alerts/%s/resend" % alert_id,
                     "/api/v1/alerts/%s/cancel" % alert_id):
            self.assertEqual(api(d, "POST", path)[0], 403, path)
        # The same session and token may do what a reader may: the refusals are the role's.
        self.assertEqual(api(d, "POST", "/api/v1/tokens",
                             {"label": "lecteur", "password": ACCOUNTS["reader1"][1]})[0], 201)
        subjects = [a["subject"] for a in api(d, "GET", "/api/v1/alerts", csrf=False)[1]["alerts"]]
        self.assertIn("À lire seulement", subjects)
        self.assertNotIn("Interdit", subjects)

    def test_a_token_asks_the_password_again_and_an_administrator_revokes_it(self):
        d = self.browser()
        log_in(d, "sender1", "/#/tokens")
        visible(d, "#token-label").send_keys("supervision")
        password = d.find_element(By.CSS_SELECTOR, "#token-password")
        password.send_keys("not-the-password")
        click(d, "#token-create")
        wait(d, lambda d: (text_of(d, "#tokens-message") or "").strip(), "the refusal said")
        self.assertEqual(present(d, "#token-value"), [])
        visible(d, "#logout")  # the session goes on
        password.send_keys(ACCOUNTS["sender1"][1])
        click(d, "#token-create")
        token = visible(d, "#token-value").text
        self.assertEqual(token_status(token), 200)
        # A sender's list holds only its own tokens, without an account column.
        self.assertEqual(present(d, "#tokens td.token-account"), [])

        a = self.admin
        a.get(SERVER.base + "/#/tokens")
        row = '#tokens tr[data-account="sender1"]'
        wait(a, lambda a: any("supervision" in r.text for r in present(a, row)),
             "the sender's token in the administrator's list")
        rows = [r for r in present(a, row) if "supervision" in r.text]
        token_id = rows[0].get_attribute("data-token-id")
        self.assertIn("sender1", rows[0].text)
        click(a, '#tokens tr[data-token-id="%s"] button.revoke' % token_id)
        click(a, "#confirm-ok")
        wait(a, lambda a: not present(a, '#tokens tr[data-token-id="%s"]' % token_id),
             "the row gone")
        self.assertEqual(token_status(token), 401)

    def test_an_account_named_with_an_at_is_edited_and_deleted(self):
        name, password = "marie@exemple.fr", "marie-secret-password"
        a = self.admin
        status, answer, _, _ = api(a, "POST", "/api/v1/accounts",
                                   {"name": name, "role": "reader", "password": password})
        self.assertEqual(status, 201, answer)
        token = script_token(name, password, "marie")
        show(a, "#/accounts")
        row = '#accounts tr[data-account="%s"]' % name
        click(a, row + " button.edit")
        display = visible(a, "#account-display")
        display.clear()
        display.send_keys("Marie Martin")
        # A new password; the box to end the account's tokens with it comes ticked.
        a.find_element(By.CSS_SELECTOR, "#account-password").send_keys("a-brand-new-password")
        a.find_element(By.CSS_SELECTOR, "#account-password2").send_keys("a-brand-new-password")
        self.assertTrue(a.find_element(By.CSS_SELECTOR, "#account-end-tokens").is_selected())
        click(a, "#account-dialog button[type=submit]")
        wait(a, lambda a: "Marie Martin" in a.find_element(By.CSS_SELECTOR, row).text,
             "the new display name")
        self.assertEqual(token_status(token), 401)

        click(a, row + " button.delete")
        click(a, "#confirm-ok")
        wait(a, lambda a: not present(a, row), "the row gone")
        accounts = api(a, "GET", "/api/v1/accounts", csrf=False)[1]["accounts"]
        self.assertNotIn(name, {account["name"] for account in accounts})

    def test_log_in_log_out_and_come_back_where_one_was(self):
        d = self.browser()
        # A fresh browser lands on the login view, from / and from a page deep inside.
        for start in ("/", "/#/alerts"):
            d.get(SERVER.base + start)
            visible(d, "#login-name")
            self.assertEqual(present(d, "[data-alert-id]"), [])

        visible(d, "#login-name").send_keys("admin1")
        d.find_element(By.CSS_SELECTOR, "#login-password").send_keys("not-the-password")
        d.find_element(By.CSS_SELECTOR, "#login-submit").click()
        wait(d, lambda d: (text_of(d, "#login-error") or "").strip(), "the login error")
        self.assertEqual(present(d, "#logout"), [])

        password = d.find_element(By.CSS_SELECTOR, "#login-password")
        password.clear()
        password.send_keys(ACCOUNTS["admin1"][1])
        d.find_element(By.CSS_SELECTOR, "#login-submit").click()
        visible(d, "#logout")
        wait(d, lambda d: d.current_url.endswith("#/alerts"), "back on the alerts")

        d.find_element(By.CSS_SELECTOR, "#logout").click()
        visible(d, "#login-name")
        self.assertEqual(api(d, "GET", "/api/v1/session", csrf=False)[0], 401)
        d.get(SERVER.base + "/#/alerts")
        visible(d, "#login-name")
        self.assertEqual(present(d, "[data-alert-id]"), [])

    def test_the_preview_shows_what_the_workstations_code_page_cannot_hold(self):
        d = self.browser()  # its own draft: a half-written alert follows its browser around
        log_in(d, "sender1", "/#/send")
        code_page = api(d, "GET", "/api/v1/session", csrf=False)[1]["code_page"]
        self.assertEqual(code_page["number"], 1252)
        visible(d, "#send-subject").send_keys("Пожар : évacuez — 5 €")
        wait(d, lambda d: text_of(d, "#preview-subject") == "????? : évacuez — 5 €",
             "the preview's subject in code page 1252")
        visible(d, ".face-notes .notice-warning")

    def test_hostile_text_is_shown_as_text(self):
        d = self.admin
        d.get(SERVER.base + "/#/send")
        visible(d, "#send-subject").send_keys(HOSTILE)
        d.find_element(By.CSS_SELECTOR, "#send-body").send_keys(HOSTILE)
        d.find_element(By.CSS_SELECTOR, "#send-recipient-input").send_keys(
            "machine:NOBODY-XSS")
        d.find_element(By.CSS_SELECTOR, "#send-recipient-add").click()

        def shown_as_text(fields):
            wait(d, lambda d: all((text_of(d, f) or "").strip() == HOSTILE for f in fields),
                 "the text in " + ", ".join(fields))
            # Neither markup nor its effects: no element made from the text, no script run.
            self.assertEqual(d.execute_script(
                "return [document.querySelectorAll('img[src=\"x\"]').length,"
                " [...document.scripts].filter(s => s.text.includes('__pwned')).length,"
                " typeof window.__pwned];"), [0, 0, "undefined"])

        shown_as_text(["#preview-subject", "#preview-body"])
        d.find_element(By.CSS_SELECTOR, "#send-submit").click()
        click(d, "#send-confirm-ok")
        detail = wait(d, lambda d: d.find_element(By.CSS_SELECTOR, "#alert-detail[data-alert-id]"),
                      "the new alert's page")
        alert_id = detail.get_attribute("data-alert-id")
        shown_as_text(["#alert-subject", "#alert-body"])
        click(d, 'a[data-nav="alerts"]')
        shown_as_text(['[data-alert-id="%s"] .alert-subject' % alert_id])

    def test_state_changes_need_the_csrf_token_and_the_own_origin(self):
        d = self.admin
        d.get(SERVER.base + "/#/alerts")
        visible(d, "#logout")
        # From the page itself, a POST that lacks the token is refused.
        status, _, _, _ = api(d, "POST", "/api/v1/alerts",
                              {"subject": "csrf page", "body": "x", "to": ["machine:NOBODY"]},
                              csrf=False)
        self.assertEqual(status, 403)

        # Another site's page would send the cookie but could neither read the token nor
        # choose its Origin.
        cookie = "vigilon_session=" + d.get_cookie("vigilon_session")["value"]
        csrf = api(d, "GET", "/api/v1/session", csrf=False)[1]["csrf"]
        cases = [
            ("no token", None, SERVER.base, 403),
            ("wrong token", "x" + csrf, SERVER.base, 403),
            ("no origin", csrf, None, 403),
            ("foreign origin", csrf, "http://evil.example", 403),
            ("token and own origin", csrf, SERVER.base, 201),
        ]
        for name, token, origin, expected in cases:
            with self.subTest(name):
                headers = {"Cookie": cookie, "Content-Type": "application/json"}
                if token:
                    headers["X-CSRF-Token"] = token
                if origin:
                    headers["Origin"] = origin
                body = json.dumps({"subject": "csrf " + name, "body": "x",
                                   "to": ["machine:NOBODY"]}).encode()
                request = urllib.request.Request(SERVER.base + "/api/v1/alerts", data=body,
                                                 headers=headers, method="POST")
                try:
                    with urllib.request.urlopen(request, timeout=WAIT) as answer:
                        status = answer.status
                except urllib.error.HTTPError as refused:
                    status = refused.code
                self.assertEqual(status, expected)
        subjects = {a["subject"] for a in api(d, "GET", "/api/v1/alerts?limit=50",
                                              csrf=False)[1]["alerts"]}
        self.assertEqual({s for s in subjects if s.startswith("csrf ")},
                         {"csrf token and own origin"})

    # Preview, lists and header

    class LinkProxy:
        """A loopback relay between a browser and the server, that the test can cut and mend as
        a network would: cut, it drops every connection it carries and each new one at once."""

        def __init__(self, target_port):
            self.target = ("127.0.0.1", target_port)
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(64)
            self.base = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
            self.lock = threading.Lock()
            self.open = []
            self.cut_off = False
            threading.Thread(target=self._accept, daemon=True).start()

        def _accept(self):
            while True:
                try:
                    near, _ = self.listener.accept()
                except OSError:
                    return
                with self.lock:
                    if self.cut_off:
                        near.close()
                        continue
                    try:
                        far = socket.create_connection(self.target, timeout=WAIT)
                    except OSError:
                        near.close()
                        continue
                    far.settimeout(None)
                    self.open += [near, far]
                for a, b in ((near, far), (far, near)):
                    threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

        @staticmethod
        def _pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def cut(self):
            with self.lock:
                self.cut_off = True
                for s in self.open:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    s.close()
                self.open = []

        def mend(self):
            with self.lock:
                self.cut_off = False

        def close(self):
            self.cut()
            self.listener.close()

    def test_the_header_says_its_figure_is_stale_while_the_live_link_is_down(self):
        proxy = self.LinkProxy(SERVER.http_port)
        self.addCleanup(proxy.close)
        d = self.browser()
        d.get(proxy.base + "/")
        visible(d, "#login-name").send_keys("reader1")
        d.find_element(By.CSS_SELECTOR, "#login-password").send_keys(ACCOUNTS["reader1"][1])
        d.find_element(By.CSS_SELECTOR, "#login-submit").click()
        wait(d, lambda d: text_of(d, "#online-count") == str(FLEET_SIZE), "the figure")

        def header(d):
            return d.execute_script("""
                const online = document.querySelector('.online');
                const note = document.querySelector('#online-stale');
                const down = document.querySelector('.link-down');
                return {count: document.querySelector('#online-count').textContent,
                        stale: online.classList.contains('online-stale'),
                        note: note.hidden ? '' : note.textContent,
                        dot: getComputedStyle(online.querySelector('.online-dot')).backgroundColor,
                        down: !down.hidden};""")
        fresh = header(d)
        self.assertEqual((fresh["stale"], fresh["note"], fresh["down"]), (False, "", False))

        proxy.cut()
        stale = wait(d, lambda d: header(d)["down"] and header(d), "the link said down")
        self.assertTrue(stale["stale"], stale)
        self.assertRegex(stale["note"], r"^\(dernier chiffre connu à \d\d:\d\d\)$")
        self.assertNotEqual(stale["dot"], fresh["dot"], "the dot is no longer green")
        self.assertEqual(stale["count"], str(FLEET_SIZE))

        # A workstation leaves meanwhile: once the link is back, the figure is the new one.
        FLEET.command("drop PC-COMPTA-02")
        self.addCleanup(lambda: FLEET.command("connect PC-COMPTA-02")
                        if "PC-COMPTA-02" not in online_machines(self.admin) else None)
        wait(self.admin, lambda a: "PC-COMPTA-02" not in online_machines(a), "the drop")
        self.assertTrue(header(d)["stale"])
        proxy.mend()
        wait(d, lambda d: header(d) == dict(fresh, count=str(FLEET_SIZE - 1)),
             "a fresh figure, shown as such")

    def test_the_preview_dates_the_alert_as_the_server_will(self):
        # The browser lives fourteen hours away from the server (or twelve back, if the server
        # is there itself): the workstations show the server's date, and so must the preview.
        d = self.browser()
        server_offset = time.localtime().tm_gmtoff
        zone = "Pacific/Kiritimati" if server_offset < 6 * 3600 else "Etc/GMT+12"
        d.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": zone})
        log_in(d, "sender1", "/#/send")
        before = time.strftime("%d/%m/%Y %H:%M")
        shown = wait(d, lambda d: text_of(d, "#preview-date"), "the preview's date")
        after = time.strftime("%d/%m/%Y %H:%M")
        self.assertIn(shown, {before, after})
        browser_date = d.execute_script("""
            const n = new Date(), two = (x) => String(x).padStart(2, '0');
            return `${two(n.getDate())}/${two(n.getMonth() + 1)}/${n.getFullYear()} `
                 + `${two(n.getHours())}:${two(n.getMinutes())}`;""")
        self.assertNotEqual(shown, browser_date, "the browser's zone must differ for this test")

    def test_a_long_subject_is_flagged_in_the_preview_and_cut_in_the_lists(self):
        d = self.browser()
        log_in(d, "sender1", "/#/send")
        subject = visible(d, "#send-subject")
        # 42 characters always fit the workstation's line; one more may not.
        subject.send_keys("x" * 42)
        wait(d, lambda d: text_of(d, "#preview-subject") == "x" * 42, "the preview")
        self.assertEqual(present(d, "#preview-subject-long"), [])
        subject.send_keys("y")
        visible(d, "#preview-subject-long")
        # "&" is not shown on a workstation: "&&" counts as one character.
        subject.clear()
        subject.send_keys("&&" * 42)
        wait(d, lambda d: text_of(d, "#preview-subject") == "&" * 42, "the preview")
        self.assertEqual(present(d, "#preview-subject-long"), [])

        long_subject = "Coupure générale du réseau du bâtiment B " * 6
        # Several recipients, so that the list's recipients column is as wide as it gets.
        alert_id = create_alert(d, long_subject.strip(),
                                ["machine:NOBODY-LONG-%d" % n for n in range(1, 5)])
        one_line = """
            const e = document.querySelector(arguments[0]);
            const line = parseFloat(getComputedStyle(e).lineHeight);
            return {title: e.title, cut: e.scrollWidth > e.clientWidth,
                    oneLine: e.getBoundingClientRect().height < 1.5 * line,
                    ellipsis: getComputedStyle(e).textOverflow};"""
        expected = {"title": long_subject.strip(), "cut": True, "oneLine": True,
                    "ellipsis": "ellipsis"}
        d.get(SERVER.base + "/#/alerts")
        row = '[data-alert-id="%s"] .alert-subject' % alert_id
        visible(d, row)
        self.assertEqual(d.execute_script(one_line, row), expected)
        # In a window 1280 pixels wide the long subject leaves every column of the list in view,
        # and its card on the dashboard takes two lines at most.
        d.set_window_size(1280, 800)
        fit = d.execute_script("""
            const table = document.querySelector('#alerts');
            const card = document.querySelector(
                '[data-dash-alert-id="' + arguments[0] + '"] .dashboard-subject');
            const line = parseFloat(getComputedStyle(card).lineHeight);
            return {tableInView: table.getBoundingClientRect().right
                                 <= document.documentElement.clientWidth,
                    pageScrolls: document.documentElement.scrollWidth
                                 > document.documentElement.clientWidth,
                    cardLines: Math.round(card.getBoundingClientRect().height / line),
                    cardTitle: card.title};""", alert_id)
        self.assertEqual(fit, {"tableInView": True, "pageScrolls": False, "cardLines": 2,
                               "cardTitle": long_subject.strip()})
        open_alert(d, alert_id)
        wait(d, lambda d: text_of(d, "#alert-subject") == long_subject.strip(), "the title")
        self.assertEqual(d.execute_script(one_line, "#alert-subject"), expected)

    def test_the_expiry_shows_when_unusual_and_comes_back_after_a_send(self):
        d = self.browser()
        log_in(d, "sender1", "/#/send")
        expiry = Select(visible(d, "#send-expiry"))
        self.assertEqual(expiry.first_selected_option.get_attribute("value"), "86400")
        self.assertFalse(d.find_element(By.CSS_SELECTOR, "#send-expiry-note").is_displayed())
        expiry.select_by_value("604800")
        note = visible(d, "#send-expiry-note")
        self.assertIn("7 jours", note.text)
        d.find_element(By.CSS_SELECTOR, "#send-subject").send_keys("Expiration longue")
        d.find_element(By.CSS_SELECTOR, "#send-recipient-input").send_keys(
            "machine:NOBODY-EXPIRY")
        d.find_element(By.CSS_SELECTOR, "#send-submit").click()
        click(d, "#send-confirm-ok")
        detail = wait(d, lambda d: d.find_element(By.CSS_SELECTOR, "#alert-detail[data-alert-id]"),
                      "the new alert's page")
        sent = api(d, "GET", "/api/v1/alerts/%s" % detail.get_attribute("data-alert-id"),
                   csrf=False)[1]
        self.assertTrue(sent["expires_at"], sent)
        click(d, 'a[data-nav="send"]')
        expiry = Select(visible(d, "#send-expiry"))
        self.assertEqual(expiry.first_selected_option.get_attribute("value"), "86400")
        self.assertFalse(d.find_element(By.CSS_SELECTOR, "#send-expiry-note").is_displayed())

    def test_the_workstation_search_reads_patterns_and_the_lists_sort_by_column(self):
        d = self.browser()
        log_in(d, "reader1", "/#/workstations")
        visible(d, 'tr[data-machine="PC-COMPTA-01"]')

        def shown(d):
            return d.execute_script("""return [...document.querySelectorAll(
                '#workstations tbody tr')].filter(tr => tr.getClientRects().length > 0)
                .map(tr => tr.dataset.machine);""")

        from selenium.webdriver.common.keys import Keys
        search = d.find_element(By.CSS_SELECTOR, "#workstation-search")
        compta = FLEET_NUMBERED
        cases = [
            ("compta", compta),
            ("COMPTA-0", compta),
            ("pôste", [FORMULA_MACHINE]),            # accents and case aside
            ("machine:pc-compta-0?", compta),
            ("machine:PC-COMPTA-03", ["PC-COMPTA-03"]),
            ("machine:PC-COMPTA", []),               # a name without a pattern is the whole name
            ("login:USER0*", compta),
            ("login:=sum(1,2)", [FORMULA_MACHINE]),
            ("*-0[1]", []),
            ("*-03", ["PC-COMPTA-03"]),
            ("", compta + [FORMULA_MACHINE]),
        ]
        for text, expected in cases:
            with self.subTest(text):
                search.send_keys(Keys.CONTROL, "a")
                search.send_keys(Keys.BACKSPACE)
                search.send_keys(text)
                try:
                    wait(d, lambda d: sorted(shown(d)) == sorted(expected), "the matches")
                except TimeoutException:
                    self.assertEqual(sorted(shown(d)), sorted(expected))

        def sort_by(selector, column):
            header = '%s th:has(button[data-sort="%s"])' % (selector, column)
            click(d, '%s button[data-sort="%s"]' % (selector, column))
            return d.find_element(By.CSS_SELECTOR, header).get_attribute("aria-sort")

        everyone = sorted(compta + [FORMULA_MACHINE])
        self.assertEqual(sort_by("#workstations", "machine"), "ascending")
        wait(d, lambda d: shown(d) == everyone, "ascending by machine")
        self.assertEqual(sort_by("#workstations", "machine"), "descending")
        wait(d, lambda d: shown(d) == everyone[::-1], "descending by machine")
        self.assertEqual(d.find_element(By.CSS_SELECTOR, '#workstations th:has('
                                        'button[data-sort="login"])').get_attribute("aria-sort"),
                         "none")

        subjects = ["Tri B", "tri a", "Tri C"]
        for subject in subjects:
            create_alert(self.admin, subject, ["machine:NOBODY-SORT"])
        d.get(SERVER.base + "/#/alerts")
        visible(d, "#alerts .alert-subject")
        self.assertEqual(sort_by("#alerts", "subject"), "ascending")
        listed = [s for s in d.execute_script(
            "return [...document.querySelectorAll('#alerts .alert-subject')]"
            ".map(a => a.textContent);") if s in subjects]
        self.assertEqual(listed, ["tri a", "Tri B", "Tri C"])

    def test_dialogs_fit_a_small_screen_and_waits_stay_on_one_line(self):
        d = self.browser()
        d.set_window_size(1366, 768)
        log_in(d, "admin1", "/#/send")

        # Each dialog is made taller than the window. It stays within the window, and its OK
        # button stays in view wherever it is scrolled to (a browser scrolls the button it
        # focuses into view, which would hide the start of the dialog instead).
        def fits(selector):
            visible(d, selector)
            return d.execute_script("""
                const dialog = document.querySelector(arguments[0]);
                const ok = dialog.querySelector('.dialog-buttons button:last-child');
                const box = dialog.getBoundingClientRect();
                const inside = (e) => {
                  const r = e.getBoundingClientRect();
                  return r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
                };
                const seen = {taller: dialog.scrollHeight > dialog.clientHeight,
                              window: box.top >= 0 && box.bottom <= innerHeight + 1};
                for (const [at, top] of [['start', 0], ['end', dialog.scrollHeight]]) {
                  dialog.scrollTop = top;
                  seen[at] = inside(ok);
                }
                return seen;""", selector)

        seen = {}
        visible(d, "#send-subject").send_keys("Un objet qui n’en finit pas " * 60)
        d.find_element(By.CSS_SELECTOR, "#send-recipient-input").send_keys("machine:NOBODY-TALL")
        d.find_element(By.CSS_SELECTOR, "#send-submit").click()
        seen["send"] = fits("#send-confirm")
        click(d, "#send-confirm-cancel")

        # An account's dialog, with the reason its password is refused.
        show(d, "#/accounts")
        click(d, '#accounts tr[data-account="reader1"] .edit')
        visible(d, "#account-password").send_keys("court")
        click(d, "#account-dialog button[type=submit]")
        visible(d, "#account-dialog-error .notice")
        seen["account"] = fits("#account-dialog")
        click(d, "#account-dialog .dialog-buttons button[type=button]")

        # A group's, with a line of refusal for each member it cannot take.
        show(d, "#/groups")
        click(d, "#group-new")
        visible(d, "#group-name").send_keys("Trop de fautes")
        d.find_element(By.CSS_SELECTOR, "#group-members").send_keys(
            "\n".join("membre %d ?!" % n for n in range(30)))
        click(d, "#group-dialog button[type=submit]")
        visible(d, "#group-dialog-error .notice")
        seen["group"] = fits("#group-dialog")
        click(d, "#group-dialog .dialog-buttons button[type=button]")
        tall = {"taller": True, "window": True, "start": True, "end": True}
        self.maxDiff = None
        self.assertEqual(seen, {"send": tall, "account": tall, "group": tall})

        wait_text = d.execute_async_script("""
            const done = arguments[0];
            import('/console/i18n.js').then((m) => done(m.formatDuration(891)));""")
        self.assertEqual(wait_text, "14\u00a0min\u00a051\u00a0s")

    def test_an_unknown_address_shows_the_consoles_own_page(self):
        d = self.browser()
        log_in(d, "reader1")
        for path in ("/console/xyz", "/nope", "/console/"):
            with self.subTest(path):
                d.get(SERVER.base + path)
                visible(d, "#not-found")
                self.assertEqual(d.find_element(By.CSS_SELECTOR, "#not-found-home")
                                 .get_attribute("href"), SERVER.base + "/")
                visible(d, 'a[data-nav="alerts"]')  # the header is there, signed in
        click(d, "#not-found-home")
        wait(d, lambda d: d.current_url.endswith("/#/alerts"), "back in the console")
        # A script still gets a JSON 404, and the API keeps answering JSON.
        for path in ("/nope", "/api/v1/nope"):
            with self.subTest(path):
                status, answer, content_type, _ = api(d, "GET", path, csrf=False)
                self.assertEqual((status, content_type.split(";")[0]), (404, "application/json"))
                self.assertIn("error", answer)


    # Alert states and delivery report

    def use_language(self, d, lang):
        """The console in `lang` from the next page on, as its switch would leave it."""
        d.execute_script("localStorage.setItem('vigilon.lang', arguments[0]);", lang)
        d.refresh()

        def back_to_french():
            d.execute_script("localStorage.removeItem('vigilon.lang');")
            d.refresh()
        self.addCleanup(back_to_french)

    def reasons(self, d):
        """machine -> (reason code, reason text, online) for the recipients shown."""
        rows = d.execute_script("""
            return [...document.querySelectorAll('#recipients tr[data-machine]')].map(tr => [
              tr.dataset.machine, tr.dataset.reason || '',
              (tr.querySelector('.state-reason') || {}).textContent || '', tr.dataset.online]);""")
        return {m: (code, " ".join(text.split()), online) for m, code, text, online in rows}

    def test_recipients_say_why_they_wait_and_a_read_alert_is_complete(self):
        d = self.admin
        self.addCleanup(self.settle_fleet)
        FLEET.command("drop PC-COMPTA-05")
        self.addCleanup(lambda: FLEET.command("connect PC-COMPTA-05")
                        if "PC-COMPTA-05" not in online_machines(d) else None)
        wait(d, lambda d: "PC-COMPTA-05" not in online_machines(d), "PC-COMPTA-05 offline")
        to = ["machine:PC-COMPTA-01", "machine:PC-COMPTA-02", "machine:PC-COMPTA-05"]
        first = create_alert(d, "Première", to)
        FLEET.wait_writes(first, {"PC-COMPTA-01": 1, "PC-COMPTA-02": 1})
        second = create_alert(d, "Deuxième", to)
        # Expired on a workstation switched off: never shown.
        status, answer, _, _ = api(d, "POST", "/api/v1/alerts", {
            "subject": "Brève", "body": "x", "expires_in": 1, "to": ["machine:PC-COMPTA-05"]})
        self.assertEqual(status, 201, answer)
        brief = answer["id"]
        # Ended once shown, and never acknowledged.
        dropped = create_alert(d, "Annulée", ["machine:PC-COMPTA-03"])
        FLEET.wait_writes(dropped, {"PC-COMPTA-03": 1})
        status, answer, _, _ = api(d, "POST", "/api/v1/alerts/%s/cancel" % dropped)
        self.assertEqual(status, 200, answer)

        open_alert(d, first)
        wait(d, lambda d: self.reasons(d) == {
            "PC-COMPTA-01": ("", "", "true"), "PC-COMPTA-02": ("", "", "true"),
            "PC-COMPTA-05": ("offline", "poste hors ligne", "false")}, "the first alert's reasons")
        self.assertEqual(text_of(d, 'tr[data-machine="PC-COMPTA-05"] td:last-child'), "Hors ligne")

        open_alert(d, second)
        behind = "derrière l’alerte n° %s" % first
        wait(d, lambda d: self.reasons(d) == {
            "PC-COMPTA-01": ("behind", behind, "true"), "PC-COMPTA-02": ("behind", behind, "true"),
            "PC-COMPTA-05": ("behind", behind + ", poste hors ligne", "false")},
            "the second alert waits behind the first")
        link = d.find_element(By.CSS_SELECTOR, 'tr[data-machine="PC-COMPTA-01"] .state-reason a')
        self.assertTrue(link.get_attribute("href").endswith("#/alerts/%s" % first))
        screenshot(d, "console-reasons.png", show="#recipients")

        open_alert(d, brief)
        wait(d, lambda d: self.reasons(d) == {
            "PC-COMPTA-05": ("never", "jamais affichée", "false")}, "the brief alert expired")
        self.assertEqual(text_of(d, "#alert-detail .badges .badge"), "Expirée")
        open_alert(d, dropped)
        wait(d, lambda d: self.reasons(d) == {
            "PC-COMPTA-03": ("shown", "affichée, jamais acquittée", "true")},
            "the cancelled alert had been shown")

        # Everyone reads both: the second alert is complete, on its page and in the list.
        FLEET.command("connect PC-COMPTA-05")
        FLEET.wait_writes(first, {"PC-COMPTA-05": 1})
        for m in ("PC-COMPTA-01", "PC-COMPTA-02", "PC-COMPTA-05"):
            FLEET.command("ack " + m)
        FLEET.wait_writes(second, {m: 1 for m in ("PC-COMPTA-01", "PC-COMPTA-02", "PC-COMPTA-05")})
        open_alert(d, second)
        self.assertEqual(text_of(d, "#alert-detail .badges .badge"), "En cours")
        for m in ("PC-COMPTA-01", "PC-COMPTA-02", "PC-COMPTA-05"):
            FLEET.command("ack " + m)
        wait(d, lambda d: text_of(d, "#alert-detail .badges .badge") == "Terminée",
             "the badge to say complete")
        click(d, 'a[data-nav="alerts"]')
        row = '#alerts tr[data-alert-id="%s"]' % second
        wait(d, lambda d: present(d, row + '[data-complete="true"]'), "the list's row complete")
        self.assertEqual(text_of(d, row + " .badge-complete"), "Terminée")
        self.assertFalse(present(d, '#dashboard [data-dash-alert-id="%s"]' % second),
                         "a complete alert leaves the dashboard")

        self.use_language(d, "en")
        # (PC-COMPTA-05 is back online by now.)
        open_alert(d, brief)
        wait(d, lambda d: {m: r[:2] for m, r in self.reasons(d).items()} == {
            "PC-COMPTA-05": ("never", "never shown")}, "the reasons in English")
        open_alert(d, dropped)
        wait(d, lambda d: {m: r[:2] for m, r in self.reasons(d).items()} == {
            "PC-COMPTA-03": ("shown", "shown, never acknowledged")}, "the reasons in English")
        open_alert(d, second)
        wait(d, lambda d: self.reasons(d)["PC-COMPTA-01"] == ("", "", "true"), "no reason left")
        self.assertEqual(text_of(d, 'tr[data-machine="PC-COMPTA-01"] td:last-child'), "Online")
        wait(d, lambda d: text_of(d, "#alert-detail .badges .badge") == "Complete",
             "the badge in English")

    def report_figures(self, d):
        return d.execute_script("""
            const r = document.getElementById('delivery-report');
            if (!r || r.hidden) return null;
            const figures = {};
            for (const dd of r.querySelectorAll('dd[data-figure]')) figures[dd.dataset.figure] = dd.textContent;
            const times = {};
            for (const tr of r.querySelectorAll('#report-times tr[data-measure]')) {
              times[tr.dataset.measure] = [...tr.querySelectorAll('td')].map(td => td.dataset.ms);
            }
            const targets = [...r.querySelectorAll('#report-targets tbody tr')].map(tr =>
              [tr.dataset.target, ...[...tr.querySelectorAll('td')].map(td => td.textContent)]);
            return {figures, times, targets};""")

    def test_the_delivery_report_the_dashboard_and_printing(self):
        d = self.admin
        self.addCleanup(self.settle_fleet)
        alert_id = create_alert(d, "Rapport de remise", [FLEET_PATTERN, "machine:PC-COMPTA-01"])
        FLEET.wait_writes(alert_id, {m: 1 for m in FLEET_NUMBERED})
        FLEET.command("ack PC-COMPTA-01")
        FLEET.command("ack PC-COMPTA-02")

        # The list: whom it went to, its expiry, and the dashboard of open alerts.
        click(d, 'a[data-nav="alerts"]')
        item = '#dashboard [data-dash-alert-id="%s"]' % alert_id
        wait(d, lambda d: present(d, item + ' .progress[data-acknowledged="2"][data-total="5"]'),
             "the dashboard's bar at 2 of 5")
        row = '#alerts tr[data-alert-id="%s"]' % alert_id
        targets = [" ".join(e.text.split())
                   for e in d.find_elements(By.CSS_SELECTOR, row + " .to-cell .target")]
        self.assertEqual(targets, ["Poste PC-COMPTA-*", "Poste PC-COMPTA-01"])
        self.assertNotEqual(text_of(d, row + " td:nth-child(5)"), "Jamais")
        unread = int(d.find_element(By.CSS_SELECTOR, "#dashboard").get_attribute("data-unread"))
        self.assertGreaterEqual(unread, 3)
        screenshot(d, "console-dashboard.png")

        open_alert(d, alert_id)
        status, report, _, _ = api(d, "GET", "/api/v1/alerts/%s/report" % alert_id, csrf=False)
        self.assertEqual(status, 200, report)
        self.assertEqual((report["recipients"], report["acknowledged"], report["unread"]), (5, 2, 3))
        self.assertEqual(report["first_delivery"]["count"], 5)
        self.assertEqual(report["acknowledgement"]["count"], 2)
        ack = report["acknowledgement"]
        self.assertLessEqual(ack["median_ms"], ack["p90_ms"])
        self.assertLessEqual(ack["p90_ms"], ack["slowest_ms"])
        ms = lambda m: [str(m["count"])] + [str(m[k]) for k in ("median_ms", "p90_ms", "slowest_ms")]
        expected = {"figures": {"recipients": "5", "acknowledged": "2", "unread": "3"},
                    "times": {"first_delivery": ms(report["first_delivery"]),
                              "acknowledgement": ms(ack)},
                    "targets": [[FLEET_PATTERN, "5", "2", "3"], ["machine:PC-COMPTA-01", "1", "1", "0"]]}
        wait(d, lambda d: self.report_figures(d) == expected, "the report's figures")

        # Printed, the page is the report alone, on one A4 sheet.
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
        self.addCleanup(lambda: d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""}))
        shown = d.execute_script("""
            const on = (s) => { const e = document.querySelector(s);
                                return !!e && e.getClientRects().length > 0; };
            return ['#app-header', '#recipients', '#alert-body', '#delivery-report',
                    '#report-targets', '#print-report'].map(on);""")
        self.assertEqual(shown, [False, False, False, True, True, False])
        screenshot(d, "console-report.png")
        from selenium.webdriver.common.print_page_options import PrintOptions
        options = PrintOptions()
        options.page_width, options.page_height = 21.0, 29.7
        pdf = base64.b64decode(d.print_page(options))
        self.assertEqual(len(re.findall(rb"/Type\s*/Page[^s]", pdf)), 1, "one A4 page")
        d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})

        # Exported for a spreadsheet, in the console's language.
        href = d.find_element(By.CSS_SELECTOR, "#export-report").get_attribute("href")
        self.assertIn("lang=fr", href)
        status, text, _, disposition = api(d, "GET", href, csrf=False)
        self.assertEqual(status, 200, text)
        self.assertIn('filename="vigilon-alerte-%s-rapport.csv"' % alert_id, disposition)
        rows = list(csv.reader(io.StringIO(text), delimiter=";"))
        self.assertIn(["Non lues", "3"], rows)
        self.assertIn([FLEET_PATTERN, "5", "2", "3"], rows)

        self.use_language(d, "en")
        open_alert(d, alert_id)
        wait(d, lambda d: text_of(d, "#delivery-report-heading") == "Delivery report",
             "the report in English")
        href = d.find_element(By.CSS_SELECTOR, "#export-report").get_attribute("href")
        status, text, _, disposition = api(d, "GET", href, csrf=False)
        self.assertIn('filename="vigilon-alert-%s-report.csv"' % alert_id, disposition)
        self.assertIn(["Unread", "3"], list(csv.reader(io.StringIO(text))))

    # Refusals and language

    def first_day_browser(self, name, start):
        """A browser at the size of the new administrator's screen, logged in, on a page."""
        d = self.browser()
        d.set_window_size(1366, 768)
        log_in(d, name, start)
        return d

    def write_alert(self, d, subject, recipients):
        visible(d, "#send-subject").send_keys(subject)
        entry = d.find_element(By.CSS_SELECTOR, "#send-recipient-input")
        for recipient in recipients:
            entry.send_keys(recipient)
            d.find_element(By.CSS_SELECTOR, "#send-recipient-add").click()
        wait(d, lambda d: len(present(d, "#send-recipients li.chip")) == len(recipients),
             "the recipients' chips")

    def in_view(self, d, selector):
        return d.execute_script(
            "const e = document.querySelector(arguments[0]); if (!e) return false;"
            "const r = e.getBoundingClientRect();"
            # Layout in fractions of a pixel may leave an element scrolled to the page's end a
            # fraction below the window's last whole pixel.
            "return r.height > 0 && r.top >= -1 && r.bottom <= window.innerHeight + 1;", selector)

    def test_a_refused_recipient_is_shown_in_the_confirmation_in_french(self):
        d = self.first_day_browser("sender1", "/#/send")
        self.write_alert(d, "Réunion de crise",
                         ["machine:PC-COMPTA-01", "group:Direction", "saved:Inexistant",
                          "login:personne-ici"])
        click(d, "#send-submit")
        dialog = visible(d, "#send-confirm")
        lines = wait(d, lambda d: {e.get_attribute("data-target"): e for e in
                                   present(d, "#send-confirm-targets li")} or False,
                     "the recipients listed")
        states = {target: e.get_attribute("data-state") for target, e in lines.items()}
        self.assertEqual(states, {"machine:PC-COMPTA-01": "reach", "group:Direction": "refused",
                                  "saved:Inexistant": "refused", "login:personne-ici": "none"})
        self.assertEqual(lines["machine:PC-COMPTA-01"].get_attribute("data-count"), "1")
        self.assertIn("annuaire", lines["group:Direction"].text)
        self.assertIn("n’existe pas", lines["saved:Inexistant"].text)
        self.assertIn("aucun poste", lines["login:personne-ici"].text)
        self.assertFalse(d.find_element(By.CSS_SELECTOR, "#send-confirm-ok").is_enabled())
        self.assertTrue(self.in_view(d, "#send-confirm-targets"))
        screenshot(d, "console-send-refused.png")
        self.assertNotIn("need a directory", dialog.text)
        click(d, "#send-confirm-cancel")
        wait(d, lambda d: not present(d, "#send-confirm"), "the dialog closed")
        subjects = {a["subject"] for a in api(d, "GET", "/api/v1/alerts?limit=50",
                                              csrf=False)[1]["alerts"]}
        self.assertNotIn("Réunion de crise", subjects)

    def test_a_send_refused_after_the_confirmation_says_so_beside_its_button(self):
        d = self.first_day_browser("sender1", "/#/send")
        self.addCleanup(lambda: api(self.admin, "DELETE", "/api/v1/groups/Passager"))
        self.assertEqual(api(d, "PUT", "/api/v1/groups/Passager",
                             {"members": ["machine:NOBODY-PASSAGER"]})[0], 200)
        # A long body pushes the button below the fold, where the page scrolls to press it.
        visible(d, "#send-body").send_keys("Ligne\n" * 40)
        self.write_alert(d, "Groupe disparu", ["saved:Passager"])
        click(d, "#send-submit")
        visible(d, "#send-confirm")
        # The group goes while the confirmation is open.
        self.assertEqual(api(self.admin, "DELETE", "/api/v1/groups/Passager")[0], 200)
        click(d, "#send-confirm-ok")
        refusal = visible(d, "#send-refusal .notice-error")
        self.assertIn("Le groupe enregistré « Passager » n’existe pas",
                      refusal.text.replace("\u00a0", " "))
        wait(d, lambda d: self.in_view(d, "#send-refusal"), "the refusal in view")

    def test_a_sender_keeps_saved_groups_whose_members_a_send_can_use(self):
        d = self.first_day_browser("sender1", "/#/groups")
        self.addCleanup(lambda: api(self.admin, "DELETE", "/api/v1/groups/Direction"))

        def save(members):
            click(d, "#group-new")
            visible(d, "#group-name").send_keys("Direction")
            d.find_element(By.CSS_SELECTOR, "#group-members").send_keys(members)
            d.find_element(By.CSS_SELECTOR, "#group-dialog button[type=submit]").click()

        cases = [
            ("group:Direction", "annuaire"),   # the server refuses what no send could use
            ("Direction", "machine:Direction"),  # a bare word that is no machine: which is it?
        ]
        for members, expected in cases:
            with self.subTest(members):
                save(members)
                error = wait(d, lambda d: text_of(d, "#group-dialog-error"), "the refusal")
                self.assertIn(expected, error)
                click(d, "#group-dialog button:not([type=submit])")
                wait(d, lambda d: not present(d, "#group-dialog"), "the dialog closed")
                self.assertNotIn("Direction", {g["name"] for g in api(
                    d, "GET", "/api/v1/groups", csrf=False)[1]["groups"]})
        save("PC-COMPTA-01\nlogin:jdupont")
        wait(d, lambda d: present(d, 'tr[data-group="Direction"]'), "the group listed")
        group = next(g for g in api(d, "GET", "/api/v1/groups", csrf=False)[1]["groups"]
                     if g["name"] == "Direction")
        self.assertEqual(group["members"], ["machine:PC-COMPTA-01", "login:jdupont"])
        click(d, 'tr[data-group="Direction"] button.delete')
        click(d, "#confirm-ok")
        wait(d, lambda d: not present(d, 'tr[data-group="Direction"]'), "the group deleted")

        reader = self.browser()
        log_in(reader, "reader1", "/#/groups")
        visible(reader, "#groups-message, .empty, #groups")
        self.assertEqual(present(reader, "#group-new"), [])
        self.assertEqual(api(reader, "PUT", "/api/v1/groups/Lecteur",
                             {"members": ["machine:PC-1"]})[0], 403)

    def test_a_bare_name_is_taken_for_a_machine_only_when_it_looks_like_one(self):
        d = self.first_day_browser("sender1", "/#/send")
        wait(d, lambda d: present(d, '#send-targets option[value="machine:PC-COMPTA-01"]'),
             "the known workstations")
        entry = visible(d, "#send-recipient-input")
        # POSTE-CSV reads like no machine, but one is known by that name.
        cases = [("pc-compta-02", "machine:pc-compta-02"), ("poste-csv", "machine:poste-csv"),
                 ("SRV9", "machine:SRV9"), ("PC-*", "machine:PC-*"), ("Direction", None),
                 ("POSTE-INCONNU", None), ("jean dupont", None)]
        for typed, expected in cases:
            with self.subTest(typed):
                entry.clear()
                entry.send_keys(typed)
                d.find_element(By.CSS_SELECTOR, "#send-recipient-add").click()
                chips = [e.get_attribute("data-target")
                         for e in present(d, "#send-recipients li.chip")]
                if expected:
                    self.assertIn(expected, chips)
                    self.assertEqual(text_of(d, "#send-recipient-error"), "")
                else:
                    self.assertNotIn("machine:" + typed, chips)
                    self.assertIn("login:" + typed, text_of(d, "#send-recipient-error"))

    def test_server_texts_are_in_the_pages_language(self):
        d = self.first_day_browser("admin1", "/#/send")
        self.addCleanup(self.settle_fleet)
        # The code-page warning of a send.
        self.write_alert(d, "Пожар au 2e étage", ["machine:PC-COMPTA-03"])
        click(d, "#send-submit")
        click(d, "#send-confirm-ok")
        warning = visible(d, "#send-warnings li").text.replace("\u00a0", " ")
        self.assertIn("page de code 1252", warning)
        self.assertNotIn("cannot be shown", warning)

        # The audit log's details, and the first-start token's label.
        self.addCleanup(lambda: api(self.admin, "DELETE", "/api/v1/accounts/nouvelle"))
        self.assertEqual(api(d, "POST", "/api/v1/accounts",
                             {"name": "nouvelle", "role": "reader",
                              "password": "nouvelle-secret-password"})[0], 201)
        self.assertEqual(api(d, "PATCH", "/api/v1/accounts/nouvelle",
                             {"role": "sender", "password": "autre-secret-password"})[0], 200)
        d.get(SERVER.base + "/#/audit")
        rows = wait(d, lambda d: [r for r in present(d, "#audit tr[data-action]")
                                  if "nouvelle" in r.text][:2] or False, "the account's rows")
        details = {r.get_attribute("data-action"):
                   r.find_element(By.CSS_SELECTOR, "td.detail").text for r in rows}
        self.assertEqual(details, {"account.update": "rôle Envoi, mot de passe",
                                   "account.create": "Lecture"})
        d.get(SERVER.base + "/#/tokens")
        wait(d, lambda d: any("jeton du premier démarrage" in e.text
                              for e in present(d, "#tokens tr th[scope=row]")), "the token's label")

    # Accounts and sessions

    def test_revoking_the_token_just_made_takes_its_secret_off_the_page(self):
        d = self.browser()
        log_in(d, "reader1", "/#/tokens")
        visible(d, "#token-label").send_keys("essai")
        d.find_element(By.CSS_SELECTOR, "#token-password").send_keys(ACCOUNTS["reader1"][1])
        click(d, "#token-create")
        token = visible(d, "#token-value").text
        row = wait(d, lambda d: next((r for r in present(d, "#tokens tr[data-token-id]")
                                      if "essai" in r.text), False), "the new token's row")
        token_id = row.get_attribute("data-token-id")
        click(d, '#tokens tr[data-token-id="%s"] button.revoke' % token_id)
        click(d, "#confirm-ok")
        wait(d, lambda d: not present(d, '#tokens tr[data-token-id="%s"]' % token_id),
             "the row gone")
        self.assertEqual(present(d, "#token-value"), [])
        self.assertNotIn(token, d.find_element(By.CSS_SELECTOR, "main").text)
        self.assertEqual(token_status(token), 401)

    def test_an_administrator_unlocks_an_account_that_failed_logins_locked(self):
        a = self.admin
        self.addCleanup(a.get, SERVER.base + "/#/groups")
        name, password = "verrou", "verrou-secret-password"
        status, answer, _, _ = api(a, "POST", "/api/v1/accounts",
                                   {"name": name, "role": "reader", "password": password})
        self.assertEqual(status, 201, answer)
        self.addCleanup(api, a, "DELETE", "/api/v1/accounts/" + name)
        for _ in range(5):
            self.assertEqual(login_status(name, "not-the-password"), 401)
        self.assertEqual(login_status(name, password), 429)
        show(a, "#/accounts")
        row = '#accounts tr[data-account="%s"]' % name
        visible(a, row + " .badge-locked")
        click(a, row + " button.unlock")
        wait(a, lambda a: not present(a, row + " .badge-locked"), "the lock lifted")
        self.assertEqual(login_status(name, password), 200)
        # The journal tells the burst in two lines, and the unlocking.
        show(a, "#/audit")
        visible(a, '#audit tr[data-action="account.unlock"]')
        actions = [r.get_attribute("data-action") for r in present(a, "#audit tr[data-action]")
                   if name in r.text]
        self.assertIn("login.locked", actions)
        self.assertEqual(actions.count("login.failed"), 1)
        self.assertIn("Blocage après échecs de connexion",
                      a.find_element(By.CSS_SELECTOR, "#audit").text)

    def test_a_reader_changes_its_own_password_and_stays_signed_in(self):
        name, password, new = "lectrice", "lectrice-secret-password", "lectrice-new-password"
        status, answer, _, _ = api(self.admin, "POST", "/api/v1/accounts",
                                   {"name": name, "role": "reader", "password": password})
        self.assertEqual(status, 201, answer)
        self.addCleanup(api, self.admin, "DELETE", "/api/v1/accounts/" + name)
        d = self.browser()
        d.get(SERVER.base + "/")
        visible(d, "#login-name").send_keys(name)
        d.find_element(By.CSS_SELECTOR, "#login-password").send_keys(password)
        d.find_element(By.CSS_SELECTOR, "#login-submit").click()
        # Roles are named in words that suit any account.
        self.assertEqual(visible(d, ".who-role").text, "Lecture")
        click(d, "#who-password")
        visible(d, "#password-current").send_keys("not-the-password")
        d.find_element(By.CSS_SELECTOR, "#password-new").send_keys(new)
        d.find_element(By.CSS_SELECTOR, "#password-new2").send_keys(new)
        click(d, "#password-submit")
        wait(d, lambda d: "incorrect" in (text_of(d, "#password-message") or ""),
             "the refusal in French")
        d.find_element(By.CSS_SELECTOR, "#password-current").send_keys(password)
        d.find_element(By.CSS_SELECTOR, "#password-new").send_keys(new)
        d.find_element(By.CSS_SELECTOR, "#password-new2").send_keys(new)
        click(d, "#password-submit")
        wait(d, lambda d: present(d, "#password-message .notice-success"), "the change done")
        # This page's session goes on, with the fresh cookie and CSRF token.
        self.assertEqual(api(d, "GET", "/api/v1/session", csrf=False)[0], 200)
        status, _, _, _ = api(d, "POST", "/api/v1/tokens", {"label": "x", "password": new})
        self.assertEqual(status, 201)
        self.assertEqual(login_status(name, password), 401)
        self.assertEqual(login_status(name, new), 200)

    def test_the_console_warns_before_the_idle_session_ends_and_keeps_it(self):
        d = self.browser()
        log_in(d, "reader1", "/#/alerts")
        idle = d.execute_script("return fetch('/api/v1/session').then(r => r.json())"
                                ".then(s => s.idle_seconds);")
        self.assertGreater(idle, 120)
        # The page's clock jumps to a minute before the end; the server's session is fresh.
        d.execute_script("const real = Date.now.bind(Date), shift = arguments[0];"
                         "Date.now = () => real() + shift;", (idle - 60) * 1000)
        warning = visible(d, "#idle-warning")
        self.assertIn("session", warning.text)
        click(d, "#idle-stay")
        wait(d, lambda d: not present(d, "#idle-warning"), "the warning gone")
        visible(d, "#logout")
        self.assertEqual(api(d, "GET", "/api/v1/session", csrf=False)[0], 200)

    def test_revoking_the_command_lines_token_says_so_first(self):
        a = self.admin
        # Left on a page no other test opens, which would otherwise show it unchanged.
        self.addCleanup(a.get, SERVER.base + "/#/groups")
        with open(SERVER.token_file) as f:
            token = f.read().strip()
        show(a, "#/tokens")
        row = wait(a, lambda a: next((r for r in present(a, "#tokens tr[data-token-id]")
                                      if "jeton du premier démarrage" in r.text), False),
                   "the server's token in the list")
        self.assertIn("ligne de commande", row.text)
        click(a, '#tokens tr[data-token-id="%s"] button.revoke'
              % row.get_attribute("data-token-id"))
        self.assertIn("vigilon-server send", visible(a, "#confirm-dialog").text)
        click(a, "#confirm-cancel")
        self.assertEqual(token_status(token), 200)


    # Templates and scheduled sends

    def test_a_template_fills_the_send_form_which_is_edited_before_it_goes(self):
        d = self.browser()
        self.addCleanup(self.settle_fleet)
        log_in(d, "sender1", "/#/send")
        picker = Select(visible(d, "#send-template"))
        wait(d, lambda d: len(picker.options) > 3, "the templates in the picker")
        self.assertEqual(text_of(d, 'label[for="send-template"]'), "Partir d’un modèle")
        picker.select_by_visible_text("Exercice d'évacuation")
        subject = d.find_element(By.CSS_SELECTOR, "#send-subject")
        self.assertEqual(subject.get_attribute("value"), "Exercice d'évacuation")
        self.assertIn("point de rassemblement",
                      d.find_element(By.CSS_SELECTOR, "#send-body").get_attribute("value"))
        self.assertTrue(d.find_element(By.CSS_SELECTOR, "#send-everyone").is_selected())
        self.assertTrue(d.find_element(By.CSS_SELECTOR, "#send-urgent").is_selected())
        self.assertEqual(Select(d.find_element(By.CSS_SELECTOR, "#send-expiry"))
                         .first_selected_option.get_attribute("value"), "3600")
        wait(d, lambda d: text_of(d, "#preview-subject") == "Exercice d'évacuation",
             "the preview to follow the template")
        screenshot(d, "console-send-template.png")

        # Edited before sending: only the accounting workstations, a subject of its own.
        d.find_element(By.CSS_SELECTOR, "#send-everyone").click()
        d.find_element(By.CSS_SELECTOR, "#send-recipient-input").send_keys(FLEET_PATTERN)
        d.find_element(By.CSS_SELECTOR, "#send-recipient-add").click()
        subject.send_keys(" — bâtiment B")
        click(d, "#send-submit")
        visible(d, "#send-confirm")
        self.assertFalse(present(d, "#send-confirm-when"))
        click(d, "#send-confirm-ok")
        detail = wait(d, lambda d: d.find_element(By.CSS_SELECTOR, "#alert-detail[data-alert-id]"),
                      "the new alert's page")
        alert_id = detail.get_attribute("data-alert-id")
        FLEET.wait_writes(alert_id, {m: 1 for m in FLEET_NUMBERED})
        self.assertEqual(FLEET.alerts(alert_id)["PC-COMPTA-01"],
                         ["Exercice d'évacuation — bâtiment B"])
        self.assertNotIn(FORMULA_MACHINE, FLEET.alerts(alert_id))

        # The same picker in English; the template is kept for the next time.
        d.get(SERVER.base + "/#/send")
        Select(visible(d, "#lang-switch")).select_by_value("en")
        wait(d, lambda d: text_of(d, 'label[for="send-template"]') == "Start from a template",
             "the picker in English")
        self.assertEqual(Select(d.find_element(By.CSS_SELECTOR, "#send-template"))
                         .options[0].text, "— No template —")

    def test_a_scheduled_alert_is_listed_cancelled_and_one_goes_out_at_its_time(self):
        d = self.browser()
        self.addCleanup(self.settle_fleet)
        log_in(d, "sender1", "/#/send")
        visible(d, "#send-subject").send_keys("Exercice incendie mensuel")
        d.find_element(By.CSS_SELECTOR, "#send-recipient-input").send_keys("machine:PC-COMPTA-01")
        d.find_element(By.CSS_SELECTOR, "#send-recipient-add").click()
        self.assertFalse(d.find_element(By.CSS_SELECTOR, "#send-at").is_displayed())
        click(d, "#send-when-at")
        at = visible(d, "#send-at")
        # Tomorrow at 10:00 in the browser's zone (the test's machine).
        tomorrow = time.localtime(time.time() + 86400)
        value = "%04d-%02d-%02dT10:00" % (tomorrow.tm_year, tomorrow.tm_mon, tomorrow.tm_mday)
        d.execute_script("arguments[0].value = arguments[1];"
                         "arguments[0].dispatchEvent(new Event('input'));", at, value)
        Select(d.find_element(By.CSS_SELECTOR, "#send-repeat")).select_by_value("monthly")
        click(d, "#send-submit")
        visible(d, "#send-confirm")
        when = text_of(d, "#send-confirm-when")
        self.assertIn("puis chaque mois", when)
        self.assertIn("10:00", when)
        click(d, "#send-confirm-ok")
        wait(d, lambda d: d.current_url.endswith("#/plans"), "the scheduled alerts page")
        row = visible(d, "#plans tr[data-plan-id]")
        plan_id = row.get_attribute("data-plan-id")
        self.assertIn("Exercice incendie mensuel", row.text)
        self.assertIn("Chaque mois", row.text)
        self.assertIn("PC-COMPTA-01", row.find_element(By.CSS_SELECTOR, ".plan-targets").text)
        self.assertIn("puis chaque mois", text_of(d, "#plans-message"))
        status, plans, _, _ = api(d, "GET", "/api/v1/plans", csrf=False)
        plan = next(p for p in plans["plans"] if str(p["id"]) == plan_id)
        self.assertEqual((plan["repeat"], plan["created_by"], plan["to"]),
                         ("monthly", "sender1", ["machine:PC-COMPTA-01"]))
        screenshot(d, "console-plans.png")

        # Nothing went now; cancelled, it never goes.
        self.assertNotIn("Exercice incendie mensuel",
                         [a["subject"] for a in api(d, "GET", "/api/v1/alerts?limit=20",
                                                    csrf=False)[1]["alerts"]])
        click(d, '#plans tr[data-plan-id="%s"] .cancel-plan' % plan_id)
        click(d, "#plan-cancel-ok")
        wait(d, lambda d: not present(d, '#plans tr[data-plan-id="%s"]' % plan_id),
             "the cancelled plan off the list")

        # A plan a few seconds ahead goes out from the server at its time, in its planner's name.
        soon = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3))
        status, made, _, _ = api(d, "POST", "/api/v1/alerts",
                                 {"subject": "Essai programmé", "body": "x",
                                  "to": ["machine:PC-COMPTA-02"], "send_at": soon})
        self.assertEqual(status, 201, made)

        def sent(d):
            alerts = api(d, "GET", "/api/v1/alerts?limit=20", csrf=False)[1]["alerts"]
            return next((a for a in alerts if a["subject"] == "Essai programmé"), False)
        alert = wait(d, sent, "the planned alert to go out")
        self.assertEqual(alert["created_by"], "sender1")
        FLEET.wait_writes(alert["id"], {"PC-COMPTA-02": 1})
        wait(d, lambda d: not present(d, '#plans tr[data-plan-id="%s"]' % made["id"]),
             "the plan that went out off the list")

        # In English.
        Select(visible(d, "#lang-switch")).select_by_value("en")
        wait(d, lambda d: d.find_element(By.CSS_SELECTOR, ".page-title").text
             == "Scheduled alerts", "the page in English")
        self.assertEqual(d.find_element(By.CSS_SELECTOR, 'a[data-nav="plans"]').text, "Scheduled")

    # The console's lists and plans

    def test_the_accounts_and_audit_lists_sort_by_column(self):
        d = self.browser()
        log_in(d, "admin1", "/#/accounts")
        visible(d, '#accounts tr[data-account="reader1"]')

        def sort_by(table, column):
            click(d, '%s button[data-sort="%s"]' % (table, column))
            return d.find_element(By.CSS_SELECTOR, '%s th:has(button[data-sort="%s"])'
                                  % (table, column)).get_attribute("aria-sort")

        def accounts(d):
            return [n for n in d.execute_script(
                "return [...document.querySelectorAll('#accounts tbody tr')]"
                ".map(tr => tr.dataset.account);") if n in ACCOUNTS]

        by_name = ["admin1", "reader1", "sender1"]
        self.assertEqual(sort_by("#accounts", "name"), "ascending")
        wait(d, lambda d: accounts(d) == by_name, "accounts by name")
        self.assertEqual(sort_by("#accounts", "name"), "descending")
        wait(d, lambda d: accounts(d) == by_name[::-1], "accounts by name, reversed")

        # The journal comes newest first; by date, the oldest first, then back.
        for subject in ("Tri du journal 1", "Tri du journal 2"):
            create_alert(d, subject, ["machine:NOBODY-SORT"])
        show(d, "#/audit")
        visible(d, "#audit tr[data-action]")

        def times(d):
            return d.execute_script(
                "return [...document.querySelectorAll('#audit tbody tr time')]"
                ".map(e => Date.parse(e.dateTime));")

        before = times(d)
        self.assertGreater(len(set(before)), 1)
        self.assertEqual(sort_by("#audit", "at"), "ascending")
        wait(d, lambda d: times(d) == sorted(before), "the journal oldest first")
        self.assertEqual(sort_by("#audit", "at"), "descending")
        wait(d, lambda d: times(d) == sorted(before, reverse=True), "the journal newest first")

    def test_a_plan_is_edited_in_the_send_form_until_it_goes(self):
        d = self.browser()
        self.addCleanup(self.settle_fleet)
        log_in(d, "sender1", "/#/plans")
        tomorrow = time.localtime(time.time() + 86400)
        ten = time.mktime((tomorrow.tm_year, tomorrow.tm_mon, tomorrow.tm_mday, 10, 0, 0, 0, 0, -1))

        def plan(subject, to):
            status, made, _, _ = api(d, "POST", "/api/v1/alerts", {
                "subject": subject, "body": "Texte d'origine", "to": to, "expires_in": 3600,
                "send_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ten))})
            self.assertEqual(status, 201, made)
            return str(made["id"])

        kept = plan("Plan à modifier", ["machine:PC-COMPTA-03"])
        gone = plan("Plan qui part", ["machine:NOBODY-PLAN"])

        # Gone before the change is saved: the form says so in its language, nothing is made.
        show(d, "#/send?plan=" + gone)
        wait(d, lambda d: d.find_element(By.CSS_SELECTOR, "#send-subject")
             .get_attribute("value") == "Plan qui part", "the form filled with the plan")
        self.assertEqual(api(d, "DELETE", "/api/v1/plans/" + gone)[0], 200)
        click(d, "#send-submit")
        click(d, "#send-confirm-ok")
        wait(d, lambda d: "déjà parti" in (text_of(d, "#send-refusal") or ""), "the refusal")

        show(d, "#/plans")
        click(d, '#plans tr[data-plan-id="%s"] .edit-plan' % kept)
        subject = visible(d, "#send-subject")
        wait(d, lambda d: subject.get_attribute("value") == "Plan à modifier",
             "the form filled with the plan")
        self.assertEqual(text_of(d, ".page-title"), "Modifier un envoi programmé")
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#send-at").get_attribute("value"),
                         time.strftime("%Y-%m-%dT10:00", tomorrow))
        self.assertEqual([c.get_attribute("data-target") for c in
                          present(d, "#send-recipients .chip")], ["machine:PC-COMPTA-03"])
        self.assertEqual(Select(d.find_element(By.CSS_SELECTOR, "#send-expiry"))
                         .first_selected_option.get_attribute("value"), "3600")
        self.assertFalse(d.find_element(By.CSS_SELECTOR, "#send-when-now").is_displayed())

        # A new subject and another time, far enough ahead that the plan is still listed when
        # the page is read however slow the machine.
        subject.clear()
        subject.send_keys("Plan modifié")
        eleven = time.localtime(ten + 3600)
        d.execute_script("arguments[0].value = arguments[1];"
                         "arguments[0].dispatchEvent(new Event('input'));",
                         d.find_element(By.CSS_SELECTOR, "#send-at"),
                         time.strftime("%Y-%m-%dT%H:%M:%S", eleven))
        click(d, "#send-submit")
        click(d, "#send-confirm-ok")
        wait(d, lambda d: d.current_url.endswith("#/plans"), "back on the plans")
        row = '#plans tr[data-plan-id="%s"]' % kept
        wait(d, lambda d: "Plan modifié" in (text_of(d, row + " .plan-subject") or ""),
             "the new subject")
        self.assertIn(time.strftime("%H:%M", eleven), text_of(d, row + " td.date"))

        # The plan as the form left it goes out once its time comes: moved to now through the
        # API, every other field as the form saved it.
        edited = next(p for p in api(d, "GET", "/api/v1/plans", csrf=False)[1]["plans"]
                      if str(p["id"]) == kept)
        self.assertEqual((edited["subject"], edited["body"], edited["to"]),
                         ("Plan modifié", "Texte d'origine", ["machine:PC-COMPTA-03"]))
        moved = {k: edited[k] for k in ("subject", "body", "to", "urgent", "expires_in")}
        moved["send_at"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 2))
        status, answer, _, _ = api(d, "PUT", "/api/v1/plans/" + kept, moved)
        self.assertEqual(status, 200, answer)

        def sent(d):
            alerts = api(d, "GET", "/api/v1/alerts?limit=20", csrf=False)[1]["alerts"]
            return next((a for a in alerts if a["subject"] == "Plan modifié"), False)
        alert = wait(d, sent, "the changed plan to go out")
        FLEET.wait_writes(alert["id"], {"PC-COMPTA-03": 1})
        self.assertEqual(FLEET.alerts(alert["id"])["PC-COMPTA-03"], ["Plan modifié"])
        detail = api(d, "GET", "/api/v1/alerts/%s" % alert["id"], csrf=False)[1]
        self.assertEqual(detail["body"], "Texte d'origine")
        self.assertFalse([a for a in api(d, "GET", "/api/v1/alerts?limit=50", csrf=False)[1]
                          ["alerts"] if a["subject"] in ("Plan à modifier", "Plan qui part")])

    # Targets as typed

    def test_an_alert_to_a_saved_group_is_listed_by_the_groups_name(self):
        d = self.admin
        self.addCleanup(self.settle_fleet)
        self.addCleanup(lambda: api(d, "DELETE", "/api/v1/groups/Comit%C3%A9"))
        status, answer, _, _ = api(d, "PUT", "/api/v1/groups/Comit%C3%A9",
                                   {"members": ["machine:PC-COMPTA-01", "machine:PC-COMPTA-02"]})
        self.assertEqual(status, 200, answer)
        alert_id = create_alert(d, "Au comité", ["saved:Comité", "machine:PC-COMPTA-03"])
        FLEET.wait_writes(alert_id, {m: 1 for m in FLEET_NUMBERED[:3]})

        def shows(selector, expected):
            labels = lambda d: [" ".join(e.text.split())
                                for e in d.find_elements(By.CSS_SELECTOR, selector)]
            try:
                wait(d, lambda d: labels(d) == expected, selector)
            except TimeoutException:
                self.assertEqual(labels(d), expected)

        typed = ["Groupe enregistré Comité", "Poste PC-COMPTA-03"]
        show(d, "#/alerts")
        shows('#alerts tr[data-alert-id="%s"] .to-cell .target' % alert_id, typed)
        # The alert's page says the same; its report breaks the group down by its members.
        open_alert(d, alert_id)
        shows("#alert-detail .fields ul.targets .target", typed)
        shows("#report-targets tbody tr th", ["Groupe enregistré Comité → Poste PC-COMPTA-01",
                                              "Groupe enregistré Comité → Poste PC-COMPTA-02",
                                              "Poste PC-COMPTA-03"])

if __name__ == "__main__":
    unittest.main(verbosity=2)
