#!/usr/bin/env python3
"""Vigilon.msi installed for real by Wine's msiexec, one fresh Wine prefix per case.

  settings   a silent install with SERVER, PORT and HIDETRAY writes the program, its Run entry
             and the three values in the 32-bit view; a new session (a logon) starts the
             program from the Run entry and it says hello to an alert server on loopback
  bare       an install without properties writes no setting and leaves the administrator's
             own values alone, also when uninstalled
  uninstall  an uninstall takes away every file, key and value the install added
  upgrade    the newer package replaces the older one in place, keeps the settings the older
             one wrote unless given again, and an older package cannot downgrade it
  tables     the package's own tables, without Wine: the settings components and the searches
             that read them back are 32-bit and outside the 64-bit program folder, the program
             64-bit, each stated in the source rather than left to wixl's default
"""
import argparse
import codecs
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ET

SETTINGS_KEY = r"HKLM\SOFTWARE\Tolvane\Quorel\Vigilon"
VENDOR_KEY = r"HKLM\SOFTWARE\Tolvane"
RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
UPGRADE_CODES_KEY = r"HKLM\Software\Classes\Installer\UpgradeCodes"
UPGRADE_CODE = "29B1DD49-DAD0-4A5E-A017-835553799344"
EXE_PATH = r"C:\Program Files\Vigilon\Vigilon.exe"
PORT_MIN, PORT_MAX = 5000, 65534
HELLO_WAIT_S = 120


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def packed_guid(guid):
    """The form Windows Installer gives a GUID in its registry keys."""
    h = guid.strip("{}").replace("-", "").upper()
    swap = lambda s: "".join(s[i + 1] + s[i] for i in range(0, len(s), 2))
    return h[0:8][::-1] + h[8:12][::-1] + h[12:16][::-1] + swap(h[16:20]) + swap(h[20:32])


def parse_reg_export(path):
    """A .reg file as {key path: {value name: raw data}}, key paths in lower case."""
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-16" if raw[:2] in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE) else "utf-8")
    keys, current, pending = {}, None, ""
    for line in text.splitlines():
        line = pending + line
        if line.endswith("\\") and current is not None and not line.startswith("["):
            pending = line[:-1].strip()
            continue
        pending = ""
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1].lower(), {})
        elif current is not None and line:
            m = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line)
            if m:
                current[m.group(1)] = m.group(2)
    return keys


