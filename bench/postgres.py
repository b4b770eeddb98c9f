"""A PostgreSQL 15 cluster for the benchmark, in a temporary folder, as a site would run it.

Unlike the tests' cluster it keeps fsync and synchronous_commit on: a commit here costs what it
costs a site, a sync of the write-ahead log. Under root it runs as `nobody`, since PostgreSQL
refuses to run as root. The binaries come from Debian's postgresql-15; VIGILON_PG_BIN overrides.
"""
import os
import shutil
import socket
import subprocess
import tempfile

BIN = os.environ.get("VIGILON_PG_BIN", "/usr/lib/postgresql/15/bin")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self, max_connections=20):
        self.folder = tempfile.mkdtemp(prefix="vigilon-bench-pg-")
        self.data = os.path.join(self.folder, "data")
        self.log = os.path.join(self.folder, "postgres.log")
        self.port = _free_port()
        if os.geteuid() == 0:
            os.chown(self.folder, 65534, 65534)
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth-local=trust",
                  "-E", "UTF8", "--locale=C.UTF-8")
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write(f"\nlisten_addresses = ''\nunix_socket_directories = '{self.folder}'\n"
                       f"max_connections = {max_connections}\n")
        self._run("pg_ctl", "-D", self.data, "-l", self.log, "-w", "-o", f"-p {self.port}",
                  "start")
        self.sql("CREATE DATABASE vigilon")

    def conninfo(self, database="vigilon"):
        return f"host={self.folder} port={self.port} user=postgres dbname={database}"

    def sql(self, statement, database="postgres"):
        return subprocess.run([os.path.join(BIN, "psql"), "-X", "-q", "-A", "-t", "-v",
                               "ON_ERROR_STOP=1", "-d", self.conninfo(database), "-c", statement],
                              check=True, capture_output=True, text=True).stdout

    def reset(self):
        """An empty database for the next measurement."""
        self.sql("DROP DATABASE IF EXISTS vigilon WITH (FORCE)")
        self.sql("CREATE DATABASE vigilon")

    def stop(self):
        try:
            self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def _run(self, program, *args):
        command = [os.path.join(BIN, program), *args]
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                       *command]
        with open(self.log, "a") as log:
            subprocess.run(command, check=True, stdout=log, stderr=subprocess.STDOUT,
                           cwd=self.folder)
        if os.geteuid() == 0:
            os.chown(self.log, 65534, 65534)
