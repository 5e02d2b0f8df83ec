"""Drives zorix components from Python: their commands, their published states and state chart models.

    import zorix
    with zorix.Client("kvt.rr://127.0.0.1:12081/cam1/", timeout=5) as cam1:
        cam1.init()
        print(cam1.get_state())

A Group sends one command to several components at once:

    with zorix.Group(["cam*"], discovery="etcd://registry:2379", timeout=5) as cameras:
        cameras.send("Init")                  # {'cam1': 'OK', 'cam2': 'OK'}, or GroupError naming who failed
        cameras.wait_for_state("Idle", timeout=10)

History answers from what zorixArchiver recorded:

    with zorix.History("sqlite:states.db") as history:
        history.at("2026-12-14T03:12:00Z", "cam*")    # [HistoryState(identity='cam1', state='Idle', ...), ...]

The client and the watch are the library's own, over the same middleware as its C++ components.
"""
import asyncio
import logging

from ._zorix import (
    AcceptedCommand,
    Client,
    CommandError,
    CommandTransition,
    Component,
    Error,
    Gap,
    Liveness,
    Model,
    Sample,
    State,
    StateType,
    TimeoutError,
    Transition,
    _StateQueue,
    discover,
)
from ._group import Group, GroupError
from ._history import History, HistoryState
from ._store import HistoryEvent

__all__ = [
    "AcceptedCommand",
    "Client",
    "CommandError",
    "CommandTransition",
    "Component",
    "Error",
    "Gap",
    "Group",
    "GroupError",
    "History",
    "HistoryEvent",
    "HistoryState",
    "Liveness",
    "Model",
    "Sample",
    "State",
    "StateType",
    "TimeoutError",
    "Transition",
    "Watch",
    "discover",
    "watch",
]

_logger = logging.getLogger("zorix")

# The extension's classes belong to the package for whoever prints them.
for _type in (Client, Model, StateType):
    _type.__module__ = __name__
del _type


class Watch:
    """The states that components publish, as Samples in the order they arrive.

    Iterate over it with ``for`` or ``async for``; the iteration ends when the watch is closed, from any
    thread. Ctrl-C in a blocking iteration closes the watch and raises KeyboardInterrupt. From each
    component the watch receives its current state first (``current`` true), once connected and again
    after the component restarted; the states after it are changes. States that did not reach the watch
    (the component dropped them because the watch did not read in time, or it restarted) come as a Gap
    before the state that revealed them. A component named
    by identity or glob ("cam*") is followed as it registers again elsewhere, or registers only later;
    with a registry and no targets, every component of the registry is. Its coming and going come as
    Liveness events: registered, moved, left, back, and unreachable while it is registered but its state
    topic lost its connection or does not answer heartbeats (within 4 s of a freeze, about 1 s of a
    crash, with the middleware's default kvt.ps.heartbeatMs), then reachable. For components found by identity, ``key``,
    ``known_keys`` and ``unknown_keys`` are those of Client: one registered at the start that cannot be
    watched (its entry refused, or no key for a CURVE component) raises Error, one that registers later
    is not watched and the reason is logged. A reader that falls ``max_queued`` samples behind loses the
    oldest ones: ``missed`` counts them, and the "zorix" logger warns when reading resumes.
    """

    def __init__(self, targets=(), discovery=None, *, max_queued=100_000, key=None, known_keys=None,
                 unknown_keys=None):
        if isinstance(targets, str):
            targets = [targets]
        self._queue = _StateQueue(list(targets), discovery, max_queued, key, known_keys, unknown_keys)
        self._missed_reported = 0

    def close(self):
        """Ends the subscriptions; the iterations end once they have taken the samples received before."""
        self._queue.close()

    @property
    def closed(self):
        return self._queue.closed

    @property
    def missed(self):
        """The samples lost so far because the reader fell ``max_queued`` samples behind."""
        return self._queue.missed

    def _report_missed(self):
        missed = self._queue.missed
        if missed > self._missed_reported:
            _logger.warning("The watch missed %d samples while its reader fell behind (%d in all)",
                            missed - self._missed_reported, missed)
            self._missed_reported = missed

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __iter__(self):
        return self

    def __next__(self):
        try:
            sample = self._queue.wait()
        except KeyboardInterrupt:
            self.close()
            raise
        if sample is None:
            raise StopIteration
        self._report_missed()
        return sample

    def __aiter__(self):
        return self

    async def __anext__(self):
        loop = asyncio.get_running_loop()
        while True:
            arrived = asyncio.Event()
            sample = self._queue.poll(lambda: _set_soon(loop, arrived))
            if sample is not None:
                self._report_missed()
                return sample
            if self._queue.closed:
                raise StopAsyncIteration
            await arrived.wait()


def _set_soon(loop, event):
    # Called on a middleware thread; a loop that has gone has nobody left to wake.
    try:
        loop.call_soon_threadsafe(event.set)
    except RuntimeError:
        pass


def watch(targets=(), discovery=None, *, max_queued=100_000, key=None, known_keys=None, unknown_keys=None):
    """Watches the state topics `targets`: one or several, each a topic URI (kvt.ps://HOST:PORT/PATH) or the
    identity of a component in the service registry `discovery` (etcd://HOST:PORT, file:/<path>.yaml);
    every component of the registry when no targets are given. `key`, `known_keys` and `unknown_keys` are
    those of Client, for the components found by identity."""
    return Watch(targets, discovery, max_queued=max_queued, key=key, known_keys=known_keys,
                 unknown_keys=unknown_keys)
