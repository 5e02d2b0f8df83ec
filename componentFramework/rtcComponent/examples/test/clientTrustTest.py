"""Registry entries are data, never settings: hostile entries written straight into etcd are refused or
ignored by zorixClient with a clear error, never reach a server the operator did not mean, and never end
--list. Whatever came from outside is printed escaped, one line per event.

Usage: clientTrustTest.py EXAMPLE_COMPONENT ZORIX_CLIENT ZORIX_KEYS
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from pathlib import Path

from childProcesses import ChildProcesses, free_port, read_started
from etcdServer import EtcdServer

COMPONENT, CLIENT, KEYS = sys.argv[1], sys.argv[2], sys.argv[3]
KEY_PREFIX = "/zorix/components/"


class Recorder:
    """A TCP server that serves nothing and keeps every byte a client sends it."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = bytearray()
        self.connections = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.read, args=(connection,), daemon=True).start()

    def read(self, connection):
        with connection:
            while data := connection.recv(4096):
                self.received += data

    def close(self):
        self.listener.close()


class ClientTrustFixture(unittest.TestCase):
    def setUp(self):
        if shutil.which("etcd") is None:
            self.skipTest("etcd is not installed (scripts/installPackages.sh installs it)")
        self.directory = Path(tempfile.mkdtemp(prefix="clientTrustTest-"))
        self.children = ChildProcesses()
        self.etcd = EtcdServer(self.directory)
        self.registry = self.etcd.endpoint("ttl=5")
        for name in ("cam1", "cam2", "operator", "stranger"):
            subprocess.run([KEYS, "generate", name, "--directory", str(self.directory)], check=True,
                           capture_output=True, timeout=30)
        self.recorder = Recorder()

    def tearDown(self):
        self.children.stop_all()
        self.recorder.close()
        self.etcd.kill()
        shutil.rmtree(self.directory, ignore_errors=True)

    def public_key(self, name):
        return (self.directory / f"{name}.pub").read_text().split()[0]

    def start_curve_component(self, name):
        environment = dict(os.environ, ORKA_RELAY_PROPERTIES=f"kvt.curve.secretKeyFile={self.directory}/{name}.key;"
                                                             f"kvt.curve.allowedClientsFile={self.directory}/operator.pub")
        read_started(self.children.start([COMPONENT, name, "-s", self.registry], environment))
        return self.entry(name)

    def entry(self, identity):
        found = self.etcd_call("range", {"key": self.encode(KEY_PREFIX + identity)})
        return json.loads(base64.b64decode(found["kvs"][0]["value"]))

    def put(self, identity, entry):
        """Writes an entry as anyone with access to the registry could: with no lease."""
        self.etcd_call("put", {"key": self.encode(KEY_PREFIX + identity), "value": self.encode(json.dumps(entry))})

    def etcd_call(self, operation, body):
        request = urllib.request.Request(f"http://{self.etcd.client}/v3/kv/{operation}", json.dumps(body).encode(),
                                         {"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.load(reply)

    @staticmethod
    def encode(text):
        return base64.b64encode(text.encode()).decode()

    def client(self, *arguments, timeout_ms=3000):
        return subprocess.run([CLIENT, "--timeout", str(timeout_ms), "-s", self.registry, *arguments],
                              capture_output=True, text=True, timeout=30)

    def known_keys(self, text):
        path = self.directory / "known_keys"
        path.write_text(text)
        return str(path)


class HostileEntryTest(ClientTrustFixture):

    def setUp(self):
        super().setUp()
        self.cam1 = self.start_curve_component("cam1")
        self.cam2 = self.start_curve_component("cam2")
        # The operator pins the cameras; "alias-*" stands for further identities of cam1's key.
        self.pinned = ("--key", str(self.directory / "operator.key"), "--known-keys", self.known_keys(
            f"# the operator's components\ncam1 {self.public_key('cam1')}\ncam2 {self.public_key('cam2')}\n"
            f"alias-* {self.public_key('cam1')}\n"))
        self.keyed = ("--key", str(self.directory / "operator.key"))

    def recorder_entry(self, **fields):
        return {"commands": f"kvt.rr://127.0.0.1:{self.recorder.port}/cam1/",
                "state": f"kvt.ps://127.0.0.1:{self.recorder.port}/cam1/state", **fields}

    def test_hostile_entries_are_refused_or_ignored_and_reach_no_other_server(self):
        cam1_key, cam2_key, stranger_key = (self.public_key(name) for name in ("cam1", "cam2", "stranger"))
        no_key = self.recorder_entry(**{"kvt.security": "none"})
        refused = [
            ("alias-downgrade", no_key, self.keyed, "it gives no public key, so the component at "
             f"kvt.rr://127.0.0.1:{self.recorder.port}/cam1/ would be reached in plain text, but this client "
             "holds a key pair"),
            ("alias-downgrade", no_key, self.pinned, f"'alias-downgrade': it gives no public key, but line 4 of "
             f"the known-keys file {self.directory}/known_keys pins it to {cam1_key}"),
            ("alias-wrong-key", self.recorder_entry(**{"kvt.curve.serverKey": stranger_key}), self.pinned,
             f"'alias-wrong-key': it gives the public key {stranger_key}, but line 4 of the known-keys file "
             f"{self.directory}/known_keys pins it to {cam1_key}"),
            ("alias-copy-of-cam2", self.cam2, self.pinned, f"it gives the public key {cam2_key}, but line 4"),
            ("alias-bad-key", self.recorder_entry(**{"kvt.curve.serverKey": "not-a-key"}), self.keyed,
             "its kvt.curve.serverKey 'not-a-key' is not a public key"),
            ("ghost", self.recorder_entry(**{"kvt.curve.serverKey": stranger_key}), self.pinned,
             "the known-keys file " + str(self.directory / "known_keys") + " has no line for it"),
            ("alias-no-port", {**self.cam1, "commands": "kvt.rr://127.0.0.1/cam1/"}, self.pinned, "port"),
        ]
        for identity, entry, options, message in refused:
            with self.subTest(identity=identity, options=options[-2]):
                self.put(identity, entry)
                result = self.client(*options, "-i", identity, "Exit")
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                errors = [line for line in result.stderr.splitlines() if line.startswith("Error: ")]
                self.assertEqual(len(errors), 1, result.stderr)
                self.assertIn(message, errors[0])

        ignored = {**self.cam1, "kvt.security": "none", "kvt.curve.serverKeyFile": "/dev/zero",
                   "kvt.curve.secretKeyFile": "/dev/zero", "kvt.rr.replyTimeMs": "1", "kvt.unheardOf": "x"}
        self.put("alias-extra-fields", ignored)
        result = self.client(*self.pinned, "-i", "alias-extra-fields", "GetState")
        self.assertEqual((result.returncode, result.stdout), (0, "NotReady\n"), result.stderr)
        self.assertEqual(len(re.findall("Ignoring kvt.curve.secretKeyFile, kvt.curve.serverKeyFile, "
                                        "kvt.rr.replyTimeMs, kvt.security, kvt.unheardOf in the registry entry of "
                                        "'alias-extra-fields'", result.stderr)), 1, result.stderr)

        # --list asks every entry at once and shows why each refused one was not asked.
        dead = [free_port() for _ in range(4)]
        for number, port in enumerate(dead):
            self.put(f"alias-dead-{number}", {**self.cam1, "commands": f"kvt.rr://127.0.0.1:{port}/cam1/"})
        started = time.monotonic()
        listed = self.client(*self.pinned, "--list", "--format", "json", timeout_ms=1000)
        elapsed = time.monotonic() - started
        self.assertEqual(listed.returncode, 0, listed.stderr)
        rows = {row["identity"]: row["state"] or row["problem"] for row in json.loads(listed.stdout)}
        for identity in ("cam1", "cam2", "alias-extra-fields"):
            self.assertEqual(rows.pop(identity), "NotReady")
        for number in range(len(dead)):
            self.assertRegex(rows.pop(f"alias-dead-{number}"), r"^no answer")
        self.assertLess(elapsed, len(dead) - 1, "the dead components were waited for one after another")
        self.assertEqual(set(rows), {identity for identity, *_ in refused})
        for identity, text in rows.items():
            self.assertTrue(text.startswith("not asked: refusing the registry entry of ") or "port" in text,
                            f"{identity}: {text}")

        self.assertEqual(self.recorder.received, b"")
        self.assertEqual(self.recorder.connections, 0)

        # A client without keys cannot ask the CURVE components, and says so in their rows.
        keyless = self.client("--list", timeout_ms=500)
        self.assertEqual(keyless.returncode, 0, keyless.stderr)
        self.assertRegex(keyless.stdout, r"\ncam1 +- +\S+ +127\.0\.0\.1 +\S+… +"
                                         r"\(not asked: A CURVE client needs a key pair of its own")

    def forge_cam1(self, entry):
        """Writes over the entry of a killed cam1: a running one would put its own entry back."""
        cam1 = self.children.started[0]
        cam1.kill()
        cam1.wait()
        self.put("cam1", entry)

    def test_an_entry_copied_onto_a_pinned_identity_is_refused(self):
        self.forge_cam1(self.cam2)
        result = self.client(*self.pinned, "-i", "cam1", "Init")
        self.assertIn(f"refusing the registry entry of 'cam1': it gives the public key {self.public_key('cam2')}, "
                      f"but line 2 of the known-keys file {self.directory}/known_keys pins it to "
                      f"{self.public_key('cam1')}", result.stderr)
        self.assertEqual(self.client(*self.keyed, "-i", "cam2", "GetState").stdout, "NotReady\n")

    def test_unknown_identities_are_trusted_on_first_use_when_the_operator_says_so(self):
        trusting = (*self.keyed, "--known-keys", self.known_keys(""), "--unknown-keys", "accept")
        result = self.client(*trusting, "-i", "cam1", "GetState")
        self.assertEqual((result.returncode, result.stdout), (0, "NotReady\n"), result.stderr)
        self.assertEqual((self.directory / "known_keys").read_text(), f"cam1 {self.public_key('cam1')}\n")
        self.forge_cam1(self.cam2)
        refused = self.client(*trusting, "-i", "cam1", "GetState")
        self.assertIn("pins it to " + self.public_key("cam1"), refused.stderr)


class EscapedOutputTest(ClientTrustFixture):
    HOSTILE = "cam\n2026-01-01T00:00:00 TAI  cam1  Off\x1b[2J\u202egnp\u200b\u0085\\"
    SHOWN = "cam\\x0a2026-01-01T00:00:00 TAI  cam1  Off\\x1b[2J\\u202egnp\\u200b\\u0085\\\\"

    def test_identities_are_printed_escaped_one_line_each(self):
        watcher = self.children.start([CLIENT, "--watch", "-s", self.registry, "--all"])
        time.sleep(0.5)  # the watch has started
        self.put(self.HOSTILE, self.recorder_entry())
        listed = self.client("--list", timeout_ms=500)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(len(listed.stdout.splitlines()), 2, listed.stdout)
        self.assertTrue(listed.stdout.splitlines()[1].startswith(self.SHOWN + "  "), listed.stdout)
        as_json = self.client("--list", "--format", "json", timeout_ms=500)
        self.assertTrue(as_json.stdout.isascii(), as_json.stdout)
        self.assertEqual(json.loads(as_json.stdout)[0]["identity"], self.HOSTILE)

        sent = self.client("-i", self.HOSTILE, "GetState", timeout_ms=300)
        self.assertEqual(sent.returncode, 1)
        self.assertEqual(len(sent.stderr.splitlines()), 1, sent.stderr)

        time.sleep(0.3)
        watcher.send_signal(signal.SIGINT)
        self.assertEqual(watcher.wait(timeout=10), 0)
        lines = watcher.stdout.read().splitlines()
        self.assertIn(f"  {self.SHOWN}  registered at kvt.rr://", lines[0])
        # The recorder never answers as a publisher: after three heartbeats it is reported unreachable.
        self.assertTrue(all(line.endswith(f"  {self.SHOWN}  unreachable: its state topic does not answer")
                            for line in lines[1:]), lines)

    recorder_entry = HostileEntryTest.recorder_entry


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
