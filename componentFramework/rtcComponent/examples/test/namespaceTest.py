"""Hosts simulated by network namespaces: the registry in one, the example component in another, the
client in a third, joined by veth pairs in a triangle. Every address lives on those links only, and
everything is removed at the end. Needs root (as in CI); skipped otherwise. Off loopback the component
serves over CURVE only: its public key reaches the client through the registry. The registry is plain
etcd in one case, and in the other etcd protected by scripts/protectEtcd.sh (TLS with client
certificates, users and roles), reached from the hosts with each one's own credentials.

Usage: namespaceTest.py EXAMPLE_COMPONENT ZORIX_CLIENT ZORIX_KEYS
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from childProcesses import ChildProcesses, read_started
from etcdServer import EtcdServer

COMPONENT, CLIENT, KEYS = sys.argv[1], sys.argv[2], sys.argv[3]
PROTECT_ETCD = Path(__file__).resolve().parents[4] / "scripts" / "protectEtcd.sh"
KEY_PREFIX = "/zorix/components/"
# (namespace, address) at both ends of each link, a /24 of its own.
LINKS = [(("registry", "10.201.1.1"), ("hostA", "10.201.1.2")),
         (("registry", "10.201.2.1"), ("hostB", "10.201.2.2")),
         (("hostA", "10.201.3.1"), ("hostB", "10.201.3.2"))]
# The registry's address on the link of each host to it.
REGISTRY_SEEN_FROM = {"hostA": "10.201.1.1", "hostB": "10.201.2.1"}


def encode(text):
    return base64.b64encode(text.encode()).decode()


def decode(text):
    return base64.b64decode(text).decode()


# etcd's range of every registry entry: the prefix up to its last byte ('/') raised by one.
EVERY_ENTRY = {"key": encode(KEY_PREFIX), "range_end": encode(KEY_PREFIX[:-1] + "0")}


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True, capture_output=True, timeout=30)


class NamespaceTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("ip") is None or shutil.which("etcd") is None:
            self.skipTest("needs root, iproute2 and etcd")
        self.directory = Path(tempfile.mkdtemp(prefix="namespaceTest-"))
        self.children = ChildProcesses()
        self.etcd = None
        tag = f"zx{os.getpid()}"
        self.namespaces = {name: f"{tag}{name}" for name in ("registry", "hostA", "hostB")}
        try:
            ip("netns", "add", self.namespaces["registry"])
        except subprocess.CalledProcessError as error:
            self.skipTest(f"cannot make network namespaces here: {error.stderr.decode()}")
        self.addCleanup(self.remove_namespaces)
        for name in ("hostA", "hostB"):
            ip("netns", "add", self.namespaces[name])
        for namespace in self.namespaces.values():
            ip("-n", namespace, "link", "set", "lo", "up")
        for index, ends in enumerate(LINKS):
            devices = [f"{tag}l{index}{side}" for side in "ab"]
            ip("link", "add", devices[0], "type", "veth", "peer", "name", devices[1])
            for device, (name, address) in zip(devices, ends):
                ip("link", "set", device, "netns", self.namespaces[name])
                ip("-n", self.namespaces[name], "addr", "add", f"{address}/24", "dev", device)
                ip("-n", self.namespaces[name], "link", "set", device, "up")

    def remove_namespaces(self):
        self.children.stop_all()
        if self.etcd:
            self.etcd.kill()
        for namespace in self.namespaces.values():
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True, timeout=30)
        shutil.rmtree(self.directory, ignore_errors=True)

    def in_namespace(self, name, command):
        return ["ip", "netns", "exec", self.namespaces[name], *command]

    def free_port(self, name):
        probe = "import socket; s = socket.socket(); s.bind(('', 0)); print(s.getsockname()[1])"
        result = subprocess.run(self.in_namespace(name, [sys.executable, "-c", probe]), capture_output=True,
                                text=True, check=True, timeout=30)
        return int(result.stdout)

    def start(self, name, command, environment=None):
        return self.children.start(self.in_namespace(name, command), environment)

    def start_registry(self, certificates=None):
        self.etcd = EtcdServer(self.directory, addresses=tuple(REGISTRY_SEEN_FROM.values()),
                               netns=self.namespaces["registry"], client_port=self.free_port("registry"),
                               peer_port=self.free_port("registry"), certificates=certificates)
        return self.etcd.client.split(":")[1]

    def generate_keys(self, *names):
        for name in names:
            subprocess.run([KEYS, "generate", name, "--directory", str(self.directory)], check=True,
                           capture_output=True, timeout=30)

    def curve_server(self, name):
        """The environment of a component that serves over CURVE to the operator alone."""
        return dict(os.environ, ORKA_RELAY_PROPERTIES=f"kvt.curve.secretKeyFile={self.directory / name}.key;"
                                                      f"kvt.curve.allowedClientsFile={self.directory}/operator.pub")

    def client(self, name, registry, *arguments, key=None):
        command = [CLIENT, "--timeout", "5000", "-s", registry, *arguments] + (["--key", key] if key else [])
        return subprocess.run(self.in_namespace(name, command), capture_output=True, text=True, timeout=30)

    def test_commands_and_states_cross_the_links_between_hosts(self):
        port = self.start_registry()
        # hostA reaches the registry on its link to it and serves on its link to hostB; hostB reaches the
        # registry on its own link.
        from_a = f"etcd://{REGISTRY_SEEN_FROM['hostA']}:{port}?listen=10.201.3.1&ttl=2"
        from_b = f"etcd://{REGISTRY_SEEN_FROM['hostB']}:{port}"
        self.generate_keys("cam1", "operator")
        operator_key = str(self.directory / "operator.key")

        plain = subprocess.run(self.in_namespace("hostA", [COMPONENT, "cam1", "-s", from_a]), capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(plain.returncode, 1)
        self.assertIn("in plain text on an address other than loopback", plain.stderr)

        component = self.start("hostA", [COMPONENT, "cam1", "-s", from_a], self.curve_server("cam1"))
        _, commands, state = read_started(component)
        self.assertRegex(commands, r"^kvt\.rr://10\.201\.3\.1:\d+/cam1/$")
        self.assertRegex(state, r"^kvt\.ps://10\.201\.3\.1:\d+/cam1/state$")

        watcher = self.start("hostB", [CLIENT, "--watch", "-s", from_b, "-i", "cam1", "--key", operator_key])
        time.sleep(1.0)  # the watcher finds cam1 and subscribes across the link

        def client(*arguments, key=operator_key):
            return self.client("hostB", from_b, *arguments, key=key)

        stranger = client("-i", "cam1", "Exit", key=None)
        self.assertEqual(stranger.returncode, 1)
        self.assertIn("A CURVE client needs a key pair of its own", stranger.stderr)
        listed = client("--list", "--format", "json")
        self.assertEqual([(row["identity"], row["state"], row["host"], row["commands"], row["stateTopic"])
                          for row in json.loads(listed.stdout)], [("cam1", "NotReady", "10.201.3.1", commands, state)],
                         listed.stderr)
        for command, reply in (("Init", "OK"), ("GetState", "Idle"), ("Exit", "OK")):
            result = client("-i", "cam1", command)
            self.assertEqual((result.returncode, result.stdout), (0, reply + "\n"), result.stderr)
        self.assertEqual(component.wait(timeout=10), 0)
        time.sleep(0.5)
        watcher.send_signal(signal.SIGINT)
        self.assertEqual(watcher.wait(timeout=10), 0)
        lines = [line.split("TAI  ", 1)[1] for line in watcher.stdout.read().splitlines()]
        self.assertEqual(lines[:3], [f"cam1  registered at {commands} {state}", "cam1  NotReady  (current)",
                                     "cam1  Idle"])
        # The last state and the registry's news travel different ways: either may come first.
        self.assertCountEqual(lines[3:], ["cam1  Off", "cam1  left the registry"])

    def protect_registry(self, components, readers):
        """A protected etcd in the registry's namespace, set up by scripts/protectEtcd.sh for its two addresses."""
        self.certificates = self.directory / "certificates"
        subprocess.run([PROTECT_ETCD, "certificates", self.certificates, ",".join(REGISTRY_SEEN_FROM.values()),
                        ",".join(components + readers)], check=True, capture_output=True, timeout=60)
        self.port = self.start_registry(self.certificates)
        subprocess.run(self.in_namespace("registry", [PROTECT_ETCD, "users", self.certificates, self.etcd.client,
                                                      ",".join(components), ",".join(readers)]),
                       check=True, capture_output=True, timeout=60)

    def protected_registry(self, name, user, parameters=""):
        """The endpoint of the protected registry as seen from host `name`, with `user`'s files."""
        files = self.certificates
        return (f"etcd://{REGISTRY_SEEN_FROM[name]}:{self.port}?{parameters}cacert={files}/ca.crt&"
                f"cert={files}/{user}.crt&key={files}/{user}.key&user={user}&passwordFile={files}/{user}.password")

    def gateway(self, name, operation, body, certificate=None, user=None):
        """etcd's JSON gateway asked by curl from host `name`, with `certificate`'s client certificate and
        logged in as `user`, each when given. Gives curl's exit code, etcd's reply and curl's error text."""
        files = self.certificates
        command = ["curl", "--silent", "--show-error", "--max-time", "10", "--noproxy", "*",
                   "--cacert", f"{files}/ca.crt", "--data-binary", "@-"]
        if certificate:
            command += ["--cert", f"{files}/{certificate}.crt", "--key", f"{files}/{certificate}.key"]
        if user:
            password = (files / f"{user}.password").read_text().strip()
            _, reply, error = self.gateway(name, "auth/authenticate", {"name": user, "password": password},
                                           certificate)
            self.assertIn("token", reply or {}, error)
            command += ["--header", f"Authorization: {reply['token']}"]
        url = f"https://{REGISTRY_SEEN_FROM[name]}:{self.port}/v3/{operation}"
        # The body goes through standard input, so no password shows on a command line.
        result = subprocess.run(self.in_namespace(name, command + [url]), input=json.dumps(body),
                                capture_output=True, text=True, timeout=30)
        return result.returncode, json.loads(result.stdout) if result.stdout else None, result.stderr

    def entries(self):
        """Every registry entry as the operator reads it: identity -> (value, modification revision, lease)."""
        _, reply, error = self.gateway("hostB", "kv/range", EVERY_ENTRY, "operator", "operator")
        self.assertTrue(reply and "error" not in reply, reply or error)
        return {decode(kv["key"])[len(KEY_PREFIX):]: (decode(kv["value"]), kv["mod_revision"], kv.get("lease"))
                for kv in reply.get("kvs", [])}

    def connections_without_certificate(self):
        """How many connections etcd has refused in the TLS handshake because the client gave no certificate."""
        return (self.directory / "etcd.log").read_text().count("client didn't provide a certificate")

    def wait_until(self, condition, message):
        deadline = time.monotonic() + 10
        while not condition():
            self.assertLess(time.monotonic(), deadline, message)
            time.sleep(0.05)

    def test_a_protected_registry_lets_each_user_write_its_own_entry_only(self):
        self.protect_registry(["cam1", "cam2"], ["operator"])
        self.generate_keys("cam1", "cam2", "operator")
        operator_key = str(self.directory / "operator.key")
        # cam1 serves on hostA's link to hostB, where the operator is, and cam2 on hostB's link to the registry.
        cam1 = self.start("hostA", [COMPONENT, "cam1", "-s", self.protected_registry("hostA", "cam1",
                                                                                       "listen=10.201.3.1&ttl=2&")],
                          self.curve_server("cam1"))
        cam2 = self.start("hostB", [COMPONENT, "cam2", "-s", self.protected_registry("hostB", "cam2",
                                                                                       "listen=10.201.2.2&ttl=2&")],
                          self.curve_server("cam2"))
        started = {identity: (commands, state) for identity, commands, state in map(read_started, (cam1, cam2))}

        operator = self.protected_registry("hostB", "operator")
        listed = self.client("hostB", operator, "--list", "--format", "json", key=operator_key)
        self.assertEqual([(row["identity"], row["commands"], row["stateTopic"], row["state"])
                          for row in json.loads(listed.stdout)],
                         [(identity, commands, state, "NotReady") for identity, (commands, state) in sorted(started.items())],
                         listed.stderr)
        result = self.client("hostB", operator, "-i", "cam1", "Init", key=operator_key)
        self.assertEqual((result.returncode, result.stdout), (0, "OK\n"), result.stderr)

        before = self.entries()
        self.assertEqual(set(before), {"cam1", "cam2"})
        cam1_key, cam2_key = ({"key": encode(KEY_PREFIX + identity)} for identity in ("cam1", "cam2"))
        onto_cam1 = {**cam1_key, "value": encode(before["cam2"][0])}
        onto_cam2 = {**cam2_key, "value": encode(before["cam1"][0])}
        # (host, client certificate, user, operation, body, etcd's refusal or None for TLS's)
        refused = [
            ("hostA", "cam1", "cam1", "kv/put", onto_cam2, "permission denied"),
            ("hostA", "cam1", "cam1", "kv/deleterange", cam2_key, "permission denied"),
            ("hostA", "cam1", "cam1", "lease/revoke", {"ID": before["cam2"][2]}, "permission denied"),
            ("hostB", "operator", "operator", "kv/put", onto_cam1, "permission denied"),
            ("hostB", "operator", None, "kv/range", EVERY_ENTRY, "user name is empty"),
            ("hostB", "operator", None, "kv/put", onto_cam1, "user name is empty"),
            ("hostB", None, None, "kv/range", EVERY_ENTRY, None),
            ("hostB", None, None, "kv/put", onto_cam1, None),
        ]
        unknown_clients = self.connections_without_certificate()
        for name, certificate, user, operation, body, refusal in refused:
            with self.subTest(certificate=certificate, user=user, operation=operation):
                code, reply, error = self.gateway(name, operation, body, certificate, user)
                if refusal:
                    self.assertEqual(code, 0, error)
                    self.assertIn(refusal, (reply or {}).get("error", ""), reply)
                else:
                    self.assertEqual(reply, None)
                    self.assertNotEqual(code, 0)
                    self.wait_until(lambda: self.connections_without_certificate() > unknown_clients, error)
                    unknown_clients = self.connections_without_certificate()
        self.assertEqual(self.entries(), before)

        # zorixClient without a certificate, or without a user, reads nothing either.
        for parameters, refusal in ((f"tls=1&cacert={self.certificates}/ca.crt",
                                     "without one: give the endpoint cert=FILE&key=FILE"),
                                    (f"cacert={self.certificates}/ca.crt&cert={self.certificates}/operator.crt&"
                                     f"key={self.certificates}/operator.key", "user name is empty")):
            with self.subTest(parameters=parameters):
                outsider = self.client("hostB", f"etcd://{REGISTRY_SEEN_FROM['hostB']}:{self.port}?{parameters}",
                                       "--list", key=operator_key)
                self.assertEqual((outsider.returncode, outsider.stdout), (1, ""), outsider.stderr)
                self.assertIn(refusal, outsider.stderr)

        # Each component's user revokes its own lease on exit, so both leave the registry at once.
        for identity, component in (("cam1", cam1), ("cam2", cam2)):
            result = self.client("hostB", operator, "-i", identity, "Exit", key=operator_key)
            self.assertEqual((result.returncode, result.stdout), (0, "OK\n"), result.stderr)
            self.assertEqual(component.wait(timeout=10), 0)
            self.assertNotIn("ERROR", component.stderr.read())
        self.assertEqual(self.entries(), {})


    def test_a_group_command_reaches_components_on_three_hosts_and_reports_the_one_that_failed(self):
        self.etcd = EtcdServer(self.directory, addresses=("10.201.1.1", "10.201.2.1"),
                               netns=self.namespaces["registry"], client_port=self.free_port("registry"),
                               peer_port=self.free_port("registry"))
        port = self.etcd.client.split(":")[1]
        # (host, the registry's address from there, the address the component serves on)
        placements = {"cam1": ("hostA", "10.201.1.1", "10.201.3.1"), "cam2": ("hostB", "10.201.2.1", "10.201.3.2"),
                      "cam3": ("registry", "10.201.2.1", "10.201.2.1")}
        known_keys = self.directory / "known_keys"
        for name in (*placements, "operator"):
            generated = subprocess.run([KEYS, "generate", name, "--directory", str(self.directory)], check=True,
                                       capture_output=True, text=True, timeout=30)
            if name != "operator":
                with open(known_keys, "a") as keys:
                    keys.write(f"{name} {generated.stdout.split()[0]} {name}-2026\n")
        for name, (host, registry, address) in placements.items():
            keys = f"kvt.curve.secretKeyFile={self.directory / (name + '.key')};" \
                   f"kvt.curve.allowedClientsFile={self.directory / 'operator.pub'}"
            component = self.start(host, [COMPONENT, name, "-s", f"etcd://{registry}:{port}?listen={address}"],
                                   dict(os.environ, ORKA_RELAY_PROPERTIES=keys))
            read_started(component)

        def client(*arguments):
            command = [CLIENT, "--timeout", "5000", "-s", f"etcd://10.201.2.1:{port}", "--key",
                       str(self.directory / "operator.key"), "--known-keys", str(known_keys), *arguments]
            return subprocess.run(self.in_namespace("hostB", command), capture_output=True, text=True, timeout=30)

        self.assertEqual(client("-i", "cam3", "Init").stdout, "OK\n")  # cam3 is Idle, where Init is refused
        result = client("--all", "Init")
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:2], ["cam1  OK", "cam2  OK"])
        self.assertTrue(lines[2].startswith("cam3  (failed: Command 'Init' is not accepted in state 'Idle'"), lines)
        self.assertEqual(len(lines), 3, lines)

        table = client("--list").stdout.splitlines()
        self.assertEqual(table[0].split(), ["IDENTITY", "STATE", "SINCE", "HOST", "KEY"])
        self.assertEqual([line.split()[:2] + line.split()[3:] for line in table[1:]],
                         [[name, "Idle", address, f"{name}-2026"] for name, (_, _, address) in placements.items()])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
