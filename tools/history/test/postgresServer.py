"""A PostgreSQL server of its own for a test or a benchmark: Debian's server binaries, a temporary data folder,
TCP on 127.0.0.1 at a free port with a password (SCRAM), its socket in the same folder, stopped at the end.

The server refuses to run as root: as root it runs as the user nobody, in a folder made for it.
"""
import os
import pwd
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from childProcesses import free_port

BINARIES = Path("/usr/lib/postgresql/15/bin")
USER = "zorix"
PASSWORD = "history-test"


class Unavailable(Exception):
    """Why no server can run here."""


class PostgresServer:
    def __init__(self, durable=False):
        """`durable`: with fsync, as a production server runs; tests go without it, and faster."""
        if not (BINARIES / "postgres").exists():
            raise Unavailable(f"PostgreSQL 15 is not installed in {BINARIES} (scripts/installPackages.sh installs it)")
        self.directory = Path(tempfile.mkdtemp(prefix="zorix-postgres-"))
        self.password_file = self.directory / "password"
        self.password_file.write_text(PASSWORD + "\n")
        self.runner = []
        if os.geteuid() == 0:
            if shutil.which("runuser") is None:
                raise Unavailable("running as root without runuser, which would start PostgreSQL as nobody")
            nobody = pwd.getpwnam("nobody")
            for path in (self.directory, self.password_file):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            self.runner = ["runuser", "-u", "nobody", "--"]
        self.port = free_port()
        self.durable = durable
        self.process = None
        log = self.directory / "initdb.log"
        with open(log, "w") as output:
            made = subprocess.run(self.runner + [str(BINARIES / "initdb"), "-D", str(self.directory / "data"), "-U", USER,
                                                 f"--pwfile={self.password_file}", "--auth-local=trust",
                                                 "--auth-host=scram-sha-256", "--no-sync"],
                                  stdout=output, stderr=subprocess.STDOUT, timeout=60)
        if made.returncode != 0:
            raise Unavailable(f"initdb failed: {log.read_text()}")
        self.start()

    @property
    def url(self):
        return f"postgresql://{USER}@127.0.0.1:{self.port}/postgres"

    def start(self):
        with open(self.directory / "postgres.log", "a") as log:
            self.process = subprocess.Popen(
                self.runner + [str(BINARIES / "postgres"), "-D", str(self.directory / "data"), "-k",
                               str(self.directory), "-c", "listen_addresses=127.0.0.1", "-p", str(self.port),
                               "-c", f"fsync={'on' if self.durable else 'off'}"],
                stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not (self.directory / f".s.PGSQL.{self.port}").exists() or not self._accepts():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise Unavailable(f"postgres did not start: {(self.directory / 'postgres.log').read_text()}")
            time.sleep(0.1)

    def _accepts(self):
        ready = subprocess.run([str(BINARIES / "pg_isready"), "-h", "127.0.0.1", "-p", str(self.port)],
                               capture_output=True)
        return ready.returncode == 0

    def stop(self):
        """Stops the server at once (a fast shutdown: clients are disconnected), keeping its data for start().
        pg_ctl signals the server itself: runuser would end it too abruptly for a restart."""
        if self.process and self.process.poll() is None:
            subprocess.run(self.runner + [str(BINARIES / "pg_ctl"), "stop", "-D", str(self.directory / "data"), "-m",
                                          "fast", "-w"], capture_output=True, timeout=60)
            self.process.wait(timeout=30)

    def remove(self):
        self.stop()
        shutil.rmtree(self.directory, ignore_errors=True)
