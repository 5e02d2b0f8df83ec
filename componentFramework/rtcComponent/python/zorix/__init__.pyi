import builtins
import concurrent.futures
import datetime
import enum
from types import TracebackType
from typing import Any, AsyncIterator, Callable, Iterable, Iterator, Literal, NamedTuple, overload

class Error(Exception):
    """A failure of a command, a watch or a model."""

    causes: list[str]
    """The texts of the failure and its nested causes, outermost first."""

class TimeoutError(Error, builtins.TimeoutError):
    """No reply came within the client's time-out."""

class CommandError(Error):
    """The component refused or failed the command; the message is the component's text."""

class Client:
    """Sends the standard commands, and any command by name, to one component."""

    def __init__(
        self,
        target: str,
        discovery: str | None = None,
        timeout: float | None = None,
        *,
        key: str | None = None,
        known_keys: str | None = None,
        unknown_keys: Literal["refuse", "accept"] | None = None,
    ) -> None: ...
    @property
    def target(self) -> str: ...
    def send(self, command: str, argument: str | None = None) -> str: ...
    def send_async(self, command: str, argument: str | None = None) -> concurrent.futures.Future[str]: ...
    def accepted_commands(self) -> list[AcceptedCommand]: ...
    def model(self) -> str: ...
    def close(self) -> None: ...
    def __enter__(self) -> Client: ...
    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, trace: TracebackType | None
    ) -> None: ...
    # One method per standard command, each returning the component's reply text; Close, whose name
    # the client's own close() takes, is close_command().
    def get_interfaces(self) -> str: ...
    def get_accepted_commands(self) -> str: ...
    def get_model(self) -> str: ...
    def init(self) -> str: ...
    def enable(self) -> str: ...
    def disable(self) -> str: ...
    def stop(self) -> str: ...
    def reset(self) -> str: ...
    def exit(self) -> str: ...
    def get_state(self) -> str: ...
    def get_status(self) -> str: ...
    def get_version(self) -> str: ...
    def set_log_level(self, level: str, logger: str = "") -> str: ...
    def recover(self) -> str: ...
    def clear_alerts(self) -> str: ...
    def update(self, argument: str) -> str: ...
    def run(self) -> str: ...
    def idle(self) -> str: ...
    def measure(self, argument: str) -> str: ...
    def optimise(self, argument: str) -> str: ...
    def open(self) -> str: ...
    def close_command(self) -> str: ...
    def suspend(self) -> str: ...
    def resume(self) -> str: ...
    def get_available_modes(self) -> str: ...
    def get_active_modes(self) -> str: ...
    def set_modes(self, argument: str) -> str: ...
    def set_deferred_modes(self, argument: str) -> str: ...
    def get_deferred_modes(self) -> str: ...
    def write_back(self, argument: str) -> str: ...

class GroupError(Error):
    """Some members of a group did not reply."""

    results: dict[str, str | Error]
    """Every member's reply text, or the exception it failed with."""
    failures: dict[str, Error]

class Group:
    """Sends one command to several components at once, each by its own Client."""

    def __init__(
        self,
        members: Iterable[str] | str | None = None,
        discovery: str | None = None,
        timeout: float | None = None,
        *,
        key: str | None = None,
        known_keys: str | None = None,
        unknown_keys: Literal["refuse", "accept"] | None = None,
    ) -> None: ...
    @property
    def members(self) -> tuple[str, ...]: ...
    def send(self, command: str, argument: str | None = None) -> dict[str, str]: ...
    def send_async(self, command: str, argument: str | None = None) -> dict[str, concurrent.futures.Future[str]]: ...
    def wait_for_state(self, state: str, timeout: float = 30.0) -> dict[str, str]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Group: ...
    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, trace: TracebackType | None
    ) -> None: ...

class CommandTransition(NamedTuple):
    """A transition a command may take; `targets` is empty when the component stays where it is, and
    `guard` empty for none (a guard is evaluated only when the command arrives)."""

    source: str
    targets: tuple[str, ...]
    guard: str

class AcceptedCommand(NamedTuple):
    """A command the component's current state accepts, and the transitions it may take."""

    name: str
    transitions: list[CommandTransition]

class Sample(NamedTuple):
    """A published state."""

    time: int
    """The publish time in nanoseconds on the TAI scale, since 1970-01-01 00:00:00 TAI."""
    publisher: str
    state: str
    current: bool
    """True for the publisher's current state, which a watch receives first from each component and again
    after the component restarted; False for a change."""
    identity: str
    """The identity of the component followed through a registry; empty for a topic watched by its URI."""
    number: int
    """The publisher's number of the sample, from 1 each time it starts; 0 from a publisher of the previous
    wire format."""

class Gap(NamedTuple):
    """States of a topic that did not reach the watch, reported before the state that revealed them."""

    time: int
    topic: str
    missed: int
    restarted: bool
    """The publisher restarted, which loses what it published before."""
    identity: str

class Liveness(NamedTuple):
    """What became of a component followed through a registry, with the URIs of its entry."""

    time: int
    identity: str
    event: Literal["registered", "moved", "left", "back", "unreachable", "reachable"]
    commands: str
    topic: str

class Watch:
    """The states that components publish, in the order they arrive, until closed."""

    def __init__(
        self,
        targets: str | Iterable[str] = (),
        discovery: str | None = None,
        *,
        max_queued: int = 100_000,
        key: str | None = None,
        known_keys: str | None = None,
        unknown_keys: Literal["refuse", "accept"] | None = None,
    ) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def missed(self) -> int: ...
    def __enter__(self) -> Watch: ...
    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, trace: TracebackType | None
    ) -> None: ...
    def __iter__(self) -> Iterator[Sample | Gap | Liveness]: ...
    def __next__(self) -> Sample | Gap | Liveness: ...
    def __aiter__(self) -> AsyncIterator[Sample | Gap | Liveness]: ...
    async def __anext__(self) -> Sample | Gap | Liveness: ...