class Prefix:
    """A Wine prefix of its own for one case."""

    def __init__(self, path):
        self.path = path
        self.env = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def run(self, *args, check_rc=True):
        # Output goes to a file, not a pipe: the wineserver and the programs a command starts
        # keep its descriptors open long after it has returned.
        with tempfile.TemporaryFile() as out:
            rc = subprocess.run(list(args), env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT).returncode
            out.seek(0)
            output = out.read().decode("utf-8", "replace")
        if check_rc and rc != 0:
            raise Failure(f"{' '.join(args)} failed ({rc}):\n{output}")
        return rc, output

    def create(self):
        if os.path.exists(self.path):
            subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
            shutil.rmtree(self.path)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.run("wineboot", "-i")
        self.run("wineserver", "-w")
        # One server for the whole case: otherwise every command starts its own.
        self.run("wineserver", "-p")

    def msiexec(self, *args):
        """Exit code of msiexec (Wine hands on its low byte only: 0 is success). Its output and
        its own log are kept for msiexec_said(): an exit code alone does not say why."""
        log = self.path + "-msiexec.log"
        if os.path.exists(log):
            os.remove(log)
        rc, self.msiexec_output = self.run("wine", "msiexec", *args, "/qn", "/l*v",
                                           "Z:" + log.replace("/", "\\"), check_rc=False)
        return rc

    def msiexec_said(self, lines=40):
        """The end of the last msiexec's output and log, for a failure's message."""
        log = self.path + "-msiexec.log"
        text = ""
        if os.path.exists(log):
            with open(log, "rb") as f:
                raw = f.read()
            # Windows Installer writes its log in UTF-16 when it can.
            text = raw.decode("utf-16" if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-8",
                              "replace")
        tail = "\n".join(text.splitlines()[-lines:])
        return f"\n--- output:\n{self.msiexec_output.strip()}\n--- end of its log:\n{tail}"

    def install(self, msi, *properties):
        rc = self.msiexec("/i", msi, *properties)
        check(rc == 0, f"installing {os.path.basename(msi)} {' '.join(properties)}: exit {rc}"
              + ("" if rc == 0 else self.msiexec_said()))

    def uninstall(self, msi):
        rc = self.msiexec("/x", msi)
        check(rc == 0, f"uninstalling {msi}: exit {rc}"
              + ("" if rc == 0 else self.msiexec_said()))

    def value(self, key, name, view):
        """(type, data) as reg query shows them, or None when the value is missing."""
        rc, out = self.run("wine", "reg", "query", key, "/v", name, f"/reg:{view}",
                           check_rc=False)
        if rc != 0:
            # Only reg's own "not found" means missing: any other failure (a Wine process that
            # did not start) would otherwise read as a missing value and hide its cause.
            check("Unable to find the specified registry" in out,
                  f"reg query {key}\\{name} /reg:{view} failed ({rc}):\n{out}")
            return None
        for line in out.splitlines():
            m = re.match(r"^\s+(.*?)\s{4}(REG_[A-Z_]+)\s{4}(.*?)\s*$", line)
            if m and m.group(1).lower() == name.lower():
                return m.group(2), m.group(3)
        raise Failure(f"unexpected reg query output for {key}\\{name}:\n{out}")

    def key_exists(self, key, view):
        rc, out = self.run("wine", "reg", "query", key, f"/reg:{view}", check_rc=False)
        check(rc == 0 or "Unable to find the specified registry" in out,
              f"reg query {key} /reg:{view} failed ({rc}):\n{out}")
        return rc == 0

    def export(self, key, view):
        """The key and its sub-keys as parse_reg_export gives them; {} when it is missing."""
        out = os.path.join(self.path, "export.reg")
        rc, said = self.run("wine", "reg", "export", key, out, f"/reg:{view}", "/y",
                            check_rc=False)
        check(rc == 0 or "Unable to find the specified registry" in said,
              f"reg export {key} /reg:{view} failed ({rc}):\n{said}")
        return parse_reg_export(out) if rc == 0 else {}

    def unix_path(self, windows_path):
        drive, rest = windows_path.split(":", 1)
        check(drive.upper() == "C", windows_path)
        return os.path.join(self.path, "drive_c", *rest.strip("\\").split("\\"))

    def products(self):
        """(display version, key) of every installed product named Vigilon."""
        found = []
        for key, values in self.export(UNINSTALL_KEY, 64).items():
            if values.get('"DisplayName"') == '"Vigilon"':
                found.append((values.get('"DisplayVersion"', "").strip('"'), key))
        return found

    def related_products(self):
        """The product codes Windows Installer lists under the package's upgrade code."""
        key = UPGRADE_CODES_KEY + "\\" + packed_guid(UPGRADE_CODE)
        return [n for values in self.export(key, 64).values() for n in values if n != "@"]

    def stop(self):
        self.run("wine", "taskkill", "/F", "/IM", "Vigilon.exe", check_rc=False)
        self.run("wineserver", "-k", check_rc=False)


def dword(number):
    return ("REG_DWORD", f"0x{number:x}")


def check_settings(prefix, expected):
    """expected: {name: (type, data) or None}; they must be in the 32-bit view, where the
    program reads them, and nothing of the vendor's in the 64-bit view."""
    for name, want in expected.items():
        got = prefix.value(SETTINGS_KEY, name, 32)
        check(got == want, f"{name} in the 32-bit view: {got}, expected {want}")
    check(not prefix.key_exists(VENDOR_KEY, 64), "settings written in the 64-bit view")


