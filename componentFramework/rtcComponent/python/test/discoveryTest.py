"""Components found by identity: in a registry file, and in an etcd server that a restarted component
registers with again at other ports."""
import base64
import json
import os
import re
import signal
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

import pytest

import zorix
from zorix import Component


def wait_until(condition, what, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not happen within {seconds} s"
        time.sleep(0.05)


def shown(event):
    """A state as "Idle" or "NotReady (current)", a liveness event as "left", a gap as "missed 3"."""
    if isinstance(event, zorix.Sample):
        return event.state + (" (current)" if event.current else "")
    if isinstance(event, zorix.Liveness):
        return event.event
    return "restarted" if event.restarted else f"missed {event.missed}"


def events_until(watch, *lasts, seconds=10):
    """What arrives until one of `lasts` (as `shown`); the watch is closed if that takes longer than
    `seconds`."""
    timer = threading.Timer(seconds, watch.close)
    timer.start()
    seen = []
    try:
        for event in watch:
            seen.append(shown(event))
            if seen[-1] in lasts:
                return seen
    finally:
        timer.cancel()
    pytest.fail(f"{' or '.join(lasts)} did not arrive within {seconds} s, only {seen}")


# A component's first state: its current one, or a change when the watch reached it before it
# published, as a slow start (under a sanitizer, say) allows.
FIRST_STATE = ("NotReady (current)", "NotReady")


def states_until(watch, last, seconds=10):
    """The states that arrive until `last`, without their liveness events."""
    return [shown.split()[0] for shown in events_until(watch, last, seconds=seconds) if shown[0].isupper()]


def test_a_component_in_a_registry_file_is_listed_commanded_and_watched_by_identity(component):
    assert zorix.discover(component.registry) == {"cam1": Component(component.commands, component.topic, {})}
    with zorix.watch(["cam1"], discovery=component.registry) as states, \
            zorix.Client("cam1", discovery=component.registry, timeout=5) as cam1:
        time.sleep(0.5)  # the watch connects
        assert cam1.target == "cam1"
        assert cam1.init() == "OK"
        assert states_until(states, "Idle") == ["NotReady", "Idle"]


def test_a_client_and_a_watch_follow_a_component_that_registers_again_elsewhere(start_component, etcd):
    registry = etcd.endpoint("ttl=2")
    first = start_component(registry=registry)
    [(identity, entry)] = zorix.discover(registry).items()
    assert (identity, entry.commands, entry.state) == ("cam1", first.commands, first.topic)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", entry.attributes.pop("registered"))
    assert entry.attributes == {}
    with zorix.watch(["cam1"], discovery=registry) as states, \
            zorix.Client("cam1", discovery=registry, timeout=2) as cam1:
        time.sleep(0.5)
        assert cam1.init() == "OK"
        assert states_until(states, "Idle") == ["NotReady", "Idle"]
        assert cam1.exit() == "OK"
        assert events_until(states, "left") == ["Off", "left"]
        assert first.process.wait(timeout=10) == 0

        second = start_component(registry=registry)
        assert second.commands != first.commands
        assert events_until(states, *FIRST_STATE)[:-1] == ["back"]
        wait_until(lambda: try_state(cam1) == "NotReady", "the client's move to the new ports")
        assert cam1.init() == "OK"
        assert states_until(states, "Idle") == ["Idle"]


def test_a_watch_reports_a_frozen_component_unreachable_and_never_a_killed_ones_state_as_current(start_component,
                                                                                                  etcd):
    # A lease that outlasts the freeze: unreachable (at most 4 s) comes before the lease expires.
    registry = etcd.endpoint("ttl=7")
    first = start_component(registry=registry)
    with zorix.watch("cam*", discovery=registry) as watch, zorix.Client("cam1", discovery=registry, timeout=5) as cam1:
        assert events_until(watch, *FIRST_STATE)[:-1] == ["registered"]
        assert cam1.init() == "OK" and cam1.run() == "OK"
        assert states_until(watch, "Busy") == ["Idle", "Busy"]

        first.process.send_signal(signal.SIGSTOP)
        assert events_until(watch, "unreachable", seconds=6) == ["unreachable"]
        first.process.send_signal(signal.SIGCONT)
        assert events_until(watch, "reachable", seconds=5) == ["reachable"]

        first.process.kill()
        start_component(registry=registry)
        after = events_until(watch, *FIRST_STATE, seconds=20)
        assert [event for event in after if event[0].islower()] == ["unreachable", "left", "back"]
        assert "Busy (current)" not in after


def try_state(client):
    try:
        return client.get_state()
    except zorix.TimeoutError:
        return None


@pytest.mark.parametrize("make, text", [
    (lambda registry: zorix.Client("cam9", discovery=registry), "cam9"),
    (lambda registry: zorix.Client("cam1", discovery="consul://127.0.0.1:8500"), "etcd://"),
    (lambda registry: zorix.discover("etcd://127.0.0.1:1"), "127.0.0.1:1"),
    (lambda registry: zorix.Client("cam1"), "'cam1' is no URI, so it names a component: give the registry"),
], ids=["identity not registered", "unknown scheme", "registry unreachable", "identity without a registry"])
def test_identities_that_cannot_be_found_are_refused(etcd, make, text):
    with pytest.raises(zorix.Error, match=text):
        make(etcd.endpoint())


def test_a_watch_without_targets_follows_every_component_of_the_registry(component):
    with zorix.watch([], discovery=component.registry) as states, \
            zorix.Client(component.commands, timeout=5) as cam1:
        time.sleep(0.5)  # the watch connects
        assert cam1.init() == "OK"
        assert states_until(states, "Idle") == ["NotReady", "Idle"]


def make_key(directory, name):
    subprocess.run([os.environ["ZORIX_KEYS"], "generate", name, "--directory", str(directory)], check=True,
                   capture_output=True, timeout=30)
    return str(directory / f"{name}.key")


def test_a_client_and_a_watch_reach_a_curve_component_with_a_key_given_as_a_parameter(start_component, etcd,
                                                                                      tmp_path):
    cam1_key, operator_key = make_key(tmp_path, "cam1"), make_key(tmp_path, "operator")
    curve = dict(os.environ, ORKA_RELAY_PROPERTIES=f"kvt.curve.secretKeyFile={cam1_key};"
                                                   f"kvt.curve.allowedClientsFile={tmp_path / 'operator.pub'}")
    registry = etcd.endpoint()
    start_component(registry=registry, environment=curve)
    with pytest.raises(zorix.Error, match="kvt.curve.secretKeyFile"):
        zorix.watch(["cam1"], discovery=registry)
    with zorix.watch(["cam1"], discovery=registry, key=operator_key) as states, \
            zorix.Client("cam1", discovery=registry, key=operator_key, timeout=5) as cam1:
        time.sleep(0.5)  # the watch connects
        assert cam1.init() == "OK"
        assert states_until(states, "Idle") == ["NotReady", "Idle"]


def test_a_client_and_a_watch_take_only_the_pinned_key_of_a_component(start_component, etcd, tmp_path, monkeypatch):
    keys = Path(os.environ["ZORIX_BUILD_DIR"]) / "bin" / "zorixKeys"
    for name in ("cam1", "operator", "stranger"):
        subprocess.run([keys, "generate", name, "--directory", tmp_path], check=True, capture_output=True, timeout=30)
    public = {name: (tmp_path / f"{name}.pub").read_text().split()[0] for name in ("cam1", "stranger")}
    monkeypatch.setenv("ORKA_RELAY_PROPERTIES", f"kvt.curve.secretKeyFile={tmp_path}/cam1.key;"
                                                f"kvt.curve.allowedClientsFile={tmp_path}/operator.pub")
    registry = etcd.endpoint()
    component = start_component(registry=registry)
    monkeypatch.delenv("ORKA_RELAY_PROPERTIES")
    operator = str(tmp_path / "operator.key")
    pinned, forged, empty = (tmp_path / name for name in ("pinned", "forged", "empty"))
    pinned.write_text(f"# the operator's cameras\ncam* {public['cam1']}\n")
    forged.write_text(f"cam1 {public['stranger']}\n")
    empty.write_text("")

    with zorix.watch("cam1", discovery=registry, key=operator, known_keys=str(pinned)) as states, \
            zorix.Client("cam1", discovery=registry, timeout=5, key=operator, known_keys=str(pinned)) as cam1:
        time.sleep(0.5)  # the watch connects
        assert cam1.init() == "OK"
        assert states_until(states, "Idle") == ["NotReady", "Idle"]

    refusals = [
        (dict(known_keys=str(forged)), f"gives the public key {re.escape(public['cam1'])}, but line 1 of the "
                                       f"known-keys file {re.escape(str(forged))} pins it to "
                                       f"{re.escape(public['stranger'])}"),
        (dict(known_keys=str(empty)), "has no line for it"),
        (dict(known_keys=str(empty), unknown_keys="sometimes"), "give 'refuse' or 'accept'"),
    ]
    for options, text in refusals:
        with pytest.raises(zorix.Error, match=text):
            zorix.Client("cam1", discovery=registry, key=operator, **options)
    with pytest.raises(ValueError, match="is a URI, which gives none"):
        zorix.Client("kvt.rr://127.0.0.1:1/cam1/", key=operator)
    with pytest.raises(ValueError, match="give known_keys too"):
        zorix.watch("cam1", discovery=registry, unknown_keys="accept")
    with zorix.Client("cam1", discovery=registry, timeout=5, key=operator, known_keys=str(empty),
                      unknown_keys="accept") as cam1:
        assert cam1.get_state() == "Idle"
    assert empty.read_text() == f"cam1 {public['cam1']}\n"

    # A client that follows cam1 refuses to send once the registry's entry carries another key. The entry
    # is forged over a killed cam1: a running one would put its own entry back.
    with zorix.Client("cam1", discovery=registry, timeout=5, key=operator, known_keys=str(pinned)) as cam1:
        forged_entry = {**zorix.discover(registry)["cam1"].attributes, "commands": "kvt.rr://127.0.0.1:1/cam1/",
                        "state": "kvt.ps://127.0.0.1:1/cam1/state", "kvt.curve.serverKey": public["stranger"]}
        component.stop()
        etcd_put(etcd, "/zorix/components/cam1", json.dumps(forged_entry))
        wait_until(lambda: refusal(cam1) is not None, "the refusal of the forged entry")
        assert f"pins it to {public['cam1']}" in refusal(cam1)


def etcd_put(etcd, key, value):
    body = json.dumps({"key": base64.b64encode(key.encode()).decode(),
                       "value": base64.b64encode(value.encode()).decode()}).encode()
    request = urllib.request.Request(f"http://{etcd.client}/v3/kv/put", body, {"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=10).close()


def refusal(client):
    try:
        client.get_state()
    except zorix.Error as error:
        return str(error) if "refusing" in str(error) else None
    return None


def test_a_group_sends_to_its_members_at_once_and_reports_each_failure(start_component, etcd):
    registry = etcd.endpoint("ttl=2")
    for identity in ("cam1", "cam2", "lamp1"):
        start_component(registry=registry, identity=identity)
    with pytest.raises(zorix.Error, match="'x\\*' matches no component registered at"):
        zorix.Group(["x*"], discovery=registry)
    with zorix.Group(["cam*"], discovery=registry, timeout=5) as cameras, \
            zorix.Group(discovery=registry, timeout=5) as everyone:
        assert cameras.members == ("cam1", "cam2")
        assert everyone.members == ("cam1", "cam2", "lamp1")
        assert cameras.send("Init") == {"cam1": "OK", "cam2": "OK"}
        assert cameras.wait_for_state("Idle", timeout=10) == {"cam1": "Idle", "cam2": "Idle"}
        futures = everyone.send_async("GetState")
        assert {member: future.result(timeout=10) for member, future in futures.items()} == \
               {"cam1": "Idle", "cam2": "Idle", "lamp1": "NotReady"}
        with pytest.raises(zorix.TimeoutError, match="1 of 3 components are not Idle after 0.5 s: lamp1: NotReady"):
            everyone.wait_for_state("Idle", timeout=0.5)

    with zorix.Group(["cam1", "lamp1", "nobody"], discovery=registry, timeout=5) as mixed:
        with pytest.raises(zorix.GroupError, match="2 of 3 components did not reply to Init") as failed:
            mixed.send("Init")
    results = failed.value.results
    assert results["lamp1"] == "OK"
    assert isinstance(results["cam1"], zorix.CommandError)
    assert "not accepted in state 'Idle'" in str(results["cam1"])
    assert set(failed.value.failures) == {"cam1", "nobody"}
    assert f"no component 'nobody' is registered at {registry}" in str(results["nobody"])
