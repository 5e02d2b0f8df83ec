"""The example component, started for a test with free ports and stopped at its end."""
import os
import re
import subprocess

import pytest

COMPONENT = os.environ["ZORIX_EXAMPLE_COMPONENT"]
STARTED = re.compile(r"(\S+) serves its commands at (\S+) and publishes its state at (\S+)")


class Component:
    def __init__(self, directory, *arguments):
        discovery = directory / "service_disc.yaml"
        # Port 0: the component binds free ports and prints the URIs it serves.
        discovery.write_text("cam1:\n  commands: kvt.rr://127.0.0.1:0/cam1/\n"
                             "  state: kvt.ps://127.0.0.1:0/cam1/state\n")
        self.process = subprocess.Popen([COMPONENT, "cam1", "-s", f"file:{discovery}", *arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        match = STARTED.match(self.process.stdout.readline())
        if match is None:
            self.stop()
            pytest.fail(f"the example component did not start: {self.process.stderr.read()}")
        self.commands, self.topic = match.group(2), match.group(3)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def start_component(tmp_path):
    """Starts the example component cam1 with the given arguments; each is stopped after the test."""
    started = []

    def start(*arguments):
        started.append(Component(tmp_path, *arguments))
        return started[-1]

    yield start
    for component in started:
        component.stop()


@pytest.fixture
def component(start_component):
    return start_component()
