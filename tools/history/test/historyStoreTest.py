"""The history's store and queries, fed with synthetic watch records: no component, no registry."""
import json
import sqlite3
import sys
import threading
import time
import types
from typing import NamedTuple

import pytest

import zorix
from zorix import _tai
from zorix._archiver import Keep, Recorder, row_of
from zorix._history import history_main
from zorix._store import HistoryEvent, StoreError, open_store

SECOND = 1_000_000_000
OFFSET = _tai.tai_minus_utc() * SECOND
# 2026-12-14T03:00:00Z in nanoseconds TAI.
T0 = 1_797_217_200 * SECOND + OFFSET


# The records of a registry watch: identities, sample numbers and liveness events.
class Sample(NamedTuple):
    time: int
    publisher: str
    state: str
    current: bool
    identity: str
    number: int


class Gap(NamedTuple):
    time: int
    topic: str
    missed: int
    restarted: bool
    identity: str


class Liveness(NamedTuple):
    time: int
    identity: str
    event: str
    commands: str
    topic: str


class OldSample(NamedTuple):
    """A sample of a watch that knows no identities or numbers."""
    time: int
    publisher: str
    state: str
    current: bool


def minutes(count):
    return T0 + count * 60 * SECOND


TOPIC1 = "kvt.ps://127.0.0.1:5001/cam1/state"
# cam1 goes through its life cycle, restarts at 03:10 and leaves at 03:20; cam2 changes once; cam10 stays.
FLEET = [
    Liveness(minutes(0), "cam1", "registered", "kvt.rr://127.0.0.1:5000/cam1/", TOPIC1),
    Sample(minutes(0), "cam1", "NotReady", True, "cam1", 1),
    Sample(minutes(1), "cam1", "Idle", False, "cam1", 2),
    Sample(minutes(2), "cam2", "NotReady", True, "cam2", 7),
    Sample(minutes(3), "cam10", "Idle", True, "cam10", 3),
    Sample(minutes(4), "cam1", "Busy", False, "cam1", 3),
    Gap(minutes(5), "kvt.ps://127.0.0.1:5002/cam2/state", 2, False, "cam2"),
    Sample(minutes(5), "cam2", "Idle", False, "cam2", 10),
    Gap(minutes(10), TOPIC1, 0, True, "cam1"),
    Sample(minutes(10), "cam1", "NotReady", True, "cam1", 1),
    # The current state again, as after a reconnection: recorded once.
    Sample(minutes(0), "cam1", "NotReady", True, "cam1", 1),
    Sample(minutes(10), "cam1", "NotReady", True, "cam1", 1),
    Liveness(minutes(20), "cam1", "left", "", ""),
]


def record(store, records):
    store.write([row_of(item) for item in records])


@pytest.fixture
def path(tmp_path):
    return tmp_path / "states.db"


@pytest.fixture
def store(path):
    opened = open_store(f"sqlite:{path}")
    opened.create_or_upgrade()
    yield opened
    opened.close()


@pytest.fixture
def fleet(store, path):
    record(store, FLEET)
    return f"sqlite:{path}"


def test_a_repeated_current_state_is_recorded_once_and_the_old_watch_s_records_too(store):
    record(store, FLEET + [OldSample(minutes(30), "cam3", "Idle", True)] * 2)
    events = store.events()
    assert [(event.identity, event.value) for event in events if event.time == minutes(10)] == [
        ("cam1", "restarted"), ("cam1", "NotReady")]
    assert len(events) == len(FLEET) - 2 + 1
    assert events[-1] == HistoryEvent(minutes(30), "cam3", "state", "Idle", 0, 1, None, "cam3")


def states(events):
    return [(event.identity, event.kind, event.value) for event in events]


iso = _tai.utc_text


