"""The example component and an etcd server, started for a test on free ports and stopped at its end."""
import itertools
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

COMPONENT = os.environ["ZORIX_EXAMPLE_COMPONENT"]

# The example tests' child processes and etcd server.
sys.path.insert(0, str(Path(__file__).parents[2] / "examples" / "test"))
from childProcesses import free_port, read_started  # noqa: E402
from etcdServer import EtcdServer  # noqa: E402

_started = itertools.count()


class Component:
    """`identity` (cam1) at `registry`; by default a registry file of its own, whose clients read the ports
    from it."""

    def __init__(self, directory, registry, *arguments, environment=None, identity="cam1"):
        number = next(_started)
        if registry is None:
            registry_file = directory / f"service_disc-{number}.yaml"
            registry_file.write_text(f"{identity}:\n  commands: kvt.rr://127.0.0.1:{free_port()}/{identity}/\n"
                                     f"  state: kvt.ps://127.0.0.1:{free_port()}/{identity}/state\n")
            registry = f"file:{registry_file}"
        self.registry = registry
        # A file rather than a pipe: the component logs a line per command, and a pipe nobody reads would
        # stop it once full.
        self.log = directory / f"{identity}-{number}.log"
        with open(self.log, "w") as log:
            self.process = subprocess.Popen([COMPONENT, identity, "-s", registry, *arguments], stdout=subprocess.PIPE,
                                            stderr=log, text=True, env=environment)
        try:
            _, self.commands, self.topic = read_started(self.process)
        except AssertionError:
            self.stop()
            pytest.fail(f"the example component did not start: {self.log.read_text()}")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def start_component(tmp_path):
    """Starts the example component (cam1, or `identity`) with the given arguments (and `registry`, a service
    discovery endpoint); each is stopped after the test."""
    started = []

    def start(*arguments, registry=None, environment=None, identity="cam1"):
        started.append(Component(tmp_path, registry, *arguments, environment=environment, identity=identity))
        return started[-1]

    yield start
    for component in started:
        component.stop()


@pytest.fixture
def component(start_component):
    return start_component()


@pytest.fixture
def etcd(tmp_path):
    if shutil.which("etcd") is None:
        pytest.skip("etcd is not installed (scripts/installPackages.sh installs it)")
    server = EtcdServer(tmp_path)
    yield server
    server.kill()
