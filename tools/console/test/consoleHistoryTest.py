"""zorixConsole's history view reads what zorixArchiver recorded: a component's states in a time range,
with its state at the range's start, and every component's state at a moment. Skipped where the package
zorix has no History.

Usage: consoleHistoryTest.py ZORIX_CONSOLE EXAMPLE_COMPONENT
"""
import json
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

from consoleProcesses import ChildProcesses, console_address, file_registry, read_started


CONSOLE, COMPONENT = sys.argv[1], sys.argv[2]
# The package beside the console, as the console itself finds it.
PACKAGE = Path(CONSOLE).resolve().parents[1] / "python"
ARCHIVER = ["/usr/bin/python3", "-c", "import sys; from zorix._archiver import archiver_main; sys.exit(archiver_main())"]


def has_history():
    probe = subprocess.run(["/usr/bin/python3", "-c", "import zorix; print(hasattr(zorix, 'History'))"],
                           capture_output=True, text=True, env={"PYTHONPATH": str(PACKAGE)})
    return probe.stdout.strip() == "True"


class ConsoleHistoryTest(unittest.TestCase):
    def setUp(self):
        if not has_history():
            self.skipTest("this build's package zorix has no History")
        self.directory = Path(tempfile.mkdtemp(prefix="consoleHistoryTest-"))
        self.children = ChildProcesses()
        self.registry = file_registry(self.directory)
        _, self.commands, _ = read_started(self.children.start([COMPONENT, "cam1", "-s", self.registry]))

    def tearDown(self):
        self.children.stop_all()
        shutil.rmtree(self.directory, ignore_errors=True)

    def get(self, address, path):
        with urllib.request.urlopen(address + path.lstrip("/"), timeout=20) as response:
            return json.loads(response.read())

    def test_the_history_shows_the_recorded_states_of_a_range_and_of_a_moment(self):
        store = f"sqlite:{self.directory / 'states.db'}"
        archiver = self.children.start(ARCHIVER + ["-s", self.registry, "--store", store],
                                       environment={"PYTHONPATH": str(PACKAGE)})
        time.sleep(1.5)  # the archiver subscribes and records the current state
        started = time.time_ns() // 1_000_000
        for command in ("Init", "Disable"):
            subprocess.run([Path(COMPONENT).parent / "zorixClient", "--timeout", "5000", self.commands, command],
                           check=True, capture_output=True, timeout=30)
            time.sleep(0.3)
        disabled = time.time_ns() // 1_000_000
        time.sleep(0.5)
        archiver.send_signal(signal.SIGINT)
        self.assertEqual(archiver.wait(timeout=20), 0, archiver.stderr.read())

        address = console_address(self.children.start([CONSOLE, "-s", self.registry, "--store", store, "--listen",
                                                        "127.0.0.1:0"]))
        self.assertTrue(self.get(address, "/api/session")["history"])

        changes = self.get(address, f"/api/history/changes?from={started}&to={disabled + 200}")
        self.assertEqual([(start["identity"], start["state"]) for start in changes["start"]], [("cam1", "NotReady")])
        states = [event["value"] for event in changes["events"] if event["kind"] == "state"]
        self.assertEqual(states, ["Idle", "Disabled"])
        self.assertTrue(all(started <= event["time"] < disabled + 200 for event in changes["events"]))

        moment = self.get(address, f"/api/history/at?time={disabled + 100}")
        self.assertEqual([(state["identity"], state["state"]) for state in moment["states"]], [("cam1", "Disabled")])
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.get(address, f"/api/history/changes?from={disabled}&to={started}")
        self.assertEqual(refused.exception.code, 400)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
