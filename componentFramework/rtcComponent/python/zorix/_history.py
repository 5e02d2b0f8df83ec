"""The recorded state history of a fleet, as zorixArchiver stores it: what changed between two times, and
every component's state at a time. The program zorixHistory prints the same as a table, CSV or JSON."""
import argparse
import csv
import json
import sys
from typing import NamedTuple

from . import _tai
from ._store import HistoryEvent, StoreError, open_store

DEFAULT_STORE = "sqlite:states.db"


class HistoryState(NamedTuple):
    """A component's state at a time: the last state recorded at or before it, since when, and its last
    liveness event by then ("left", "unreachable", ...: empty when none was recorded)."""

    identity: str
    state: str
    since: int
    number: int
    liveness: str
    liveness_since: int | None


class History:
    """The history in the store `store` ("sqlite:PATH", or "postgresql://USER@HOST:PORT/DB" with the password
    from `password_file`, PGPASSWORD or ~/.pgpass). Times given are nanoseconds TAI (int), aware datetimes
    or texts (ISO 8601 in UTC, or integer nanoseconds TAI); `targets` are identities or globs ("cam*"),
    every component when None. With ``dataframe=True`` a query returns a pandas DataFrame instead of a list,
    when pandas is installed."""

    def __init__(self, store=DEFAULT_STORE, *, password_file=None):
        self._store = open_store(store, password_file, create=False)
        try:
            self._store.check_schema()
        except BaseException:
            self._store.close()
            raise

    def changes(self, targets=None, since=None, until=None, *, dataframe=False):
        """The recorded events from `since` (included) to `until` (excluded) in time order: the states, the
        gaps, the liveness events of the components, and the archiver's starts and stops."""
        identities = None if targets is None else self._store.identities(_as_list(targets))
        events = self._store.events(identities, _optional_time(since), _optional_time(until))
        return _as_frame(events, HistoryEvent) if dataframe else events

    def at(self, time, targets=None, *, dataframe=False):
        """Every component's state at `time`, by identity; a component with nothing recorded by then is left out."""
        moment = _tai.parse_time(time)
        identities = self._store.identities(None if targets is None else _as_list(targets))
        last_states = self._store.last_events("state", moment, identities)
        last_liveness = self._store.last_events("liveness", moment, identities)
        states = []
        for identity in identities:
            state, liveness = last_states.get(identity), last_liveness.get(identity)
            if state is None and liveness is None:
                continue
            states.append(HistoryState(identity, state.value if state else "", state.time if state else moment,
                                       (state.number or 0) if state else 0, liveness.value if liveness else "",
                                       liveness.time if liveness else None))
        return _as_frame(states, HistoryState) if dataframe else states

    def close(self):
        self._store.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __repr__(self):
        return f"zorix.History({str(self._store)!r})"


def _as_list(targets):
    return [targets] if isinstance(targets, str) else list(targets)


def _optional_time(value):
    return None if value is None else _tai.parse_time(value)


def _as_frame(records, record_type):
    try:
        import pandas
    except ImportError:
        raise ImportError("dataframe=True needs pandas (apt-get install python3-pandas); without it the query "
                          "returns a list of records") from None
    return pandas.DataFrame.from_records(records, columns=record_type._fields)


# The program zorixHistory

def event_detail(event):
    """What a table shows of an event beside its kind and value."""
    if event.kind == "state":
        return f"#{event.number}" + (" (current)" if event.current else "")
    if event.kind == "gap":
        return {"missed": f"{event.missed} states missed", "restarted": "publisher restarted",
                "dropped": f"{event.missed} not written by the archiver"}.get(event.value, "")
    if event.kind == "liveness":
        return " ".join(part for part in (event.commands, event.topic) if part)
    return ""


def _time_fields(ns):
    return {"utc": _tai.utc_text(ns), "tai": _tai.tai_text(ns), "time": ns}


def _event_rows(events):
    for event in events:
        yield {**_time_fields(event.time), "identity": event.identity, "kind": event.kind, "value": event.value,
               "detail": event_detail(event), "number": event.number, "current": None if event.current is None
               else bool(event.current), "missed": event.missed}


def _state_rows(states):
    for state in states:
        liveness_time = state.liveness_since
        yield {"identity": state.identity, "state": state.state, **{f"since_{key}": value for key, value in
                                                                     _time_fields(state.since).items()},
               "number": state.number, "liveness": state.liveness,
               "liveness_utc": _tai.utc_text(liveness_time) if liveness_time is not None else None}


def _print_table(rows, columns, output):
    texts = [[("" if row[column] is None else str(row[column])) for column in columns] for row in rows]
    widths = [max([len(column)] + [len(line[index]) for line in texts]) for index, column in enumerate(columns)]
    for line in [list(columns)] + texts:
        output.write("  ".join(text.ljust(width) for text, width in zip(line, widths)).rstrip() + "\n")


def _print(rows, table_columns, form, output):
    rows = list(rows)
    if form == "json":
        json.dump(rows, output, indent=1)
        output.write("\n")
    elif form == "csv":
        if rows:
            writer = csv.DictWriter(output, fieldnames=list(rows[0]), lineterminator="\n")
            writer.writeheader()
            writer.writerows(rows)
    else:
        _print_table(rows, table_columns, output)


def history_arguments():
    parser = argparse.ArgumentParser(
        prog="zorixHistory", description="Prints the state history zorixArchiver recorded: the changes between two "
        "times, or every component's state at one time. Times are ISO 8601 in UTC (2026-12-14T03:12:00Z, or "
        "with an offset such as +01:00) or integer nanoseconds TAI.")
    store_arguments(parser)
    parser.add_argument("-i", "--identity", action="append", metavar="ID|GLOB",
                        help="a component, or a glob over identities (cam*); all when none is given")
    parser.add_argument("--since", metavar="TIME", help="the changes from this time on")
    parser.add_argument("--until", metavar="TIME", help="the changes before this time")
    parser.add_argument("--at", metavar="TIME", help="every component's state at this time, instead of the changes")
    parser.add_argument("--format", choices=("table", "csv", "json"), default="table")
    return parser


def store_arguments(parser):
    parser.add_argument("--store", default=DEFAULT_STORE, metavar="URL",
                        help="sqlite:PATH (default states.db here) or postgresql://USER@HOST:PORT/DATABASE")
    parser.add_argument("--password-file", metavar="PATH",
                        help="the PostgreSQL password, on its first line (else PGPASSWORD or ~/.pgpass)")


def history_main(argv=None):
    arguments = history_arguments().parse_args(argv)
    if arguments.at is not None and (arguments.since is not None or arguments.until is not None):
        print("Error: --at gives the states at one time; --since and --until select changes, not states",
              file=sys.stderr)
        return 2
    try:
        with History(arguments.store, password_file=arguments.password_file) as history:
            if arguments.at is not None:
                rows = _state_rows(history.at(arguments.at, arguments.identity))
                columns = ("identity", "state", "since_utc", "since_time", "liveness", "liveness_utc")
            else:
                rows = _event_rows(history.changes(arguments.identity, arguments.since, arguments.until))
                columns = ("utc", "time", "identity", "kind", "value", "detail")
            _print(rows, columns, arguments.format, sys.stdout)
    except (StoreError, ValueError) as error:
        print(f"Error: {error}", file=sys.stderr)
        return 1
    return 0
