"""zorixArchiver: records every state, gap and liveness event of a fleet into a store, for zorixHistory and
zorix.History to answer "what state was cam2 in at 03:12?".

The watch's own queue stands between the publishers and the archiver, so a publisher never waits for it.
The archiver's reader takes the watch's records into a bounded buffer; a writer thread empties it into the
store in batches, one transaction each, every flush interval or sooner once a batch is full. While the
store is slow or down the buffer fills; once full, new records are dropped and counted, and a gap with the
count is recorded when there is room again.
"""
import argparse
import collections
import itertools
import logging
import re
import signal
import sys
import threading
import time

from . import Error, _tai, watch
from ._history import store_arguments
from ._store import HistoryEvent, StoreError, open_store

_logger = logging.getLogger("zorix.archiver")
_SIZE_UNITS = {"b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12, "kib": 2**10, "mib": 2**20, "gib": 2**30,
               "tib": 2**40}
_AGE_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}
_SECOND_NS = 1_000_000_000


class Keep:
    """What retention keeps: events younger than `seconds`, or a store of at most `size_bytes`."""

    def __init__(self, text):
        match = re.fullmatch(r"(\d+(?:\.\d+)?)\s*([a-zA-Z]+)", text.strip())
        unit = match[2].lower() if match else ""
        if match is None or (unit not in _SIZE_UNITS and match[2] not in _AGE_UNITS):
            raise ValueError(f"'{text}' is no retention: give an age (30d, 12h, 90m, 2w) or a size (500MB, 1GB, 2GiB)")
        self.seconds = float(match[1]) * _AGE_UNITS[match[2]] if match[2] in _AGE_UNITS else None
        self.size_bytes = None if self.seconds is not None else int(float(match[1]) * _SIZE_UNITS[unit])
        self.text = text

    def cutoff(self, store):
        """The time before which events go now, or None when nothing must."""
        if self.seconds is not None:
            return _tai.now_ns() - int(self.seconds * _SECOND_NS)
        return store.cutoff_for_size(self.size_bytes)


def row_of(record):
    """The event to store for a record of the watch: a Sample, a Gap or a Liveness (before the watch knew
    identities and sample numbers, a sample's publisher and a gap's topic stand for the identity)."""
    fields = record._fields
    identity = getattr(record, "identity", "")
    if "state" in fields:
        return HistoryEvent(record.time, identity or record.publisher, "state", record.state,
                            number=getattr(record, "number", 0), current=int(record.current), publisher=record.publisher)
    if "missed" in fields:
        return HistoryEvent(record.time, identity or record.topic, "gap", "restarted" if record.restarted else "missed",
                            missed=record.missed, topic=record.topic)
    if "event" in fields:
        return HistoryEvent(record.time, identity, "liveness", record.event, topic=record.topic,
                            commands=record.commands)
    raise TypeError(f"the watch yielded a {type(record).__name__}, which the archiver does not know")


def archiver_event(value):
    return HistoryEvent(_tai.now_ns(), "", "archiver", value)


class Recorder:
    """Writes the rows it is given into `store` from its own thread, in transactions of at most `batch_rows`,
    every `flush_seconds` or once a batch is full; holds at most `buffer_rows` meanwhile. With `keep`, deletes
    old events every `retention_seconds`, `retention_batch` rows per transaction, between writes."""

    def __init__(self, store, *, flush_seconds=0.2, batch_rows=5000, buffer_rows=1_000_000, keep=None,
                 retention_seconds=60.0, retention_batch=10_000, retry_seconds=1.0):
        self._store = store
        self._flush_seconds = flush_seconds
        self._batch_rows = batch_rows
        self._buffer_rows = buffer_rows
        self._keep = keep
        self._retention_seconds = retention_seconds
        self._retention_batch = retention_batch
        self._retry_seconds = retry_seconds
        self._rows = collections.deque()
        self._dropped = {}  # identity: [count, time of the first dropped]
        self._changed = threading.Condition()
        self._closing = False
        self._failing_since = None
        self.written = 0
        self._thread = threading.Thread(target=self._write_until_closed, name="zorix archiver writer")
        self._thread.start()

    def add(self, row):
        """Queues `row` for the store; drops it and counts it when the buffer is full."""
        with self._changed:
            if len(self._rows) >= self._buffer_rows:
                if not self._dropped:
                    _logger.warning("The buffer is full (%d rows): dropping records until the store catches up",
                                    self._buffer_rows)
                count = self._dropped.setdefault(row.identity, [0, row.time])
                count[0] += 1
                return
            self._rows.append(row)
            if len(self._rows) >= self._batch_rows:
                self._changed.notify()

    def close(self):
        """Writes what is buffered, if the store takes it, and ends the writer thread."""
        with self._changed:
            self._closing = True
            self._changed.notify()
        self._thread.join()
        self._store.close()

    def _write_until_closed(self):
        retention = None
        next_retention = time.monotonic()
        while True:
            with self._changed:
                self._changed.wait_for(lambda: self._closing or len(self._rows) >= self._batch_rows,
                                       self._flush_seconds)
                self._record_drops()
                batch = list(itertools.islice(self._rows, self._batch_rows))
                closing = self._closing
            if batch and not self._write(batch):
                if closing:
                    self._give_up()
                    return
                with self._changed:
                    self._changed.wait_for(lambda: self._closing, self._retry_seconds)
                continue
            if closing and len(batch) < self._batch_rows:
                return
            if self._keep is not None and retention is None and time.monotonic() >= next_retention:
                next_retention = time.monotonic() + self._retention_seconds
                retention = self._start_retention()
            if retention is not None and not closing:
                retention = self._delete_one_batch(retention)

    def _record_drops(self):
        # Called with the lock held: the gaps go in once there is room again.
        if self._dropped and len(self._rows) < self._buffer_rows:
            for identity, (count, first) in self._dropped.items():
                self._rows.append(HistoryEvent(first, identity, "gap", "dropped", missed=count))
            _logger.warning("Recorded the loss of %d records the store could not take in time",
                            sum(count for count, _ in self._dropped.values()))
            self._dropped.clear()

    def _write(self, batch):
        try:
            if self._failing_since is not None:
                self._store.reconnect()
            self._store.write(batch)
        except Exception as error:  # noqa: BLE001 - any failure of the store's driver or file
            if self._failing_since is None:
                self._failing_since = time.monotonic()
                _logger.warning("Cannot write to the store %s: %s. Holding the records in memory (at most %d) and "
                                "trying again every %g s", self._store, str(error).strip(), self._buffer_rows,
                                self._retry_seconds)
            return False
        with self._changed:
            for _ in batch:
                self._rows.popleft()
        self.written += len(batch)
        if self._failing_since is not None:
            _logger.warning("The store takes records again, after %.1f s", time.monotonic() - self._failing_since)
            self._failing_since = None
        return True

    def _give_up(self):
        with self._changed:
            lost = len(self._rows) + sum(count for count, _ in self._dropped.values())
        _logger.error("Stopping with %d records the store did not take", lost)

    def _start_retention(self):
        try:
            cutoff = self._keep.cutoff(self._store)
        except Exception as error:  # noqa: BLE001 - tried again at the next interval
            _logger.warning("Cannot apply the retention (%s): %s", self._keep.text, str(error).strip())
            return None
        if cutoff is None:
            return None
        _logger.info("Deleting the events before %s (keeping %s)", _tai.utc_text(cutoff), self._keep.text)
        return self._store.delete_before(cutoff, self._retention_batch)

    def _delete_one_batch(self, retention):
        try:
            next(retention)
            return retention
        except StopIteration:
            return None
        except Exception as error:  # noqa: BLE001 - tried again at the next interval
            _logger.warning("The retention stopped (%s): %s", self._keep.text, str(error).strip())
            return None


