"""The example component commanded from Python: its life cycle, replies, refusals and time-outs."""
import asyncio
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from xml.etree import ElementTree

import pytest

import zorix

LIFE_CYCLE_STATES = ["Idle", "Disabled", "Idle", "Busy", "Idle", "Busy", "Idle", "NotReady", "Off"]
REFUSED_IN_NOT_READY = (r"^Command 'Run' is not accepted in state 'NotReady'; accepted there: Exit, GetState, "
                        r"GetStatus, GetVersion, Init, SetLogLevel$")
UNKNOWN_NOPE = r"Command 'Nope' not found; known commands, closest first: Open, (\w+, ){28}\w+"


def stop(process):
    """SIGSTOP, and the wait until every thread of the process has stopped: the signal is delivered
    asynchronously, and a middleware thread could otherwise still answer."""
    process.send_signal(signal.SIGSTOP)
    wait_until(lambda: all(stopped(task) for task in Path(f"/proc/{process.pid}/task").iterdir()),
               "the stop of every thread")


def stopped(task):
    try:
        return (task / "stat").read_text().rsplit(")", 1)[1].split()[0] == "T"
    except FileNotFoundError:
        return True


def state_or_none(client):
    try:
        return client.get_state()
    except zorix.TimeoutError:
        return None


def wait_until(condition, what, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not happen within {seconds} s"
        time.sleep(0.05)


def test_life_cycle_watched_from_a_thread(component):
    samples = []

    def collect(states):
        for sample in states:
            samples.append(sample)

    with zorix.watch(component.topic) as states:
        watcher = threading.Thread(target=collect, args=(states,))
        watcher.start()
        time.sleep(0.5)  # the watch connects and receives the state the component started in
        with zorix.Client(component.commands, timeout=5) as cam1:
            assert cam1.get_state() == "NotReady"
            with pytest.raises(zorix.CommandError, match=REFUSED_IN_NOT_READY):
                cam1.run()
            for command in (cam1.init, cam1.disable, cam1.enable, cam1.run):
                assert command() == "OK"
            with pytest.raises(zorix.CommandError, match=r"^Command 'Measure' is not accepted in state 'Busy'; accepted there: Exit, GetState, "
                                                          r"GetStatus, GetVersion, Idle, Reset, SetLogLevel, Stop$"):
                cam1.measure("fast")
            assert cam1.idle() == "OK"
            assert cam1.run() == "OK"
            wait_until(lambda: cam1.get_state() == "Idle", "the end of the work")
            assert "work runs finished: 1" in cam1.get_status()
            assert cam1.get_version() == "6.0.0"
            assert cam1.reset() == "OK"
            assert cam1.exit() == "OK"
        assert component.process.wait(timeout=10) == 0
        wait_until(lambda: samples and samples[-1].state == "Off", "the last state's arrival")
    watcher.join(timeout=10)

    assert not watcher.is_alive(), "closing the watch did not end the iteration"
    assert [sample.state for sample in samples] == ["NotReady"] + LIFE_CYCLE_STATES
    assert not any(sample.current for sample in samples[1:])
    assert {sample.publisher for sample in samples} == {"cam1"}
    times = [sample.time for sample in samples]
    assert times == sorted(times)
    # TAI runs ahead of UTC by the leap seconds (or not at all where the kernel does not know them).
    assert -10e9 < times[-1] - time.time_ns() < 60e9


def test_accepted_commands_follow_the_state(component):
    stays = [zorix.CommandTransition("On", (), "")]
    with zorix.Client(component.commands, timeout=5) as cam1:
        accepted = cam1.accepted_commands()
        assert [command.name for command in accepted] == ["Exit", "GetState", "GetStatus", "GetVersion", "Init",
                                                          "SetLogLevel"]
        assert accepted[0] == zorix.AcceptedCommand("Exit", [zorix.CommandTransition("On", ("Off",), "")])
        assert accepted[1].transitions == stays
        assert accepted[4].transitions == [zorix.CommandTransition("NotReady", ("Ready",), "")]
        assert cam1.init() == "OK"
        assert "Run" in [command.name for command in cam1.accepted_commands()]
        assert cam1.get_accepted_commands().startswith('[{"command":"Disable"')


def test_the_model_is_the_chart_the_component_runs(component):
    with zorix.Client(component.commands, timeout=5) as cam1:
        document = ElementTree.fromstring(cam1.model().encode())
    states = {state.get("id") for state in document.iter("{http://www.w3.org/2005/07/scxml}state")}
    assert document.get("name") == "ExampleComponent"
    assert {"NotReady", "Idle", "Busy", "Off"} <= states


def test_async_commands_complete_their_futures(component):
    with zorix.Client(component.commands, timeout=5) as cam1:
        replies = [cam1.send_async("GetState") for _ in range(200)]
        assert [reply.result(timeout=10) for reply in replies] == ["NotReady"] * 200
        refused = cam1.send_async("Run")
        with pytest.raises(zorix.CommandError, match=REFUSED_IN_NOT_READY):
            refused.result(timeout=10)

        async def initialise_then_ask():
            assert await asyncio.wrap_future(cam1.send_async("Init")) == "OK"
            return await asyncio.gather(*(asyncio.wrap_future(cam1.send_async("GetState")) for _ in range(10)))

        assert asyncio.run(initialise_then_ask()) == ["Idle"] * 10


def test_a_component_that_does_not_answer_times_the_client_out(component):
    stop(component.process)
    try:
        with zorix.Client(component.commands, timeout=0.3) as cam1:
            started = time.monotonic()
            with pytest.raises(zorix.TimeoutError, match=r"^No connection to '.*' within the reply time of 300 ms; "
                               r"the request was not sent$") as raised:
                cam1.get_state()
            assert time.monotonic() - started < 3
            assert isinstance(raised.value, TimeoutError)
            with pytest.raises(zorix.TimeoutError):
                cam1.send_async("Init").result(timeout=10)
    finally:
        component.process.send_signal(signal.SIGCONT)


@pytest.mark.parametrize("command", [
    lambda cam1: cam1.exit(),
    lambda cam1: cam1.init(),
    lambda cam1: cam1.set_log_level("DEBUG", logger="zorix"),
], ids=["Exit", "Init", "SetLogLevel"])
def test_a_command_that_timed_out_is_never_executed_later(component, command):
    with zorix.Client(component.commands, timeout=0.3) as cam1:
        # Connected, so that the command reaches the stopped component's host. The component tells how
        # late a request is by the fastest message of the connection, which a loaded machine may delay:
        # a few of them, and a stop well past the reply time, keep that error small beside the lateness.
        for _ in range(5):
            assert cam1.get_state() == "NotReady"
        stop(component.process)
        try:
            with pytest.raises(zorix.TimeoutError, match=r"^No reply from '.*' within the reply time of 300 ms$"):
                command(cam1)
            time.sleep(1)
        finally:
            component.process.send_signal(signal.SIGCONT)
    # The component works off its backlog first, which takes a while under a sanitizer.
    with zorix.Client(component.commands, timeout=5) as cam1:
        wait_until(lambda: state_or_none(cam1) is not None, "the component's answer after SIGCONT", seconds=30)
        assert cam1.get_state() == "NotReady"
    assert component.process.poll() is None
    log = component.log.read_text()
    assert "after its client had stopped waiting" in log
    assert "POST event events.GetState" not in log


# Exits while replies and time-outs still arrive on middleware threads, some of them during the
# interpreter's shutdown.
EXIT_WITH_COMMANDS_ON_THEIR_WAY = """
import sys, time, zorix
cam1 = zorix.Client(sys.argv[1], timeout=0.05)
states = zorix.watch(sys.argv[2])
replies = [cam1.send_async("GetState") for _ in range(100)]
replies[0].add_done_callback(lambda reply: print(type(reply.exception()).__name__, flush=True))
time.sleep(float(sys.argv[3]))
"""


@pytest.mark.parametrize("seconds", [0, 0.04, 0.05, 0.06, 0.1])
def test_exiting_with_commands_on_their_way_ends_cleanly(component, seconds):
    stop(component.process)
    try:
        result = subprocess.run([sys.executable, "-c", EXIT_WITH_COMMANDS_ON_THEIR_WAY, component.commands,
                                 component.topic, str(seconds)], capture_output=True, text=True, timeout=10,
                                env=os.environ)
    finally:
        component.process.send_signal(signal.SIGCONT)
    assert result.returncode == 0
    assert result.stdout in ("", "TimeoutError\n")
    assert result.stderr == ""


@pytest.mark.parametrize("call, error, causes", [
    (lambda cam1: cam1.send("Nope"), zorix.Error, [UNKNOWN_NOPE]),
    (lambda cam1: cam1.send_async("Nope"), zorix.Error, [UNKNOWN_NOPE]),
    (lambda cam1: cam1.set_log_level("LOUD", logger="zorix"), zorix.CommandError,
     ["unknown log level 'LOUD': use TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF"]),
    (lambda cam1: cam1.set_modes("fast"), zorix.Error,
     [r"No service at '/cam1/ModeCmds' of the server 'kvt.rr://127.0.0.1:\d+/cam1/'"]),
], ids=["unknown command", "unknown command sent asynchronously", "refused argument", "interface not served"])
def test_failed_commands_raise_with_the_reason(component, call, error, causes):
    with zorix.Client(component.commands, timeout=5) as cam1:
        with pytest.raises(error) as raised:
            call(cam1)
        assert type(raised.value) is error
        assert len(raised.value.causes) == len(causes)
        for cause, expected in zip(raised.value.causes, causes):
            assert re.fullmatch(expected, cause), cause
        assert cam1.get_state() == "NotReady"


@pytest.mark.parametrize("make, error, text", [
    (lambda: zorix.Client("kvt.ps://127.0.0.1:1/cam1/"), zorix.Error, "kvt.ps"),
    (lambda: zorix.Client("kvt.rr://127.0.0.1:1/cam1/", timeout=0), ValueError, "positive number of seconds"),
    (lambda: zorix.Client("kvt.rr://127.0.0.1:1/cam1/", timeout=float("inf")), ValueError, "at most 86400"),
], ids=["topic URI", "zero time-out", "endless time-out"])
def test_wrong_targets_are_refused(make, error, text):
    with pytest.raises(error, match=text):
        make()


def test_nested_causes_are_in_the_message_and_listed():
    with pytest.raises(zorix.Error) as raised:
        zorix.watch(["kvt.ps://127.0.0.1:1/cam1/state", "kvt.rr://127.0.0.1:1/cam1/"])
    outer, cause = raised.value.causes
    assert outer == "StateSubscriber construction failed"
    assert "kvt.rr" in cause
    lines = str(raised.value).splitlines()
    assert lines[0].startswith(outer + " (")
    assert lines[1] == "  " + cause


def test_close_waits_for_the_replies_of_commands_on_their_way(component):
    cam1 = zorix.Client(component.commands, timeout=5)
    replies = [cam1.send_async("GetState") for _ in range(500)]
    cam1.close()
    assert [reply.result(timeout=0) for reply in replies] == ["NotReady"] * 500


def test_a_closed_client_refuses_commands():
    cam1 = zorix.Client("kvt.rr://127.0.0.1:1/cam1/")
    cam1.close()
    with pytest.raises(zorix.Error, match=r"^the client of kvt.rr://127.0.0.1:1/cam1/ is closed$"):
        cam1.init()
