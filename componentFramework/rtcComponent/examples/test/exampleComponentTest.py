"""Drives the example component with the command client, each in a process of its own.

Usage: exampleComponentTest.py EXAMPLE_COMPONENT ZORIX_CLIENT ZORIX_KEYS
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from childProcesses import ChildProcesses, free_port, read_started

COMPONENT, CLIENT, KEYS = sys.argv[1], sys.argv[2], sys.argv[3]


class ComponentFixture(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp(prefix="exampleComponent-"))
        self.discovery = self.directory / "service_disc.yaml"
        # Port 0: the component binds free ports and prints the URIs it serves.
        self.discovery.write_text("cam1:\n  commands: kvt.rr://127.0.0.1:0/cam1/\n"
                                  "  state: kvt.ps://127.0.0.1:0/cam1/state\n")
        self.children = ChildProcesses()

    def tearDown(self):
        self.children.stop_all()
        subprocess.run(["rm", "-rf", str(self.directory)])

    def start(self, command, environment=None):
        return self.children.start(command, environment)

    def start_component(self, *arguments, environment=None):
        component = self.start([COMPONENT, "cam1", "-s", f"file:{self.discovery}", *arguments], environment)
        _, commands, state = read_started(component)
        return component, commands, state

    def send(self, uri, command, *argument, options=()):
        return subprocess.run([CLIENT, "--timeout", "5000", *options, uri, command, *argument], capture_output=True,
                              text=True, timeout=30)

    def assert_reply(self, uri, command, reply, *argument, options=()):
        result = self.send(uri, command, *argument, options=options)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, reply + "\n", ""), command)

    def assert_refused(self, uri, command, message, *argument):
        result = self.send(uri, command, *argument)
        self.assertEqual(result.returncode, 1, command)
        self.assertIn(message, result.stderr)

    def wait_for_state(self, uri, state, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.send(uri, "GetState").stdout == state + "\n":
                return
            time.sleep(0.05)
        self.fail(f"the component never reached {state}")


class ExampleComponentTest(ComponentFixture):

    def test_life_cycle_driven_by_the_client_and_watched(self):
        component, commands, topic = self.start_component()
        self.assert_reply(commands, "GetState", "NotReady")  # published before the reply
        watcher = self.start([CLIENT, "--watch", topic])
        self.assertTrue(watcher.stdout.readline().endswith("TAI  cam1  NotReady  (current)\n"))
        self.assert_refused(commands, "Run", "Command 'Run' is not accepted in state 'NotReady'")
        self.assert_reply(commands, "Init", "OK")
        self.assert_reply(commands, "Disable", "OK")
        self.assert_reply(commands, "Enable", "OK")
        self.assert_reply(commands, "Run", "OK")
        self.assert_refused(commands, "Measure", "Command 'Measure' is not accepted in state 'Busy'", "fast")
        self.assert_reply(commands, "Idle", "OK")
        self.assert_reply(commands, "Run", "OK")
        self.wait_for_state(commands, "Idle", seconds=30)  # the activity finished by itself
        self.assertIn("work runs finished: 1", self.send(commands, "GetStatus").stdout)
        self.assert_reply(commands, "GetVersion", "6.0.0")
        self.assert_reply(commands, "GetInterfaces", "Introspection StdCmds RecoverCmds AlertCmds UpdateCmds "
                                                     "FuncCmds MeasCmds OptCmds LoopCmds SuspCmds")
        self.assert_reply(commands, "Reset", "OK")
        self.assert_reply(commands, "Exit", "OK")
        self.assertEqual(component.wait(timeout=10), 0)
        self.assertIn("cam1 stopped", component.stdout.read())

        watcher.send_signal(signal.SIGINT)
        self.assertEqual(watcher.wait(timeout=10), 0)
        lines = watcher.stdout.read().splitlines()
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d TAI  cam1  \w+$")
        states = [line.split()[-1] for line in lines]
        self.assertEqual(states, ["Idle", "Disabled", "Idle", "Busy", "Idle", "Busy", "Idle", "NotReady", "Off"])

    def test_commands_of_every_state_are_those_of_the_chart(self):
        # What lifeCycleModel.cpp says each state of the chart accepts: the commands the chart's states
        # (the state and its ancestors Ready and On) have transitions for, in the event catalogue's order.
        everywhere = {"Exit": "On -> Off", "GetState": "On (stays)", "GetStatus": "On (stays)",
                      "GetVersion": "On (stays)", "SetLogLevel": "On (stays)"}
        in_ready = {"Reset": "Ready -> NotReady"}
        chart = {
            "NotReady": {"Init": "NotReady -> Ready"},
            "Idle": {"Disable": "Idle -> Disabled", "Run": "Idle -> Busy", **in_ready},
            "Busy": {"Idle": "Busy -> Idle", "Stop": "Busy -> Idle", **in_ready},
            "Disabled": {"Enable": "Disabled -> Idle", **in_ready},
        }
        # The command that leads on to the next state, and one the state refuses.
        drive = [("NotReady", "Init", "Run"), ("Idle", "Run", "Measure"), ("Busy", "Stop", "Init"),
                 ("Idle", "Disable", "Suspend"), ("Disabled", "Exit", "Run")]
        component, commands, _ = self.start_component()

        def check(state, next_command, refused):
            self.assert_reply(commands, "GetState", state)
            accepted = sorted({**everywhere, **chart[state]}.items())
            result = self.send(commands, "--commands")
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertEqual([tuple(line.split(None, 1)) for line in result.stdout.splitlines()], accepted)
            names = ", ".join(name for name, _ in accepted)
            self.assert_refused(commands, refused, f"Command '{refused}' is not accepted in state '{state}'; "
                                                   f"accepted there: {names}\n")
            self.assert_reply(commands, next_command, "OK")

        for state, next_command, refused in drive:
            with self.subTest(state):
                for attempt in range(3):
                    try:
                        check(state, next_command, refused)
                        break
                    except AssertionError:
                        # Busy ends on its own after 6 s, which a slow (sanitized) client may outlast.
                        if state != "Busy" or attempt == 2 or self.send(commands, "GetState").stdout != "Idle\n":
                            raise
                        self.assert_reply(commands, "Run", "OK")
        self.assertEqual(component.wait(timeout=10), 0)

    def test_a_misspelt_command_lists_the_known_ones_closest_first(self):
        result = self.send("kvt.rr://127.0.0.1:1/cam1/", "Inti")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^Error: Command 'Inti' not found; known commands, closest first: Init, "
                                        r"(\w+, ){28}\w+\n$")

    def test_set_log_level_changes_the_named_logger(self):
        component, commands, _ = self.start_component()
        self.assert_reply(commands, "SetLogLevel", "OK", '{"logger": "zorix", "level": "DEBUG"}')
        self.assert_reply(commands, "GetState", "NotReady")
        self.assert_refused(commands, "SetLogLevel", "unknown log level 'LOUD'", '{"logger": "zorix", "level": "LOUD"}')
        self.assert_reply(commands, "SetLogLevel", "OK", '{"logger": "zorix", "level": "WARN"}')
        self.assert_refused(commands, "SetLogLevel", "the level of the audit logger 'orka.relay.audit' is fixed",
                            '{"logger": "orka.relay.audit", "level": "OFF"}')
        self.assert_reply(commands, "GetState", "NotReady")
        self.assert_reply(commands, "Exit", "OK")
        component.wait(timeout=10)
        log = component.stderr.read()
        self.assertEqual(log.count("POST event events.GetState"), 1, log)

    def test_sigterm_ends_the_component_cleanly(self):
        component, commands, _ = self.start_component()
        self.assert_reply(commands, "Init", "OK")
        self.assert_reply(commands, "Run", "OK")
        component.send_signal(signal.SIGTERM)
        self.assertEqual(component.wait(timeout=10), 0)
        output = component.stdout.read() + component.stderr.read()
        self.assertIn("Work: stop requested", output)
        self.assertIn("cam1 stopped", output)

    def test_model_export_follows_the_extension(self):
        for extension, start in ((".scxml", "<?xml"), (".puml", "@startuml"), (".smcat", "On:"),
                                 (".txt", "Events")):
            with self.subTest(extension):
                target = self.directory / f"model{extension}"
                component, commands, _ = self.start_component("-e", f"file:{target}")
                self.assert_reply(commands, "Exit", "OK")
                component.wait(timeout=10)
                self.assertTrue(target.read_text().startswith(start), target.read_text()[:80])

    def test_model_export_needs_no_registry(self):
        target = self.directory / "model.puml"
        result = subprocess.run([COMPONENT, "cam1", "-e", f"file:{target}"], capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("does not start without a registry", result.stdout)
        self.assertTrue(target.read_text().startswith("@startuml"))

    def test_startup_errors(self):
        cases = [
            ([COMPONENT, "cam1"], "no Consul agent is reachable at consul://localhost:8500"),
            ([COMPONENT, "cam2", "-s", f"file:{self.discovery}"], "names no component 'cam2'"),
            ([COMPONENT, "cam1", "-s", "file:/no/such/file.yaml"], "cannot read the service discovery file"),
            ([COMPONENT], "--cid is required"),
            ([CLIENT, "kvt.rr://127.0.0.1:1/cam1/"], "give one command"),
        ]
        for command, message in cases:
            with self.subTest(command=command):
                result = subprocess.run(command, capture_output=True, text=True, timeout=30)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)

    def test_client_times_out_without_a_component(self):
        result = subprocess.run([CLIENT, "--timeout", "300", "kvt.rr://127.0.0.1:1/nobody/", "GetState"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^Error: ")



class ComponentFaultTest(ComponentFixture):
    """A component that dies or restarts on fixed ports, under clients and subscribers."""

    def setUp(self):
        super().setUp()
        self.discovery.write_text(f"cam1:\n  commands: kvt.rr://127.0.0.1:{free_port()}/cam1/\n"
                                  f"  state: kvt.ps://127.0.0.1:{free_port()}/cam1/state\n")

    def test_a_component_killed_during_a_command_times_the_client_out_and_a_new_one_serves(self):
        component, commands, _ = self.start_component()
        self.assert_reply(commands, "Init", "OK")
        component.send_signal(signal.SIGSTOP)  # the command arrives but is never answered
        started = time.monotonic()
        result = subprocess.run([CLIENT, "--timeout", "1000", commands, "GetState"], capture_output=True, text=True,
                                timeout=30)
        elapsed = time.monotonic() - started
        component.kill()
        component.wait()
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^Error: ")
        self.assertLess(elapsed, 1.0 + 4.0, "the client waited far beyond its time-out")

        restarted, same_commands, _ = self.start_component()
        self.assertEqual(same_commands, commands)
        self.assert_reply(commands, "GetState", "NotReady")
        self.assert_reply(commands, "Exit", "OK")
        self.assertEqual(restarted.wait(timeout=10), 0)

    def test_a_watcher_shows_the_current_state_first_and_the_new_one_after_a_restart(self):
        component, commands, topic = self.start_component()
        self.assert_reply(commands, "Init", "OK")
        self.assert_reply(commands, "Run", "OK")  # busy for six seconds
        watcher = self.start([CLIENT, "--watch", topic])
        self.assertTrue(watcher.stdout.readline().endswith("TAI  cam1  Busy  (current)\n"))
        component.kill()
        component.wait()

        restarted, _, same_topic = self.start_component()
        self.assertEqual(same_topic, topic)
        self.assertTrue(watcher.stdout.readline().endswith(f"TAI  {topic}  publisher restarted\n"))
        # A change when the watcher reconnected before the new component published its first state.
        self.assertRegex(watcher.stdout.readline(), r"TAI  cam1  NotReady(  \(current\))?\n$")
        self.assert_reply(commands, "Init", "OK")
        self.assert_reply(commands, "Exit", "OK")
        restarted.wait(timeout=10)
        time.sleep(0.3)
        watcher.send_signal(signal.SIGINT)
        watcher.wait(timeout=10)
        self.assertEqual([line.split("TAI  ", 1)[1] for line in watcher.stdout.read().splitlines()],
                         ["cam1  Idle", "cam1  Off"])


class ComponentSecurityTest(ComponentFixture):
    """A component serving over CURVE to the operator's key only; a stranger's key is not on its list."""

    def setUp(self):
        super().setUp()
        for name in ("cam1", "operator", "stranger"):
            subprocess.run([KEYS, "generate", name, "--directory", str(self.directory)], check=True,
                           capture_output=True, timeout=30)
        self.curve = dict(os.environ, ORKA_RELAY_PROPERTIES=f"kvt.curve.secretKeyFile={self.key('cam1.key')};"
                                                            f"kvt.curve.allowedClientsFile={self.key('operator.pub')};"
                                                            f"kvt.audit.file={self.key('audit.log')}")
        self.operator = ("--key", self.key("operator.key"), "--server-key", self.key("cam1.pub"))

    def key(self, name):
        return str(self.directory / name)

    def test_zorix_keys_shows_the_public_key_of_either_file_and_never_overwrites_one(self):
        public_line = (self.directory / "operator.pub").read_text()
        self.assertRegex(public_line, r"^\S{40} operator\n$")
        for file in ("operator.key", "operator.pub"):
            shown = subprocess.run([KEYS, "show", self.key(file)], capture_output=True, text=True, timeout=30)
            self.assertEqual((shown.returncode, shown.stdout), (0, public_line), shown.stderr)
        again = subprocess.run([KEYS, "generate", "operator", "--directory", str(self.directory)],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(again.returncode, 1)
        self.assertIn("an existing key file is never overwritten", again.stderr)
        self.assertEqual((self.directory / "operator.pub").read_text(), public_line)

    def test_only_allowed_clients_are_served_and_refusals_are_clear_and_logged(self):
        component, commands, _ = self.start_component(environment=self.curve)
        cases = [
            ("without keys", (), "asks for CURVE"),
            ("key not on the list", ("--key", self.key("stranger.key"), "--server-key", self.key("cam1.pub")),
             "which is not on its allow-list"),
            ("another server key", ("--key", self.key("operator.key"), "--server-key", self.key("stranger.pub")),
             "is not its public key"),
        ]
        for case, options, message in cases:
            with self.subTest(case):
                # A reply time that a component under a sanitizer on a loaded machine handshakes within: the
                # refusal must come from the handshake, before that time runs out.
                started = time.monotonic()
                result = subprocess.run([CLIENT, "--timeout", "10000", *options, commands, "Exit"],
                                        capture_output=True, text=True, timeout=30)
                self.assertLess(time.monotonic() - started, 10, "refused only when the reply time ran out")
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
        # The component is still there: no refused Exit was executed.
        self.assert_reply(commands, "GetState", "NotReady", options=self.operator)
        self.assert_reply(commands, "Exit", "OK", options=self.operator)
        self.assertEqual(component.wait(timeout=10), 0)
        log = component.stderr.read()
        self.assertIn("A client failed the security handshake", log)
        audit = (self.directory / "audit.log").read_text()
        self.assertIn("Refused the key ", audit)
        self.assertIn("'operator' from 127.0.0.1 calls Exit of /cam1/StdCmds", audit)
        self.assertEqual(audit.count(" calls "), 2, audit)
        self.assertNotIn(" calls ", log)

    def test_the_loopback_capture_of_a_curve_component_holds_no_command_names(self):
        self.discovery.write_text(f"cam1:\n  commands: kvt.rr://127.0.0.1:{free_port()}/cam1/\n"
                                  f"  state: kvt.ps://127.0.0.1:{free_port()}/cam1/state\n")
        plain = self.captured_commands()
        self.assertIn(b"SetModes", plain, "the capture did not hold the plain commands")
        encrypted = self.captured_commands(environment=self.curve, options=self.operator)
        self.assertGreater(len(encrypted), 1000)
        for name in (b"SetModes", b"GetState", b"StdCmds", b"cam1"):
            self.assertNotIn(name, encrypted)

    def captured_commands(self, environment=None, options=()):
        """The loopback traffic of the component's command port while a client sends commands."""
        component, commands, _ = self.start_component(environment=environment)
        port = commands.split(":")[2].split("/")[0]
        capture = self.directory / f"capture-{port}.pcap"
        tcpdump = subprocess.Popen(["tcpdump", "--immediate-mode", "-i", "lo", "-U", "-w", str(capture), "tcp",
                                    "port", port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            if "listening on" not in tcpdump.stderr.readline():
                self.skipTest("tcpdump cannot capture on lo here (it needs the right to capture)")
            self.send(commands, "GetState", options=options)
            self.send(commands, "SetModes", '"fast"', options=options)
            self.assert_reply(commands, "Exit", "OK", options=options)
            component.wait(timeout=10)
            time.sleep(0.2)
        finally:
            tcpdump.send_signal(signal.SIGINT)
            tcpdump.wait(timeout=10)
            tcpdump.stderr.close()
        return capture.read_bytes()

    def test_a_component_refuses_plain_text_off_loopback_unless_allowed(self):
        self.discovery.write_text("cam1:\n  commands: kvt.rr://0.0.0.0:0/cam1/\n"
                                  "  state: kvt.ps://127.0.0.1:0/cam1/state\n")
        refused = subprocess.run([COMPONENT, "cam1", "-s", f"file:{self.discovery}"], capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(refused.returncode, 1)
        for text in ("Refusing to serve 'kvt.rr://0.0.0.0:0/cam1/' in plain text", "zorixKeys generate NAME",
                     "kvt.security=none"):
            self.assertIn(text, refused.stderr)

        allowed, commands, _ = self.start_component(
            environment=dict(os.environ, ORKA_RELAY_PROPERTIES="kvt.security=none"))
        self.assert_reply(commands.replace("0.0.0.0", "127.0.0.1"), "Exit", "OK")
        self.assertEqual(allowed.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
