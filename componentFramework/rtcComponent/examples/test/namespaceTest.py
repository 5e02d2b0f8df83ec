"""Hosts simulated by network namespaces: the registry in one, the example component in another, the
client in a third, joined by veth pairs in a triangle. Every address lives on those links only, and
everything is removed at the end. Needs root (as in CI); skipped otherwise. Off loopback the component
serves over CURVE only: its public key reaches the client through the registry.

Usage: namespaceTest.py EXAMPLE_COMPONENT ZORIX_CLIENT ZORIX_KEYS
"""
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
# (namespace, address) at both ends of each link, a /24 of its own.
LINKS = [(("registry", "10.201.1.1"), ("hostA", "10.201.1.2")),
         (("registry", "10.201.2.1"), ("hostB", "10.201.2.2")),
         (("hostA", "10.201.3.1"), ("hostB", "10.201.3.2"))]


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

    def test_commands_and_states_cross_the_links_between_hosts(self):
        self.etcd = EtcdServer(self.directory, addresses=("10.201.1.1", "10.201.2.1"), netns=self.namespaces["registry"],
                               client_port=self.free_port("registry"), peer_port=self.free_port("registry"))
        port = self.etcd.client.split(":")[1]
        # hostA reaches the registry on its link to it and serves on its link to hostB; hostB reaches the
        # registry on its own link.
        from_a = f"etcd://10.201.1.1:{port}?listen=10.201.3.1&ttl=2"
        from_b = f"etcd://10.201.2.1:{port}"

        for name in ("cam1", "operator"):
            subprocess.run([KEYS, "generate", name, "--directory", str(self.directory)], check=True,
                           capture_output=True, timeout=30)
        operator_key = str(self.directory / "operator.key")
        keys = f"kvt.curve.secretKeyFile={self.directory / 'cam1.key'};" \
               f"kvt.curve.allowedClientsFile={self.directory / 'operator.pub'}"

        plain = subprocess.run(self.in_namespace("hostA", [COMPONENT, "cam1", "-s", from_a]), capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(plain.returncode, 1)
        self.assertIn("in plain text on an address other than loopback", plain.stderr)

        component = self.start("hostA", [COMPONENT, "cam1", "-s", from_a],
                               dict(os.environ, ORKA_RELAY_PROPERTIES=keys))
        _, commands, state = read_started(component)
        self.assertRegex(commands, r"^kvt\.rr://10\.201\.3\.1:\d+/cam1/$")
        self.assertRegex(state, r"^kvt\.ps://10\.201\.3\.1:\d+/cam1/state$")

        watcher = self.start("hostB", [CLIENT, "--watch", "-s", from_b, "-i", "cam1", "--key", operator_key])
        time.sleep(1.0)  # the watcher finds cam1 and subscribes across the link

        def client(*arguments, key=operator_key):
            command = [CLIENT, "--timeout", "5000", "-s", from_b, *arguments] + (["--key", key] if key else [])
            return subprocess.run(self.in_namespace("hostB", command), capture_output=True, text=True, timeout=30)

        stranger = client("-i", "cam1", "Exit", key=None)
        self.assertEqual(stranger.returncode, 1)
        self.assertIn("A CURVE client needs a key pair of its own", stranger.stderr)
        listed = client("--list")
        self.assertEqual(listed.stdout, f"cam1  {commands}  {state}  NotReady\n", listed.stderr)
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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