@pytest.mark.parametrize("targets, since, until, expected", [
    (None, None, minutes(1), [("cam1", "liveness", "registered"), ("cam1", "state", "NotReady")]),
    (["cam1"], iso(minutes(4)), "2026-12-14T03:10:00Z", [("cam1", "state", "Busy")]),
    ("cam2", "2026-12-14T04:02:00+01:00", None, [("cam2", "state", "NotReady"), ("cam2", "gap", "missed"),
                                                 ("cam2", "state", "Idle")]),
    (["cam?"], str(minutes(10)), str(minutes(11)), [("cam1", "gap", "restarted"), ("cam1", "state", "NotReady")]),
    (["cam1*"], minutes(3), minutes(4) + 1, [("cam10", "state", "Idle"), ("cam1", "state", "Busy")]),
    (["nobody*"], None, None, []),
], ids=["until excluded", "since ISO until ISO Z", "ISO with offset", "ns texts and a glob",
        "ns ints and a glob", "a glob matching nobody"])
def test_changes_select_by_time_and_identity(fleet, targets, since, until, expected):
    with zorix.History(fleet) as history:
        assert states(history.changes(targets, since, until)) == expected


@pytest.mark.parametrize("at, targets, expected", [
    (minutes(0) - 1, None, []),
    (minutes(0), None, [("cam1", "NotReady", minutes(0), "registered")]),
    ("2026-12-14T03:04:30Z", None, [("cam1", "Busy", minutes(4), "registered"), ("cam10", "Idle", minutes(3), ""),
                                    ("cam2", "NotReady", minutes(2), "")]),
    (minutes(25), ["cam1", "cam2"], [("cam1", "NotReady", minutes(10), "left"), ("cam2", "Idle", minutes(5), "")]),
], ids=["before anything", "the first instant", "in the middle", "after cam1 left"])
def test_at_gives_each_component_s_last_state(fleet, at, targets, expected):
    with zorix.History(fleet) as history:
        assert [(state.identity, state.state, state.since, state.liveness)
                for state in history.at(at, targets)] == expected


