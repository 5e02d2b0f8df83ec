"""Watching published states from Python: async iteration, closing, and Ctrl-C in a blocking call."""
import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zorix


def reached_not_ready(component):
    """Whether the component has published its first state, which it does before replying."""
    with zorix.Client(component.commands, timeout=5) as cam1:
        return cam1.get_state() == "NotReady"


def test_async_watch_follows_the_states_and_ends_on_close(component):
    assert reached_not_ready(component)

    async def watch_while_commanding():
        with zorix.watch(component.topic) as states, zorix.Client(component.commands, timeout=5) as cam1:
            seen = []

            async def collect():
                async for sample in states:
                    seen.append((sample.state, sample.current))

            collector = asyncio.create_task(collect())
            await asyncio.sleep(0.5)  # the watch connects
            for command in ("Init", "Disable", "Enable"):
                assert await asyncio.wrap_future(cam1.send_async(command)) == "OK"
            deadline = time.monotonic() + 10
            while len(seen) < 4 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            states.close()
            await asyncio.wait_for(collector, 5)
            return seen

    assert asyncio.run(watch_while_commanding()) == [("NotReady", True), ("Idle", False), ("Disabled", False),
                                                     ("Idle", False)]


def test_a_watch_gets_the_current_state_first_and_is_told_of_a_restart(start_component):
    first = start_component()
    assert reached_not_ready(first)
    with zorix.watch(first.topic) as states:
        joined = next(states)
        assert (joined.publisher, joined.state, joined.current) == ("cam1", "NotReady", True)
        first.stop()
        start_component(registry=first.registry)
        gap = next(states)
        assert isinstance(gap, zorix.Gap)
        assert (gap.topic, gap.missed, gap.restarted) == (first.topic, 0, True)
        # A change when the watch reconnected before the new component published its first state.
        assert next(states).state == "NotReady"


def test_a_watch_closed_before_iterating_ends_at_once(component):
    states = zorix.watch([component.topic])
    states.close()
    assert states.closed
    # The component's state may have arrived before the close.
    assert [sample.state for sample in states] in ([], ["NotReady"])


def test_a_reader_that_falls_behind_loses_the_oldest_samples_and_is_told(component, caplog):
    with zorix.watch(component.topic, max_queued=4) as states, zorix.Client(component.commands, timeout=5) as cam1:
        time.sleep(0.5)  # the watch connects
        for command in ("Init", "Disable", "Enable", "Disable", "Enable", "Disable"):
            assert cam1.send(command) == "OK"
        deadline = time.monotonic() + 10
        while states.missed < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert states.missed == 3
        # Received: the current NotReady, then Idle Disabled Idle Disabled Idle Disabled; the first three were
        # dropped.
        assert [next(states).state for _ in range(4)] == ["Idle", "Disabled", "Idle", "Disabled"]
    assert "The watch missed 3 samples" in caplog.text


@pytest.mark.parametrize("make, error, text", [
    (lambda: zorix.watch([]), ValueError, "or a registry"),
    (lambda: zorix.watch(["cam1"], discovery=123), TypeError, "not int"),
    (lambda: zorix.Client("cam1", discovery=123), TypeError, "as a str"),
    (lambda: zorix.watch("kvt.ps://127.0.0.1:1/cam1/state", max_queued=0), ValueError, "at least 1"),
], ids=["nothing to watch", "watch with a registry that is no text", "client with a registry that is no text",
        "no room for a sample"])
def test_wrong_watch_and_registry_arguments_are_refused(make, error, text):
    with pytest.raises(error, match=text):
        make()


# A child process blocked in a call until SIGINT: it must leave the call with KeyboardInterrupt at once,
# with nothing reported on its standard error.
BLOCKED_IN = {
    "watch": """
        states = zorix.watch(target)
        print("blocked", flush=True)
        try:
            for sample in states:
                pass
        except KeyboardInterrupt:
            print("interrupted, the watch closed:", states.closed)
    """,
    "command": """
        cam1 = zorix.Client(target)
        print("blocked", flush=True)
        try:
            cam1.get_state()
        except KeyboardInterrupt:
            print("interrupted, the client open:", cam1.target)
    """,
}


@pytest.mark.parametrize("call, expected", [
    ("watch", "interrupted, the watch closed: True"),
    ("command", "interrupted, the client open: {target}"),
])
def test_ctrl_c_ends_a_blocking_call(component, call, expected):
    # A stopped component answers nothing, so the command's default time-out of 30 s would be the only end.
    component.process.send_signal(signal.SIGSTOP)
    target = component.topic if call == "watch" else component.commands
    program = "import sys\nimport zorix\ntarget = sys.argv[1]\n" + textwrap.dedent(BLOCKED_IN[call])
    child = subprocess.Popen([sys.executable, "-c", program, target], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert child.stdout.readline() == "blocked\n"
        time.sleep(0.3)
        interrupted = time.monotonic()
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=10)
        assert time.monotonic() - interrupted < 2
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        component.process.send_signal(signal.SIGCONT)
    assert (child.returncode, output, errors) == (0, expected.format(target=target) + "\n", "")
