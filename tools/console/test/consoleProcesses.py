"""What the console's tests share: the example tests' child processes and ports, a registry file of one
component, and the address a console says it serves at."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "componentFramework" / "rtcComponent" / "examples" / "test"))
from childProcesses import ChildProcesses, free_port, read_started  # noqa: E402
from etcdServer import EtcdServer  # noqa: E402

__all__ = ["ChildProcesses", "EtcdServer", "console_address", "file_registry", "read_started"]


def file_registry(directory, identity="cam1"):
    """A registry file naming `identity` at free loopback ports, as its endpoint."""
    registry_file = Path(directory) / "service_disc.yaml"
    registry_file.write_text(f"{identity}:\n  commands: kvt.rr://127.0.0.1:{free_port()}/{identity}/\n"
                             f"  state: kvt.ps://127.0.0.1:{free_port()}/{identity}/state\n")
    return f"file:{registry_file}"


def console_address(console):
    """The address from the line the console prints once it serves; fails with its errors if it ended."""
    line = console.stdout.readline()
    if " at http" not in line:
        raise AssertionError(f"the console did not start: {line}{console.stderr.read()}")
    return line.rsplit(" at ", 1)[1].strip()
