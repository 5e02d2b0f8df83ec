"""State chart models built and edited from Python, exported as the library exports them."""
import pytest

import zorix
from zorix import State, StateType, Transition


def life_cycle_model():
    """The example component's life cycle, built step by step as the component builds it in C++."""
    model = zorix.Model("ExampleComponent")
    for kind, state, parent, *actions in [
        (StateType.Compound, "On", ""),
        (StateType.Initial, "On.Start", "On"),
        (StateType.Simple, "NotReady", "On"),
        (StateType.Compound, "Ready", "On"),
        (StateType.Initial, "Ready.Start", "Ready"),
        (StateType.Simple, "Idle", "Ready"),
        (StateType.Simple, "Busy", "Ready", "Work"),
        (StateType.Simple, "Disabled", "Ready"),
        (StateType.Simple, "Off", "", "", "Shutdown"),
    ]:
        model.add_state(kind, state, parent, *actions)
    for source, target, event, action in [
        ("On.Start", "NotReady", "", ""),
        ("NotReady", "Ready", "events.Init", "ReplyOk"),
        ("Ready", "NotReady", "events.Reset", "ReplyOk"),
        ("Ready.Start", "Idle", "", ""),
        ("Idle", "Busy", "events.Run", "ReplyOk"),
        ("Busy", "Idle", "events.Idle", "ReplyOk"),
        ("Busy", "Idle", "events.Stop", "ReplyOk"),
        ("Busy", "Idle", "events.Done", ""),
        ("Busy", "Idle", "events.Error", "ReportWorkError"),
        ("Idle", "Disabled", "events.Disable", "ReplyOk"),
        ("Disabled", "Idle", "events.Enable", "ReplyOk"),
        ("On", "", "events.GetState", "ReplyState"),
        ("On", "", "events.GetStatus", "ReplyStatus"),
        ("On", "", "events.GetVersion", "ReplyVersion"),
        ("On", "", "events.SetLogLevel", "ApplyLogLevel"),
        ("On", "Off", "events.Exit", "ReplyOk"),
    ]:
        model.add_trans(source, target, event, action=action)
    return model


@pytest.mark.parametrize("format, extension", [("scxml", ".scxml"), ("puml", ".puml"), ("smcat", ".smcat"),
                                               ("debug", ".txt")])
def test_a_model_built_in_python_exports_as_the_component_exports_it(start_component, tmp_path, format, extension):
    target = tmp_path / f"model{extension}"
    component = start_component("-e", f"file:{target}")
    with zorix.Client(component.commands, timeout=5) as cam1:
        cam1.exit()
    assert component.process.wait(timeout=10) == 0
    assert life_cycle_model().export(format) == target.read_text()


def test_edits_show_in_the_states_and_transitions():
    model = zorix.Model("M")
    model.add_state(StateType.Compound, "A")
    model.add_state(StateType.Simple, "B", "A", entry_action="Prepare")
    model.add_state(StateType.Simple, "C", "A")
    model.add_state(StateType.Simple, "X")
    model.add_trans("X", "A", "go")
    model.add_trans("A", "X", "back", action="Log")
    model.add_trans("X", "", "ask", "Ready", "Reply")

    model.ext_state_to_parallel("A")

    assert model.find_state("A") == State("A", StateType.Parallel, "M", ("A.RegionMain",), "", "", "")
    assert model.find_state("A.RegionMain") == State("A.RegionMain", StateType.Compound, "A", ("B", "C"), "", "", "")
    assert model.find_state("B") == State("B", StateType.Simple, "A.RegionMain", (), "", "Prepare", "")
    assert model.transitions == [Transition("X", "A.RegionMain", "go", "", ""),
                                 Transition("A.RegionMain", "X", "back", "", "Log"),
                                 Transition("X", None, "ask", "Ready", "Reply")]
    model.mod_trans_target("X", "A.RegionMain", "go", "", "C")
    assert model.find_transition("X", "C", "go") == Transition("X", "C", "go", "", "")

    model.del_state("A")
    assert [state.id for state in model.states] == ["X"]
    assert model.transitions == [Transition("X", None, "ask", "Ready", "Reply")]


@pytest.mark.parametrize("edit, cause", [
    (lambda model: model.add_state(StateType.Simple, "Y", "Nowhere"), "state 'Nowhere' not found"),
    (lambda model: model.mod_state_type("A", StateType.Simple), "Not allowed to change type of 'A"),
    (lambda model: model.mod_trans_event("A", "X", "go", "", "went"), "transition not found"),
    (lambda model: model.rep_state("A", "X"), "Replace only works for simple states"),
    (lambda model: model.rep_state("B", "X"), "Replace only works for same parent state"),
    (lambda model: model.export("PUML"), "Format 'PUML'  not supported"),
], ids=["missing parent", "type change", "missing transition", "replacing a compound state",
        "replacing by a state elsewhere", "unknown format"])
def test_refused_edits_raise_and_leave_the_model_as_it_was(edit, cause):
    model = zorix.Model("M")
    model.add_state(StateType.Compound, "A")
    model.add_state(StateType.Simple, "B", "A")
    model.add_state(StateType.Simple, "X")
    model.add_trans("X", "A", "go")
    before = model.export("debug")

    with pytest.raises(zorix.Error) as raised:
        edit(model)

    assert raised.value.causes == [cause]
    assert model.export("debug") == before