def archiver_arguments():
    parser = argparse.ArgumentParser(
        prog="zorixArchiver", description="Records every state, gap and liveness event of the components of a "
        "registry into a store, until interrupted (SIGINT or SIGTERM). zorixHistory reads it.")
    parser.add_argument("-s", "--sde", required=True, metavar="ENDPOINT",
                        help="the service registry: etcd://HOST:PORT or file:/<path>.yaml")
    parser.add_argument("-i", "--identity", action="append", metavar="ID|GLOB",
                        help="a component, or a glob over identities (cam*); every component when none is given")
    store_arguments(parser)
    parser.add_argument("--keep", type=_keep_argument, metavar="AGE|SIZE",
                        help="delete events older than AGE (30d, 12h) or the oldest beyond SIZE (1GB), every minute")
    parser.add_argument("-k", "--key", help="this archiver's CURVE key pair, a NAME.key file of zorixKeys")
    parser.add_argument("--known-keys", metavar="PATH", help="the operator's known-keys file of pinned public keys")
    parser.add_argument("--unknown-keys", choices=("refuse", "accept"),
                        help="for an identity the known-keys file does not name")
    parser.add_argument("--flush-ms", type=int, default=200, help="the longest a record waits for its write "
                        "(default 200)")
    parser.add_argument("--batch-rows", type=int, default=5000, help="rows per transaction at most (default 5000)")
    parser.add_argument("--buffer-rows", type=int, default=1_000_000,
                        help="records held while the store is slow or down before new ones are dropped (default "
                        "1000000)")
    parser.add_argument("--max-queued", type=int, default=100_000,
                        help="the watch's queue between the publishers and the archiver (default 100000)")
    return parser


def _keep_argument(text):
    try:
        return Keep(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _raise_interrupt(*_):
    raise KeyboardInterrupt


def archiver_main(argv=None):
    arguments = archiver_arguments().parse_args(argv)
    logging.basicConfig(format="%(asctime)s %(levelname)s %(message)s", level=logging.INFO)
    patterns = arguments.identity or []
    try:
        store = open_store(arguments.store, arguments.password_file)
        store.create_or_upgrade()
    except StoreError as error:
        print(f"Error: {error}", file=sys.stderr)
        return 1
    recorder = Recorder(store, flush_seconds=arguments.flush_ms / 1000, batch_rows=arguments.batch_rows,
                        buffer_rows=arguments.buffer_rows, keep=arguments.keep)
    signal.signal(signal.SIGTERM, _raise_interrupt)
    try:
        states = watch(patterns, arguments.sde, max_queued=arguments.max_queued,
                       key=arguments.key, known_keys=arguments.known_keys, unknown_keys=arguments.unknown_keys)
    except (Error, ValueError) as error:
        recorder.close()
        print(f"Error: {error}", file=sys.stderr)
        return 1
    recorder.add(archiver_event("started"))
    _logger.info("Recording %s of %s into %s", ", ".join(patterns) or "every component", arguments.sde, store)
    try:
        _record(states, recorder)
    except KeyboardInterrupt:
        pass
    finally:
        states.close()
        recorder.add(archiver_event("stopped"))
        recorder.close()
    _logger.info("Stopped after writing %d records", recorder.written)
    return 0


def _record(states, recorder):
    reported_missed = 0
    for record in states:
        recorder.add(row_of(record))
        if states.missed != reported_missed:
            recorder.add(HistoryEvent(_tai.now_ns(), "", "gap", "dropped", missed=states.missed - reported_missed))
            reported_missed = states.missed