def check_program(prefix, exe):
    installed = prefix.unix_path(EXE_PATH)
    check(os.path.isfile(installed), f"{EXE_PATH} not installed")
    check(filecmp.cmp(installed, exe, shallow=False), f"{EXE_PATH} is not the built program")
    run = prefix.value(RUN_KEY, "Vigilon", 64)
    check(run == ("REG_SZ", f'"{EXE_PATH}"'), f"Run entry: {run}")


class AlertServer:
    """The native alert-server on a free loopback port, waiting for one hello."""

    def __init__(self, binary):
        self.lines, self.cond = [], threading.Condition()
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1", "--port", "0", "-c", f"wait hello {HELLO_WAIT_S}",
             "--exit-when-done"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        listening = self.wait_line(lambda l: l.startswith("listening "))
        check(listening is not None, f"alert-server did not listen: {self.lines}")
        self.port = int(listening.split()[-1])

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_line(self, pred):
        """The first line that pred accepts, or None once the server has ended without it."""
        with self.cond:
            while True:
                for line in self.lines:
                    if line is None:
                        return None
                    if pred(line):
                        return line
                self.cond.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def alert_server_binary(args):
    if os.access(args.alert_server, os.X_OK):
        return args.alert_server
    build = os.path.join(args.work, "alert-server-native")
    for command in (["cmake", "-S", args.source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DVIGILON_SANITIZE=OFF"],
                    ["cmake", "--build", build, "--target", "alert-server", "-j2"]):
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(result.returncode == 0, f"building the alert server:\n{result.stdout.decode()}")
    return os.path.join(build, "tools", "alert-server", "alert-server")


def case_settings(args, prefix):
    server = None
    for _ in range(5):
        server = AlertServer(alert_server_binary(args))
        if PORT_MIN <= server.port <= PORT_MAX:
            break
        server.stop()
    check(PORT_MIN <= server.port <= PORT_MAX, f"no free port in {PORT_MIN}..{PORT_MAX}")
    try:
        prefix.install(args.msi, "SERVER=127.0.0.1", f"PORT={server.port}", "HIDETRAY=1")
        check_program(prefix, args.exe)
        check_settings(prefix, {"NomServeur": ("REG_SZ", "127.0.0.1"), "Port": dword(server.port),
                                "CacheIcone": dword(1)})
        check([v for v, _ in prefix.products()] == [args.version],
              f"installed products: {prefix.products()}")

        # A new Wine session stands for a logon: wineboot runs the machine's Run entries.
        prefix.run("wineserver", "-k", check_rc=False)
        prefix.run("wine", "wineboot")
        hello = server.wait_line(lambda l: l.startswith("hello "))
        check(hello is not None, f"Vigilon.exe never said hello: {server.lines}")
        connected = [l for l in server.lines if l and l.startswith("connected ")]
        check(connected and connected[0].split()[2].startswith("127.0.0.1:"),
              f"connection not from loopback: {server.lines}")
        print(f"alert-server on port {server.port}: {connected[0]}; {hello}")
    finally:
        server.stop()


def case_bare(args, prefix):
    # The administrator's own value, e.g. from Group Policy: the package must not own it.
    prefix.run("wine", "reg", "add", SETTINGS_KEY, "/v", "Port", "/t", "REG_DWORD", "/d", "6001",
               "/reg:32", "/f")
    before = prefix.export(VENDOR_KEY, 32)
    prefix.install(args.msi)
    check_program(prefix, args.exe)
    check(prefix.export(VENDOR_KEY, 32) == before,
          f"settings changed: {prefix.export(VENDOR_KEY, 32)}")
    check_settings(prefix, {"NomServeur": None, "CacheIcone": None, "Port": dword(6001)})
    prefix.uninstall(args.msi)
    check(prefix.export(VENDOR_KEY, 32) == before, "the uninstall touched the administrator's value")
    check(not os.path.exists(prefix.unix_path(EXE_PATH)), "program left behind")


# Wine itself rewrites these on every session start (display driver probing).
VOLATILE_KEYS = (r"hkey_local_machine\system\currentcontrolset\control\video",
                 r"hkey_local_machine\system\currentcontrolset\control\class"
                 r"\{4d36e968-e325-11ce-bfc1-08002be10318}")
# Windows Installer's own stores: it may keep their empty keys and its cache folder.
INSTALLER_STORES = (r"hkey_local_machine\software\classes\installer",
                    r"hkey_local_machine\software\microsoft\windows\currentversion\installer")
INSTALLER_CACHE = os.path.join(".", "windows", "Installer")


def snapshot(prefix):
    regs = {}
    for root, view in (("HKLM", 64), ("HKLM", 32), ("HKCU", 64)):
        for key, values in prefix.export(root, view).items():
            if not key.startswith(VOLATILE_KEYS):
                regs[f"{view}:{key}"] = values
    files = set()
    drive = os.path.join(prefix.path, "drive_c")
    for top, dirs, names in os.walk(drive):
        rel = os.path.relpath(top, drive)
        files.update(os.path.join(".", rel, n) for n in dirs + names)
    return regs, files


def case_uninstall(args, prefix):
    regs0, files0 = snapshot(prefix)
    prefix.install(args.msi, "SERVER=alerts.example", "PORT=5088", "HIDETRAY=1")
    regs1, files1 = snapshot(prefix)
    check(len(prefix.products()) == 1, "not installed")
    prefix.uninstall(args.msi)
    regs2, files2 = snapshot(prefix)

    added_keys = set(regs1) - set(regs0)
    added_values = {(k, n) for k, v in regs1.items() for n, d in v.items()
                    if regs0.get(k, {}).get(n) != d}
    left_values = sorted((k, n) for k, n in added_values if n in regs2.get(k, {}))
    guid_like = re.compile(r"\\[0-9a-f]{32}(\\|$)|\{[0-9a-f-]{36}\}")
    left_keys = sorted(k for k in added_keys & set(regs2)
                       if regs2[k] or guid_like.search(k)
                       or not k.split(":", 1)[1].startswith(INSTALLER_STORES))
    left_files = sorted(f for f in (files1 - files0) & files2 if f != INSTALLER_CACHE)
    check(added_values and files1 - files0, "the install added nothing?")
    check(not left_values, f"values left behind: {left_values}")
    check(not left_keys, f"keys left behind: {left_keys}")
    check(not left_files, f"files left behind: {left_files}")
    check(not prefix.products() and not prefix.related_products(), "product still registered")


def case_upgrade(args, prefix):
    prefix.install(args.old_msi, "SERVER=old.example", "PORT=6000", "HIDETRAY=1")
    check([v for v, _ in prefix.products()] == [args.old_version], f"{prefix.products()}")

    # PORT given again, the others kept from the older package.
    prefix.install(args.msi, "PORT=7000")
    check([v for v, _ in prefix.products()] == [args.version],
          f"after the upgrade: {prefix.products()}")
    check(len(prefix.related_products()) == 1, f"related: {prefix.related_products()}")
    check_program(prefix, args.exe)
    check_settings(prefix, {"NomServeur": ("REG_SZ", "old.example"), "Port": dword(7000),
                            "CacheIcone": dword(1)})

    check(prefix.msiexec("/i", args.old_msi) != 0, "the older package installed over the newer")
    check([v for v, _ in prefix.products()] == [args.version],
          f"after the refused downgrade: {prefix.products()}")

    prefix.uninstall(args.msi)
    check(not prefix.products() and not prefix.related_products(), "a product is left")
    check(not prefix.key_exists(VENDOR_KEY, 32), "settings left after the uninstall")
    check(not os.path.exists(prefix.unix_path(EXE_PATH)), "program left behind")


# Windows Installer's bits for a 64-bit component and a search in the 64-bit view.
COMPONENT_64BIT = 256
LOCATOR_64BIT = 16
FOLDERS_64BIT = {"ProgramFiles64Folder", "CommonFiles64Folder", "System64Folder"}
FOLDERS_32BIT = {"ProgramFilesFolder", "CommonFilesFolder", "SystemFolder"}
WIX_NS = "{http://schemas.microsoft.com/wix/2006/wi}"


def msi_table(msiinfo, msi, table):
    """The rows of one table as {column: text}."""
    result = subprocess.run([msiinfo, "export", msi, table], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    check(result.returncode == 0, f"msiinfo export {table}:\n{result.stdout}")
    # Column names, column types, then the table's name and keys before the rows.
    lines = result.stdout.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def case_tables(args):
    components = {r["Component"]: r for r in msi_table(args.msiinfo, args.msi, "Component")}
    parents = {r["Directory"]: r["Directory_Parent"]
               for r in msi_table(args.msiinfo, args.msi, "Directory")}
    settings = {r["Component_"] for r in msi_table(args.msiinfo, args.msi, "Registry")
                if r["Key"].lower().startswith("software\\tolvane\\")}
    check(settings == {"NomServeur", "Port", "CacheIcone"}, f"settings components: {settings}")

    def folders(directory):
        seen = []
        while directory:
            seen.append(directory)
            directory = parents.get(directory, "")
        return set(seen)

    for name, row in components.items():
        wide = bool(int(row["Attributes"]) & COMPONENT_64BIT)
        check(wide == (name not in settings),
              f"{name} is {'64' if wide else '32'}-bit: the settings must be 32-bit, the rest 64")
        # A 32-bit component in a 64-bit folder is ICE80's error, and the other way round.
        wrong = folders(row["Directory_"]) & (FOLDERS_32BIT if wide else FOLDERS_64BIT)
        check(not wrong, f"{name} ({'64' if wide else '32'}-bit) sits in {sorted(wrong)}")

    locators = msi_table(args.msiinfo, args.msi, "RegLocator")
    check(len(locators) == 3, f"registry searches: {locators}")
    for row in locators:
        check(row["Key"].lower().startswith("software\\tolvane\\"), f"search {row}")
        check(not int(row["Type"]) & LOCATOR_64BIT,
              f"{row['Signature_']} searches the 64-bit view, where the package writes nothing")

    # wixl's default for an x64 package changed between releases: nothing may rest on it.
    wxs = ET.parse(os.path.join(args.source, "installer", "Vigilon.wxs")).getroot()
    for element in wxs.iter():
        if element.tag in (WIX_NS + "Component", WIX_NS + "RegistrySearch"):
            check(element.get("Win64") in ("yes", "no"),
                  f"{element.get('Id')} leaves its 32- or 64-bit choice to wixl's default")


CASES = {"settings": case_settings, "bare": case_bare, "uninstall": case_uninstall,
         "upgrade": case_upgrade}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES) + ["tables"])
    for option in ("msi", "old-msi", "exe", "version", "old-version", "work", "alert-server",
                   "source", "msiinfo"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()

    if args.case == "tables":
        try:
            case_tables(args)
        except Failure as failure:
            print(f"FAIL (tables): {failure}", file=sys.stderr)
            return 1
        print("ok (tables)")
        return 0

    prefix = Prefix(os.path.join(args.work, f"prefix-{args.case}"))
    try:
        prefix.create()
        CASES[args.case](args, prefix)
    except Failure as failure:
        print(f"FAIL ({args.case}): {failure}", file=sys.stderr)
        return 1
    finally:
        prefix.stop()
    # A prefix weighs hundreds of megabytes: only a failed case keeps its own to look at.
    shutil.rmtree(prefix.path, ignore_errors=True)
    print(f"ok ({args.case})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
