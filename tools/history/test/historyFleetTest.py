"""zorixArchiver following three example components under etcd, into SQLite and into a PostgreSQL server of
the test's own: a scripted life cycle, a component killed and restarted, an etcd outage, and the archiver
itself killed and restarted. zorixHistory and zorix.History then tell what happened."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import zorix
from zorix import _tai
from zorix._store import StoreError

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "componentFramework" / "rtcComponent" / "examples" / "test"))
from childProcesses import read_started  # noqa: E402
from etcdServer import EtcdServer  # noqa: E402
from postgresServer import PostgresServer, Unavailable  # noqa: E402

COMPONENT = os.environ["ZORIX_EXAMPLE_COMPONENT"]
BIN = Path(os.environ["ZORIX_BIN"])
FLUSH_MS = 200
# What a kill -9 of the archiver may lose, as docs/history.md states it: the flush interval and one write,
# which a loaded machine's disk can hold up for a second or more.
LOSS_BOUND_NS = (FLUSH_MS + 2500) * 1_000_000


class Fleet:
    """Example components registered in an etcd server, each killed at the end."""

    def __init__(self, directory, registry):
        self.directory = directory
        self.registry = registry
        self.processes = {}
        self.commands = {}

    def start(self, identity):
        with open(self.directory / f"{identity}.log", "a") as log:
            process = subprocess.Popen([COMPONENT, identity, "-s", self.registry], stdout=subprocess.PIPE, stderr=log,
                                       text=True)
        _, self.commands[identity], _ = read_started(process)
        self.processes[identity] = process

    def kill(self, identity):
        process = self.processes.pop(identity)
        process.kill()
        process.wait()
        process.stdout.close()

    def send(self, identity, *commands):
        # By command URI, which needs no registry during its outage.
        with zorix.Client(self.commands[identity], timeout=5) as client:
            for command in commands:
                assert client.send(command) == "OK", (identity, command)

    def stop_all(self):
        for identity in list(self.processes):
            self.kill(identity)


class Archivers:
    """zorixArchiver runs, one at a time, its log in archiver.log; the last one is killed at the end."""

    def __init__(self, directory):
        self.log = directory / "archiver.log"
        self.process = None

    def __call__(self, registry, store):
        url, arguments = store
        with open(self.log, "a") as log:
            self.process = subprocess.Popen([str(BIN / "zorixArchiver"), "-s", registry, "--store", url,
                                             "--flush-ms", str(FLUSH_MS), *arguments], stderr=log)

    def stop(self, sig=signal.SIGTERM):
        """Its exit status, once stopped by `sig`."""
        self.process.send_signal(sig)
        return self.process.wait(timeout=20)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture(scope="module")
def postgres():
    try:
        server = PostgresServer()
    except Unavailable as reason:
        pytest.skip(str(reason))
    yield server
    server.remove()


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path):
    """The store's URL and the arguments that reach it; a PostgreSQL store is a database of its own per test."""
    if request.param == "sqlite":
        return f"sqlite:{tmp_path / 'states.db'}", []
    return postgres_database(request.getfixturevalue("postgres"))


def postgres_database(server):
    """A new database of `server`: its URL and the arguments that reach it."""
    import psycopg2
    database = f"test{time.monotonic_ns()}"
    connection = psycopg2.connect(server.url, password=server.password_file.read_text().strip())
    connection.autocommit = True
    connection.cursor().execute(f"CREATE DATABASE {database}")
    connection.close()
    return server.url.rsplit("/", 1)[0] + f"/{database}", ["--password-file", str(server.password_file)]


@pytest.fixture
def etcd(tmp_path):
    server = EtcdServer(tmp_path)
    yield server
    server.kill()


@pytest.fixture
def start_archiver(tmp_path):
    archivers = Archivers(tmp_path)
    yield archivers
    archivers.kill()


@pytest.fixture
def fleet(tmp_path, etcd):
    started = Fleet(tmp_path, etcd.endpoint("ttl=2"))
    yield started
    started.stop_all()


def history(store):
    url, arguments = store
    password_file = arguments[1] if arguments else None
    return zorix.History(url, password_file=password_file)


def wait_for(condition, seconds, message):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, message()
        time.sleep(0.1)


def recorded_states(store, identity=None):
    with history(store) as recorded:
        return [(event.identity, event.value) for event in recorded.changes(identity) if event.kind == "state"]


def wait_recorded(store, identity, states):
    """Waits until the archiver recorded `states` as the last states of `identity`."""
    def recorded():
        try:
            return [state for _, state in recorded_states(store, identity)][-len(states):] == states
        except StoreError:  # the archiver has not made the schema yet
            return False
    wait_for(recorded, 20, lambda: f"{identity} did not record {states}: {recorded_states(store, identity)}")


