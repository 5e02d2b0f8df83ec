"""What the tests of the programs share: the child processes of a test, stopped at its end; the line a
component prints once it serves; free loopback ports for the servers that cannot report theirs."""
import re
import socket
import subprocess

STARTED = re.compile(r"(\S+) serves its commands at (\S+) and publishes its state at (\S+)")


def free_port(host="127.0.0.1"):
    """A port free on `host` now. Only for what cannot bind port 0 and report the port it got: etcd, a
    registry file that names a component's address before it starts, a component restarted at the
    address it had, an address where nobody listens. Otherwise a component given port 0 binds a free port
    itself and prints it (read_started)."""
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def read_started(process):
    """(identity, command URI, state URI) from the line the component prints once it serves; fails with
    its standard error when it ends instead."""
    match = STARTED.match(process.stdout.readline())
    if match is None:
        error = process.stderr.read() if process.stderr and process.poll() is not None else ""
        raise AssertionError(f"the component did not start: {error}")
    return match.groups()


class ChildProcesses:
    """The programs a test starts, their output in pipes, each killed and reaped by stop_all()."""

    def __init__(self):
        self.started = []

    def start(self, command, environment=None):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=environment)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in self.started:
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()
        self.started.clear()
