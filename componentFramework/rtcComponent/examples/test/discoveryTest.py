"""The example component registers itself with an etcd server the test starts; the client finds it by
identity, lists and watches the registered components.

Usage: discoveryTest.py EXAMPLE_COMPONENT ZORIX_CLIENT
"""
import json
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from childProcesses import ChildProcesses, free_port, read_started
from etcdServer import EtcdServer

COMPONENT, CLIENT = sys.argv[1], sys.argv[2]
PROTECT_ETCD = Path(__file__).resolve().parents[4] / "scripts" / "protectEtcd.sh"
LEASE_SECONDS = 2


class DiscoveryFixture(unittest.TestCase):
    def setUp(self):
        if shutil.which("etcd") is None:
            self.skipTest("etcd is not installed (scripts/installPackages.sh installs it)")
        self.directory = Path(tempfile.mkdtemp(prefix="discoveryTest-"))
        self.children = ChildProcesses()
        self.etcd = EtcdServer(self.directory)
        self.registry = self.etcd.endpoint(f"ttl={LEASE_SECONDS}")

    def tearDown(self):
        self.children.stop_all()
        self.etcd.kill()
        shutil.rmtree(self.directory, ignore_errors=True)

    def start(self, command):
        return self.children.start(command)

    def start_component(self, name):
        component = self.start([COMPONENT, name, "-s", self.registry])
        _, commands, state = read_started(component)
        return component, commands, state

    def client(self, *arguments):
        return subprocess.run([CLIENT, "--timeout", "3000", *arguments], capture_output=True, text=True, timeout=30)

    def assert_reply(self, name, command, reply):
        result = self.client("-s", self.registry, "-i", name, command)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, reply + "\n", ""), command)

    def listed(self):
        """The rows of --list --format json."""
        result = self.client("-s", self.registry, "--list", "--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def wait_until(self, condition, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return time.monotonic()
            time.sleep(0.1)
        self.fail("the condition never held")


class DiscoveryTest(DiscoveryFixture):

    def test_a_component_started_with_the_registry_alone_is_driven_by_identity(self):
        component, commands, topic = self.start_component("cam1")
        self.assertRegex(commands, r"^kvt\.rr://127\.0\.0\.1:\d+/cam1/$")
        self.assert_reply("cam1", "GetState", "NotReady")
        self.assert_reply("cam1", "Init", "OK")
        [row] = self.listed()
        self.assertRegex(row.pop("since"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(row, {"identity": "cam1", "state": "Idle", "problem": None, "host": "127.0.0.1", "key": None,
                               "publicKey": None, "commands": commands, "stateTopic": topic})
        self.assert_reply("cam1", "Exit", "OK")
        self.assertEqual(component.wait(timeout=10), 0)
        self.assertEqual(self.listed(), [])  # revoked at exit, not at the lease's end

    def test_the_fleet_view_follows_components_coming_and_going(self):
        watch_all = self.start([CLIENT, "--watch", "-s", self.registry, "--all"])
        watch_named = self.start([CLIENT, "--watch", "-s", self.registry, "-i", "cam1", "cam2"])
        time.sleep(0.5)
        cam1, _, _ = self.start_component("cam1")
        cam2, cam2_commands, cam2_topic = self.start_component("cam2")
        self.start_component("cam9")
        self.assertEqual(len(self.listed()), 3)
        time.sleep(0.5)  # the watchers subscribe to the new state topics
        self.assert_reply("cam2", "Init", "OK")

        cam2.kill()  # no revocation: the entry goes when its lease expires
        killed = time.monotonic()
        gone = self.wait_until(lambda: not any(row["identity"] == "cam2" for row in self.listed()))
        self.assertGreater(gone - killed, LEASE_SECONDS / 2)
        self.assert_reply("cam1", "Exit", "OK")
        cam1.wait(timeout=10)
        time.sleep(0.5)

        lines = {}
        for name, watcher in (("all", watch_all), ("named", watch_named)):
            watcher.send_signal(signal.SIGINT)
            self.assertEqual(watcher.wait(timeout=10), 0)
            lines[name] = [line.split("TAI  ", 1)[1] for line in watcher.stdout.read().splitlines()]
        self.assertIn(f"cam2  registered at {cam2_commands} {cam2_topic}", lines["named"])
        for expected in ("cam2  Idle", "cam2  left the registry", "cam1  Off", "cam1  left the registry"):
            self.assertIn(expected, lines["named"])
            self.assertIn(expected, lines["all"])
        # The killed component stops answering at once; its entry stays until the lease expires.
        named = lines["named"]
        self.assertLess(named.index("cam2  unreachable: its state topic does not answer"),
                        named.index("cam2  left the registry"))
        self.assertNotIn("cam1  unreachable: its state topic does not answer", named)  # it left first
        self.assertFalse(any(line.startswith("cam9") for line in lines["named"]), lines["named"])
        self.assertTrue(any(line.startswith("cam9  registered at") for line in lines["all"]), lines["all"])

    def test_a_second_component_of_the_same_identity_refuses_to_start_naming_the_first(self):
        _, commands, topic = self.start_component("cam1")
        second = subprocess.run([COMPONENT, "cam1", "-s", self.registry], capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertIn(f"component 'cam1' is registered already at {self.registry} by the component serving its "
                      f"commands at {commands} and publishing its state at {topic}", second.stderr)
        self.assert_reply("cam1", "GetState", "NotReady")

    def test_a_component_killed_with_sigkill_is_replaced_once_its_lease_expires(self):
        killed, _, _ = self.start_component("cam1")
        killed.kill()
        killed.wait()
        started = time.monotonic()
        restarted, _, _ = self.start_component("cam1")
        self.assertLess(time.monotonic() - started, LEASE_SECONDS + 3)
        self.assert_reply("cam1", "Exit", "OK")
        self.assertEqual(restarted.wait(timeout=10), 0)
        self.assertRegex(restarted.stderr.read(), r"WARN .* 'cam1' is registered at .* by a component that does not "
                                                  r"answer at kvt\.rr://127\.0\.0\.1:\d+/cam1/: waiting \d s for that "
                                                  r"registration to expire, then taking over")

    def test_an_unreachable_registry_is_a_clear_error(self):
        absent = f"etcd://127.0.0.1:{free_port()}"
        for command in ([COMPONENT, "cam1", "-s", absent], [CLIENT, "-s", absent, "--list"],
                        [CLIENT, "-s", absent, "-i", "cam1", "GetState"]):
            with self.subTest(command=command[0]):
                result = subprocess.run(command, capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"the service registry {absent} cannot be reached", result.stderr)
        result = self.client("-s", self.registry, "-i", "nobody", "GetState")
        self.assertIn(f"no component 'nobody' is registered at {self.registry}", result.stderr)

    def test_a_component_serves_on_without_the_registry_and_registers_again_when_it_returns(self):
        component, commands, _ = self.start_component("cam1")
        self.etcd.kill()
        direct = self.client(commands, "Init")
        self.assertEqual((direct.returncode, direct.stdout), (0, "OK\n"), direct.stderr)
        time.sleep(LEASE_SECONDS)  # the component tries to renew its lease meanwhile

        self.etcd.start(fresh_data=True)  # a registry that knows nothing of cam1
        self.wait_until(lambda: self.client("-s", self.registry, "-i", "cam1", "GetState").stdout == "Idle\n")
        self.assert_reply("cam1", "Exit", "OK")
        self.assertEqual(component.wait(timeout=10), 0)
        log = component.stderr.read()
        # The outage is warned of once, by whichever meets it first: the lease's renewal or the entry's check
        # after the registry's watch broke.
        self.assertRegex(log, r"WARN .* 'cam1' (lost its registration|could not check its entry)")
        self.assertRegex(log, r"INFO .* 'cam1' is registered again")


class GroupTest(DiscoveryFixture):
    """One command to several components selected by identity, by glob or all; the fleet table."""

    def test_a_command_goes_to_each_selected_component_with_one_line_per_reply(self):
        nobody = self.client("-s", self.registry, "--all", "Init")
        self.assertEqual(nobody.returncode, 1)
        self.assertIn(f"no component is registered at {self.registry}, so Init reaches nobody", nobody.stderr)
        for name in ("cam1", "cam2", "lamp10"):
            self.start_component(name)

        cases = [  # (selection, command, exit code, lines)
            (["-i", "cam*"], "Init", 0, ["cam1  OK", "cam2  OK"]),
            (["--all"], "GetState", 0, ["cam1    Idle", "cam2    Idle", "lamp10  NotReady"]),
            (["-i", "lamp10", "-i", "cam[2-9]", "-i", "lamp10"], "GetState", 0, ["cam2    Idle", "lamp10  NotReady"]),
            (["-i", "cam1", "-i", "nobody", "-i", "x*"], "GetState", 1,
             ["cam1    Idle", "nobody  (not registered)", "x*      (matches no registered component)"]),
            (["--all"], "Init", 1, ["cam1    (failed: Command 'Init' is not accepted in state 'Idle'",
                                    "cam2    (failed: Command 'Init' is not accepted in state 'Idle'", "lamp10  OK"]),
        ]
        for selection, command, code, lines in cases:
            with self.subTest(selection=selection, command=command):
                result = self.client("-s", self.registry, *selection, command)
                self.assertEqual((result.returncode, result.stderr), (code, ""))
                shown = result.stdout.splitlines()
                self.assertEqual(len(shown), len(lines), shown)
                for line, expected in zip(shown, lines):
                    self.assertTrue(line.startswith(expected), f"{line!r} does not start with {expected!r}")
        self.assert_reply("cam1", "GetState", "Idle")  # one component by identity: its reply alone
        both = self.client("-s", self.registry, "--all", "-i", "cam1", "Init")
        self.assertEqual(both.returncode, 105)
        self.assertIn("give either --all or identities with -i, not both", both.stderr)

    def test_the_fleet_table_has_a_header_and_aligned_columns(self):
        self.start_component("cam1")
        _, commands, _ = self.start_component("lamp10")
        self.client("-s", self.registry, "-i", "cam1", "Init")
        dead = f"kvt.rr://127.0.0.1:{free_port()}/dead/"
        entry = {"commands": dead, "state": "kvt.ps://127.0.0.1:1/dead/state"}
        subprocess.run(self.etcd.etcdctl() + ["put", "/zorix/components/dead", json.dumps(entry)], check=True,
                       capture_output=True, timeout=30)
        result = subprocess.run([CLIENT, "-s", self.registry, "--list", "--timeout", "500"], capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        header, *rows = result.stdout.splitlines()
        self.assertRegex(header, r"^IDENTITY +STATE +SINCE +HOST +KEY$")
        columns = [header.index(name) for name in ("STATE", "SINCE", "HOST", "KEY")]
        since = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
        expected = [("cam1", "Idle", since, "127.0.0.1", "-"), ("dead", "-", "-", "127.0.0.1", "-\\s+\\(no answer"),
                    ("lamp10", "NotReady", since, "127.0.0.1", "-")]
        self.assertEqual(len(rows), len(expected), rows)
        for row, cells in zip(rows, expected):
            starts = [0, *columns, len(row)]
            shown = [row[begin:end].strip() if end < len(row) else row[begin:]
                     for begin, end in zip(starts, starts[1:])]
            for text, pattern in zip(shown, cells):
                self.assertRegex(text, f"^{pattern}", row)


class ProtectedDiscoveryTest(DiscoveryFixture):
    """A registry set up by scripts/protectEtcd.sh: TLS with client certificates, users and roles."""

    def setUp(self):
        super().setUp()
        self.etcd.kill()
        self.certificates = self.directory / "certificates"
        subprocess.run([PROTECT_ETCD, "certificates", self.certificates, "127.0.0.1", "cam1,cam2,operator"],
                       check=True, capture_output=True, timeout=60)
        (self.directory / "protected").mkdir()
        self.etcd = EtcdServer(self.directory / "protected", certificates=self.certificates)
        subprocess.run([PROTECT_ETCD, "users", self.certificates, self.etcd.client, "cam1,cam2", "operator"],
                       check=True, capture_output=True, timeout=60)

    def endpoint(self, user):
        files = self.certificates
        return self.etcd.endpoint(f"ttl={LEASE_SECONDS}&cacert={files}/ca.crt&cert={files}/{user}.crt&"
                                  f"key={files}/{user}.key&user={user}&passwordFile={files}/{user}.password")

    def test_components_register_as_their_users_and_the_operator_drives_them(self):
        self.registry = self.endpoint("cam1")
        self.start_component("cam1")
        self.registry = self.endpoint("cam2")
        self.start_component("cam2")
        self.registry = self.endpoint("operator")
        self.assertEqual(len(self.listed()), 2)
        self.assert_reply("cam2", "GetState", "NotReady")

        # cam1's user may not take cam2's identity, and the password never shows.
        impostor = subprocess.run([COMPONENT, "cam2", "-s", self.endpoint("cam1")], capture_output=True, text=True,
                                  timeout=30)
        self.assertEqual(impostor.returncode, 1)
        self.assertIn("permission denied", impostor.stderr)
        self.assertNotIn((self.certificates / "cam1.password").read_text().strip(), impostor.stderr)
        outsider = self.client("-s", self.etcd.endpoint("tls=1&cacert=" + str(self.certificates / "ca.crt")), "--list")
        self.assertEqual(outsider.returncode, 1)
        self.assertIn("cannot be reached", outsider.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