def test_the_archiver_records_a_fleet_s_life_and_tells_each_state_at_a_time(fleet, etcd, store, start_archiver):
    for identity in ("cam1", "cam2", "cam3"):
        fleet.start(identity)
    start_archiver(fleet.registry, store)
    for identity in ("cam1", "cam2", "cam3"):
        wait_recorded(store, identity, ["NotReady"])
    fleet.send("cam1", "Init", "Disable", "Enable")
    fleet.send("cam3", "Init")
    fleet.send("cam2", "Init", "Run")
    # The work ends by itself after 2 s.
    wait_recorded(store, "cam2", ["Busy", "Idle"])

    fleet.kill("cam3")
    fleet.start("cam3")
    wait_recorded(store, "cam3", ["Idle", "NotReady"])
    fleet.send("cam3", "Init")

    etcd.kill()
    fleet.send("cam1", "Disable")
    wait_recorded(store, "cam1", ["Disabled"])
    etcd.start()
    fleet.send("cam2", "Disable")
    fleet.send("cam1", "Enable")
    wait_recorded(store, "cam1", ["Idle", "Disabled", "Idle"])
    wait_recorded(store, "cam2", ["Disabled"])
    wait_recorded(store, "cam3", ["Idle"])
    assert start_archiver.stop() == 0, start_archiver.log.read_text()

    assert {
        identity: [state for name, state in recorded_states(store) if name == identity]
        for identity in ("cam1", "cam2", "cam3")} == {
        "cam1": ["NotReady", "Idle", "Disabled", "Idle", "Disabled", "Idle"],
        "cam2": ["NotReady", "Idle", "Busy", "Idle", "Disabled"],
        "cam3": ["NotReady", "Idle", "NotReady", "Idle"]}
    with history(store) as recorded:
        events = recorded.changes()
        assert [event.value for event in events if event.kind == "archiver"] == ["started", "stopped"]
        # The etcd outage is no component's: only cam3, killed, went and came back.
        liveness = {identity: [event.value for event in events if event.kind == "liveness" and event.identity == identity]
                    for identity in ("cam1", "cam2", "cam3")}
        assert liveness["cam1"] == liveness["cam2"] == ["registered"]
        assert liveness["cam3"][0] == "registered" and liveness["cam3"][-2:] == ["left", "back"]
        # Its successor numbers its samples from 1 again.
        assert [(event.value, event.number) for event in events if event.identity == "cam3" and event.kind == "state"
                ] == [("NotReady", 1), ("Idle", 2)] * 2
        keys = [(event.identity, event.time, event.number) for event in events if event.kind == "state"]
        moments = {"cam2 busy": next(event.time for event in events if event.value == "Busy"),
                   "etcd down": [event.time for event in events if event.identity == "cam1"][-2]}
        assert len(keys) == len(set(keys))
        assert {state.identity: state.state for state in recorded.at(moments["cam2 busy"])} == {
            "cam1": "Idle", "cam2": "Busy", "cam3": "Idle"}
        assert {state.identity: state.state for state in recorded.at(moments["etcd down"], "cam[12]")} == {
            "cam1": "Disabled", "cam2": "Idle"}

    url, arguments = store
    listed = subprocess.run([str(BIN / "zorixHistory"), "--store", url, *arguments, "--at",
                             _tai.utc_text(moments["cam2 busy"]), "--format", "json"], capture_output=True, text=True)
    assert listed.returncode == 0, listed.stderr
    assert [(row["identity"], row["state"]) for row in json.loads(listed.stdout)] == [
        ("cam1", "Idle"), ("cam2", "Busy"), ("cam3", "Idle")]


def test_a_killed_archiver_loses_at_most_its_last_flush_and_takes_up_again(tmp_path, fleet, store, start_archiver):
    fleet.start("cam1")
    fleet.send("cam1", "Init")
    start_archiver(fleet.registry, store)
    wait_recorded(store, "cam1", ["Idle"])
    commanded = []  # (state, when its command was answered)

    def toggle(count, pause=0.0):
        with zorix.Client(fleet.commands["cam1"], timeout=5) as cam1:
            for _ in range(count):
                for command, state in (("Disable", "Disabled"), ("Enable", "Idle")):
                    assert cam1.send(command) == "OK"
                    commanded.append((state, _tai.now_ns()))
                    time.sleep(pause)

    toggle(40, pause=0.05)
    start_archiver.stop(signal.SIGKILL)
    killed = _tai.now_ns()
    toggle(5)
    restarted = _tai.now_ns()
    start_archiver(fleet.registry, store)

    def recording_again():
        toggle(1)
        with history(store) as recorded:
            return any(event.time > restarted for event in recorded.changes("cam1") if event.kind == "state")
    wait_for(recording_again, 20, lambda: "the restarted archiver records nothing")
    assert start_archiver.stop() == 0

    with history(store) as recorded:
        events = recorded.changes("cam1")
        assert [event.value for event in recorded.changes() if event.kind == "archiver"] == ["started", "started",
                                                                                              "stopped"]
    states = [event for event in events if event.kind == "state"]
    keys = [(event.time, event.number) for event in states]
    assert len(keys) == len(set(keys))
    # Each commanded state was published after the previous command's reply and before its own.
    published_after = 0
    checked = 0
    for state, answered in commanded[:80]:
        found = any(event.value == state and published_after < event.time <= answered for event in states)
        if answered < killed - LOSS_BOUND_NS:
            assert found, f"{state} answered {(killed - answered) / 1e6:.0f} ms before the kill was lost"
            checked += 1
        published_after = answered
    assert checked > 0, "no state was old enough at the kill to be checked"


def test_the_archiver_holds_the_states_while_postgresql_is_down(fleet, postgres, start_archiver):
    store = postgres_database(postgres)
    fleet.start("cam1")
    start_archiver(fleet.registry, store)
    wait_recorded(store, "cam1", ["NotReady"])
    postgres.stop()
    try:
        fleet.send("cam1", "Init", "Disable", "Enable")
        wait_for(lambda: "Cannot write to the store" in start_archiver.log.read_text(), 10,
                 lambda: f"the archiver did not say it cannot write: {start_archiver.log.read_text()}")
    finally:
        postgres.start()
    wait_recorded(store, "cam1", ["NotReady", "Idle", "Disabled", "Idle"])
    assert start_archiver.stop() == 0
    assert "The store takes records again" in start_archiver.log.read_text()