@pytest.mark.parametrize("text, expected", [
    ("2026-12-14T03:00:00Z", T0),
    ("2026-12-14T03:00:00", T0),
    ("2026-12-14 04:30:00+01:30", T0),
    ("2026-12-14T03:00:00.000000001Z", T0 + 1),
    ("2026-12-14T02:59:59,5-0000", T0 - SECOND // 2),
    ("2026-12-14", T0 - 3 * 3600 * SECOND),
    (str(T0), T0),
    ("-5", -5),
])
def test_times_are_read_as_utc_iso_or_tai_nanoseconds(text, expected):
    assert _tai.parse_time(text) == expected


@pytest.mark.parametrize("text", ["yesterday", "2026-13-01T00:00:00Z", "2026-12-14T03:00Z+1", "1.5"])
def test_a_text_that_is_no_time_is_refused_with_the_forms_it_could_take(text):
    with pytest.raises(ValueError, match="is no time"):
        _tai.parse_time(text)


def test_times_are_shown_in_utc_and_tai():
    assert _tai.utc_text(T0 + 5) == "2026-12-14T03:00:00.000000005Z"
    assert _tai.tai_text(T0) == f"2026-12-14T03:00:{_tai.tai_minus_utc():02d}.000000000 TAI"
    assert 30 < _tai.tai_minus_utc() < 60


def run_history(capsys, *arguments):
    code = history_main(list(arguments))
    output = capsys.readouterr()
    return code, output.out, output.err


def test_the_program_prints_changes_and_states_as_table_csv_and_json(fleet, capsys):
    code, table, _ = run_history(capsys, "--store", fleet, "-i", "cam2", "--until", iso(minutes(6)))
    assert code == 0
    assert table.splitlines() == [
        "utc                             time                 identity  kind   value     detail",
        f"2026-12-14T03:02:00.000000000Z  {minutes(2)}  cam2      state  NotReady  #7 (current)",
        f"2026-12-14T03:05:00.000000000Z  {minutes(5)}  cam2      gap    missed    2 states missed",
        f"2026-12-14T03:05:00.000000000Z  {minutes(5)}  cam2      state  Idle      #10"]

    code, text, _ = run_history(capsys, "--store", fleet, "--at", "2026-12-14T03:30:00Z", "--format", "json")
    assert code == 0
    cam1 = json.loads(text)[0]
    assert cam1 == {"identity": "cam1", "state": "NotReady", "since_utc": "2026-12-14T03:10:00.000000000Z",
                    "since_tai": _tai.tai_text(minutes(10)), "since_time": minutes(10), "number": 1,
                    "liveness": "left", "liveness_utc": "2026-12-14T03:20:00.000000000Z"}

    code, text, _ = run_history(capsys, "--store", fleet, "-i", "cam1*", "--since", str(minutes(3)), "--format", "csv")
    assert code == 0
    assert text.splitlines()[0] == "utc,tai,time,identity,kind,value,detail,number,current,missed"
    assert [line.split(",")[3:6] for line in text.splitlines()[1:]] == [
        ["cam10", "state", "Idle"], ["cam1", "state", "Busy"], ["cam1", "gap", "restarted"],
        ["cam1", "state", "NotReady"], ["cam1", "liveness", "left"]]


@pytest.mark.parametrize("arguments, message", [
    (["--at", "noon"], "'noon' is no time"),
    (["--at", "5", "--since", "4"], "--at gives the states at one time"),
    (["--store", "mysql://db/states"], "give sqlite:PATH or postgresql://"),
    (["--store", "postgresql://operator:secret@127.0.0.1:1/states"], "put it in a file given with --password-file"),
    (["--store", "sqlite:{folder}/notes.txt"], "file is not a database"),
])
def test_the_program_explains_what_it_cannot_do(fleet, tmp_path, capsys, arguments, message):
    (tmp_path / "notes.txt").write_text("not a store, but long enough to be taken for one's header\n" * 10)
    arguments = [argument.format(folder=tmp_path) for argument in arguments]
    code, output, errors = run_history(capsys, "--store", fleet, *arguments)
    assert code != 0 and output == "" and message in errors


def test_a_store_that_is_missing_without_the_schema_or_with_a_newer_one_is_refused(path, store):
    missing = path.with_name("missing.db")
    with pytest.raises(StoreError, match="there is no store .*missing.db: name the file zorixArchiver writes"):
        zorix.History(f"sqlite:{missing}")
    assert not missing.exists()
    open_store(f"sqlite:{path.with_name('empty.db')}").close()
    with pytest.raises(StoreError, match="run zorixArchiver on it once"):
        zorix.History(f"sqlite:{path.with_name('empty.db')}")
    store.transaction([("UPDATE schema_version SET version = 99", ())])
    with pytest.raises(StoreError, match="newer than this zorix's 1: update zorix"):
        store.create_or_upgrade()
    with pytest.raises(StoreError, match="update zorix"):
        zorix.History(f"sqlite:{path}")


def test_dataframes_come_from_pandas_only_when_it_is_there(fleet, monkeypatch):
    made = []
    pandas = types.SimpleNamespace(DataFrame=types.SimpleNamespace(
        from_records=lambda records, columns: made.append((list(records), columns)) or "frame"))
    with zorix.History(fleet) as history:
        monkeypatch.setitem(sys.modules, "pandas", None)
        with pytest.raises(ImportError, match="needs pandas"):
            history.at(minutes(1), dataframe=True)
        monkeypatch.setitem(sys.modules, "pandas", pandas)
        assert history.at(minutes(1), dataframe=True) == "frame"
        assert made[0][1] == zorix.HistoryState._fields and made[0][0][0].state == "Idle"
        assert history.changes("cam2", dataframe=True) == "frame"
        assert made[1][1] == zorix.HistoryEvent._fields


def test_retention_deletes_in_batches_and_keeps_each_component_s_last_state(store):
    # cam1 changes every minute for an hour; cam2 once at the start.
    record(store, [Sample(minutes(0), "cam2", "Idle", True, "cam2", 1)] +
           [Sample(minutes(count), "cam1", f"S{count}", False, "cam1", count + 1) for count in range(60)])
    batches = list(store.delete_before(minutes(30), batch_rows=7))
    assert batches == [7, 7, 7, 7, 1]
    assert [(event.identity, event.value) for event in store.events(until=minutes(31))] == [
        ("cam2", "Idle"), ("cam1", "S29"), ("cam1", "S30")]
    with zorix.History(f"sqlite:{store.path}") as history:
        assert [(state.identity, state.state) for state in history.at(minutes(30))] == [("cam1", "S30"),
                                                                                       ("cam2", "Idle")]


def test_retention_by_size_deletes_the_oldest_events(store):
    record(store, [Sample(minutes(count), "cam1", "x" * 1000, False, "cam1", count + 1) for count in range(400)])
    size = store.used_bytes()
    cutoff = Keep(f"{size // 2 // 1000}kB").cutoff(store)
    assert minutes(150) < cutoff < minutes(250)
    for _ in store.delete_before(cutoff):
        pass
    assert store.used_bytes() < size * 0.7
    assert Keep("1GB").cutoff(store) is None


@pytest.mark.parametrize("text, seconds, size", [
    ("30d", 30 * 86400, None), ("12h", 12 * 3600, None), ("90m", 90 * 60, None), ("1.5s", 1.5, None),
    ("1GB", None, 10**9), ("500MB", None, 500 * 10**6), ("2GiB", None, 2 * 2**30), ("64kb", None, 64000),
])
def test_retention_takes_an_age_or_a_size(text, seconds, size):
    keep = Keep(text)
    assert (keep.seconds, keep.size_bytes) == (seconds, size)


@pytest.mark.parametrize("text", ["30", "10M", "a week", "5y"])
def test_a_retention_that_is_neither_is_refused(text):
    with pytest.raises(ValueError, match="give an age"):
        Keep(text)


class FlakyStore:
    """A store whose writes fail while `down` is set."""

    def __init__(self, store):
        self.store = store
        self.down = threading.Event()
        self.attempts = 0

    def write(self, rows):
        self.attempts += 1
        if self.down.is_set():
            raise sqlite3.OperationalError("disk I/O error")
        self.store.write(rows)

    def reconnect(self):
        pass

    def close(self):
        pass


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "the condition never held"
        time.sleep(0.02)


def test_the_recorder_holds_records_while_the_store_is_down_and_records_what_it_dropped(store, caplog):
    flaky = FlakyStore(store)
    flaky.down.set()
    recorder = Recorder(flaky, flush_seconds=0.01, batch_rows=3, buffer_rows=5, retry_seconds=0.01)
    rows = [row_of(Sample(minutes(count), "cam1", f"S{count}", False, "cam1", count + 1)) for count in range(8)]
    for row in rows:
        recorder.add(row)
    wait_until(lambda: flaky.attempts >= 2)
    flaky.down.clear()
    wait_until(lambda: recorder.written == 6)
    recorder.close()
    events = store.events()
    assert [event.value for event in events] == ["S0", "S1", "S2", "S3", "S4", "dropped"]
    assert (events[-1].time, events[-1].missed) == (minutes(5), 3)
    assert "Cannot write to the store" in caplog.text and "takes records again" in caplog.text
    assert "The buffer is full (5 rows)" in caplog.text


def test_the_recorder_writes_in_batches_and_what_is_left_at_close(store):
    writes = []
    store_write = store.write
    store.write = lambda rows: writes.append(len(rows)) or store_write(rows)
    recorder = Recorder(store, flush_seconds=60, batch_rows=4)
    for count in range(10):
        recorder.add(row_of(Sample(minutes(count), "cam1", "S", False, "cam1", count + 1)))
    wait_until(lambda: recorder.written == 8)
    recorder.close()
    assert writes == [4, 4, 2]


def test_the_recorder_deletes_old_events_between_its_writes_and_keeps_the_last_state(store, caplog):
    caplog.set_level("INFO")
    days_ago = _tai.now_ns() - 10 * 86400 * SECOND
    record(store, [Sample(days_ago + count, "cam1", f"S{count}", False, "cam1", count + 1) for count in range(23)])
    recorder = Recorder(store, flush_seconds=0.01, keep=Keep("1d"), retention_batch=5)
    recorder.add(row_of(Sample(_tai.now_ns(), "cam1", "New", False, "cam1", 24)))
    reader = open_store(f"sqlite:{store.path}")
    wait_until(lambda: [event.value for event in reader.events()] == ["S22", "New"])
    reader.close()
    recorder.close()
    assert "Deleting the events before" in caplog.text