def watch(
    targets: str | Iterable[str] = (),
    discovery: str | None = None,
    *,
    max_queued: int = 100_000,
    key: str | None = None,
    known_keys: str | None = None,
    unknown_keys: Literal["refuse", "accept"] | None = None,
) -> Watch: ...

class Component(NamedTuple):
    """A registered component."""

    commands: str
    state: str
    attributes: dict[str, str]

def discover(endpoint: str) -> dict[str, Component]: ...

class StateType(enum.Enum):
    Machine = 0
    Simple = 1
    Parallel = 2
    Compound = 3
    Initial = 4
    Final = 5

class State(NamedTuple):
    """A copy of a state of a model."""

    id: str
    type: StateType
    parent: str
    substates: tuple[str, ...]
    do_activity: str
    entry_action: str
    exit_action: str

class Transition(NamedTuple):
    """A copy of a transition of a model; `target` is None for a targetless one."""

    source: str
    target: str | None
    event: str
    guard: str
    action: str

class Model:
    """A state chart model, edited through the names of its states and exported as text."""

    def __init__(self, name: str) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def states(self) -> list[State]: ...
    @property
    def transitions(self) -> list[Transition]: ...
    def find_state(self, id: str) -> State: ...
    def get_parent_id(self, id: str) -> str: ...
    def add_state(
        self,
        type: StateType,
        id: str,
        parent: str = "",
        do_activity: str = "",
        entry_action: str = "",
        exit_action: str = "",
    ) -> None: ...
    def del_state(self, id: str) -> None: ...
    def mod_state_id(self, id: str, new_id: str) -> None: ...
    def mod_state_parent(self, id: str, new_parent: str) -> None: ...
    def mod_state_do_activity(self, id: str, do_activity: str) -> None: ...
    def mod_state_entry_action(self, id: str, entry_action: str) -> None: ...
    def mod_state_exit_action(self, id: str, exit_action: str) -> None: ...
    def ext_state_to_parallel(self, id: str) -> None: ...
    def mod_state_type(self, id: str, type: StateType) -> None: ...
    def rep_state(self, id: str, replacement: str) -> None: ...
    def add_trans(self, source: str, target: str, event: str = "", guard: str = "", action: str = "") -> None: ...
    def del_trans(self, source: str, target: str, event: str = "", guard: str = "") -> None: ...
    def find_transition(self, source: str, target: str, event: str = "", guard: str = "") -> Transition: ...
    def mod_trans_event(self, source: str, target: str, event: str, guard: str, new_event: str) -> None: ...
    def mod_trans_guard(self, source: str, target: str, event: str, guard: str, new_guard: str) -> None: ...
    def mod_trans_action(self, source: str, target: str, event: str, guard: str, new_action: str) -> None: ...
    def mod_trans_target(self, source: str, target: str, event: str, guard: str, new_target: str) -> None: ...
    def mod_trans_source(self, source: str, target: str, event: str, guard: str, new_source: str) -> None: ...
    def export(self, format: str) -> str: ...

class HistoryEvent(NamedTuple):
    """A recorded event: a state ("state", the state text as value), a gap ("gap": "missed", "restarted" or
    "dropped"), a liveness event ("liveness": "registered", "left", ...) or the archiver's own start and stop
    ("archiver", identity empty)."""

    time: int
    """Nanoseconds on the TAI scale, since 1970-01-01 00:00:00 TAI."""
    identity: str
    kind: str
    value: str
    number: int | None
    """A state's sample number, from 1 at each start of its publisher (0 when the watch did not tell it)."""
    current: int | None
    """1 for a state the watch received as the publisher's current one, 0 for a change."""
    missed: int | None
    """A gap's count of lost states, when known."""
    publisher: str | None
    topic: str | None
    commands: str | None

class HistoryState(NamedTuple):
    """A component's state at a time, since when, and its last liveness event by then."""

    identity: str
    state: str
    since: int
    number: int
    liveness: str
    liveness_since: int | None

class History:
    """The state history zorixArchiver recorded in a store."""

    def __init__(self, store: str = "sqlite:states.db", *, password_file: str | None = None) -> None: ...
    @overload
    def changes(
        self,
        targets: str | Iterable[str] | None = None,
        since: int | str | datetime.datetime | None = None,
        until: int | str | datetime.datetime | None = None,
        *,
        dataframe: Literal[False] = False,
    ) -> list[HistoryEvent]: ...
    @overload
    def changes(
        self,
        targets: str | Iterable[str] | None = None,
        since: int | str | datetime.datetime | None = None,
        until: int | str | datetime.datetime | None = None,
        *,
        dataframe: Literal[True],
    ) -> Any: ...
    @overload
    def at(
        self,
        time: int | str | datetime.datetime,
        targets: str | Iterable[str] | None = None,
        *,
        dataframe: Literal[False] = False,
    ) -> list[HistoryState]: ...
    @overload
    def at(
        self, time: int | str | datetime.datetime, targets: str | Iterable[str] | None = None, *, dataframe: Literal[True]
    ) -> Any: ...
    def close(self) -> None: ...
    def __enter__(self) -> History: ...
    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, trace: TracebackType | None
    ) -> None: ...
