/*
 * Exposes an editable state chart to Python as plain values. Each Python Model owns a machine and
 * a manipulator working on it: edits go through the manipulator, while the list properties, the
 * name and the export read the machine directly. States and transitions leave as records built by
 * StateRecord and TransitionRecord, whose types are kept in two module-wide handles. BindModel
 * fills those handles, so it has to run before a record can be made.
 */
#include "model.hpp"

#include "recordTypes.hpp"

#include <zorix/componentFramework/modelExport.hpp>
#include <zorix/componentFramework/modelManipulator.hpp>

#include <string>
#include <vector>

namespace py = pybind11;

namespace zorix::python {

namespace {

using componentFramework::ModelManipulator;
using componentFramework::State;
using componentFramework::StateMachine;
using componentFramework::StateType;
using componentFramework::Transition;

// Owned by the module, which holds them as its attributes for the life of the interpreter.
py::handle stateType;
// Null, like stateType, until BindModel assigns it; the record functions call these handles
// without checking them.
py::handle transitionType;

// A model and the manipulator that edits it, for the life of the Python object.
struct Model {
    // Explicit, so that a string does not turn into a model by implicit conversion.
    explicit Model(const std::string& name) : machine(name), edit(machine) {}

    // Must stay declared ahead of edit: members are initialised in declaration order, and the
    // manipulator is handed this machine in its constructor.
    StateMachine machine;
    ModelManipulator edit;
};

// Copies, so that Python never holds a pointer into the model.
py::object StateRecord(const State& state) {
    // Collects ids rather than pointers; the list becomes a tuple below, so the finished record's
    // substates cannot be changed in place. A state without substates gives an empty tuple.
    py::list substates;
    for (const State* substate : state.substates) {
        substates.append(substate->id);
    }
    // The arguments are positional and must follow the field names given to AddRecordType in
    // BindModel. The parent is read without a null check, so the state passed in must have one. A
    // record keeps the values of this moment: after a later rename it still shows the old id.
    return stateType(state.id, state.type, state.parent->id, py::tuple(substates), state.doActivity,
                     state.entryAction, state.exitAction);
}

// A null target becomes None, whereas the methods that take a target expect a string. A caller who
// passes a targetless record back must therefore turn None into "", since a string parameter does
// not accept None. The inner py::object gives both branches of the conditional a common type.
py::object TransitionRecord(const Transition& transition) {
    return transitionType(transition.source->id,
                          transition.target != nullptr ? py::str(transition.target->id) : py::object(py::none()),
                          transition.event, transition.guard, transition.action);
}

// Item is deduced from the vector and the record function together, so a mismatched pair does not
// compile. The result is a new list on every read of a property: changing it, or keeping it across
// an edit, has no effect on the model. An empty vector gives an empty list.
template <class Item>
py::list Records(const std::vector<Item*>& items, py::object (*record)(const Item&)) {
    py::list records;
    for (const Item* item : items) {
        records.append(record(*item));
    }
    return records;
}

// The operations that find a transition by source, target, event and guard, and set one of its fields.
void BindTransitionSetter(py::class_<Model>& model, const char* name, const char* newValue,
                          void (ModelManipulator::*setter)(const std::string&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           const std::string&)) {
    // The lambda captures the member pointer by value, so one body serves every field. For
    // example, mod_trans_guard("A", "B", "go", "", "x > 0") looks for the transition from A to B
    // on "go" with an empty guard and passes "x > 0" as the new one. Unlike add_trans, there are
    // no defaults here, so event and guard must be given even when empty.
    model.def(
        name,
        [setter](Model& self, const std::string& source, const std::string& target, const std::string& event,
                 const std::string& guard, const std::string& value) {
            (self.edit.*setter)(source, target, event, guard, value);
        },
        py::arg("source"), py::arg("target"), py::arg("event"), py::arg("guard"), py::arg(newValue));
}

// The operations that set one field of a state found by id.
void BindStateSetter(py::class_<Model>& model, const char* name, const char* newValue,
                     void (ModelManipulator::*setter)(const std::string&, const std::string&)) {
    // The second argument's keyword differs by method, such as new_id or do_activity, and is part
    // of the Python interface: renaming it breaks callers who pass it by name.
    model.def(
        name, [setter](Model& self, const std::string& id, const std::string& value) { (self.edit.*setter)(id, value); },
        py::arg("id"), py::arg(newValue));
}

}  // namespace

void BindModel(py::module_& module) {
    // Registered ahead of the methods that take a StateType, because pybind11 writes their
    // signatures when they are defined and would otherwise show the C++ type name. StateRecord
    // also needs the registration to convert a state's type.
    py::enum_<StateType>(module, "StateType", "The kind of a state of a model.")
        .value("Machine", StateType::Machine, "the root state of a model")
        .value("Simple", StateType::Simple, "an atomic state")
        .value("Parallel", StateType::Parallel, "a parallel state; its substates are its regions")
        .value("Compound", StateType::Compound, "a state with substates")
        .value("Initial", StateType::Initial, "an initial pseudo-state")
        .value("Final", StateType::Final, "a final state");

    // The field names are split at the spaces and their order is the order of the arguments in
    // StateRecord; a field added here needs its value at the same position there.
    stateType = AddRecordType(module, "State", "id type parent substates do_activity entry_action exit_action",
                              "A copy of a state of a model: `parent` is the parent's id (the model's name for a "
                              "top-level state), `substates` the ids of its substates in order; an empty name "
                              "means none.");
    // Five fields, in the order in which TransitionRecord passes them.
    transitionType = AddRecordType(module, "Transition", "source target event guard action",
                                   "A copy of a transition of a model, by the ids of its states; `target` is None "
                                   "for a targetless transition and an empty name means none.");

    py::class_<Model> model(module, "Model",
                            "A state chart model, edited through the names of its states and exported as text. "
                            "An operation that raises Error leaves the model as it was.");
    // The lookups below dereference what FindState and FindTransition return without a check, so
    // they depend on a failed search throwing instead of returning null. Both hand out copies, so
    // editing goes through the model's methods and not through a record.
    model.def(py::init<const std::string&>(), py::arg("name"), "An empty model whose root state is named `name`.")
        .def_property_readonly("name", [](const Model& self) { return self.machine.id; })
        .def_property_readonly(
            "states", [](const Model& self) { return Records(self.machine.states, StateRecord); },
            "Every state below the root, in the order of creation.")
        .def_property_readonly(
            "transitions", [](const Model& self) { return Records(self.machine.transitions, TransitionRecord); },
            "Every transition, in the order of creation, which is the order of every export.")
        .def(
            "find_state", [](Model& self, const std::string& id) { return StateRecord(*self.edit.FindState(id)); },
            py::arg("id"), "The state of that id; raises Error when there is none.")
        .def("get_parent_id", [](Model& self, const std::string& id) { return self.edit.GetParentId(id); },
             py::arg("id"))
        .def(
            "add_state",
            [](Model& self, StateType type, const std::string& id, const std::string& parent,
               const std::string& doActivity, const std::string& entryAction, const std::string& exitAction) {
                // With the defaults, add_state(StateType.Simple, "A") arrives as AddState(Simple,
                // "A", "", "", "", ""), where the first empty string is the parent.
                self.edit.AddState(type, id, parent, doActivity, entryAction, exitAction);
            },
            py::arg("type"), py::arg("id"), py::arg("parent") = "", py::arg("do_activity") = "",
            py::arg("entry_action") = "", py::arg("exit_action") = "",
            "Adds a state below `parent` (a top-level state when empty); a Simple parent becomes Compound. An id "
            "that is taken already is reported on standard output and ignored.")
        .def("del_state", [](Model& self, const std::string& id) { self.edit.DelState(id); }, py::arg("id"),
             "Deletes the state, its subtree and every transition touching them; nothing when there is none.")
        .def("ext_state_to_parallel", [](Model& self, const std::string& id) { self.edit.ExtStateToParallel(id); },
             py::arg("id"),
             "Makes the state Parallel with one Compound region '<id>.RegionMain' that takes over its substates "
             "and transitions.")
        .def("mod_state_type", [](Model& self, const std::string& id, StateType type) { self.edit.ModStateType(id, type); },
             py::arg("id"), py::arg("type"))
        .def("rep_state",
             [](Model& self, const std::string& id, const std::string& replacement) { self.edit.RepState(id, replacement); },
             py::arg("id"), py::arg("replacement"),
             "Moves every transition of a Simple state to a sibling and deletes the state.")
        .def(
            "add_trans",
            [](Model& self, const std::string& source, const std::string& target, const std::string& event,
               const std::string& guard, const std::string& action) {
                // The target has no default, so a targetless transition is asked for explicitly,
                // as in add_trans("A", "", "tick"); its record then shows None as the target.
                self.edit.AddTrans(source, target, event, guard, action);
            },
            py::arg("source"), py::arg("target"), py::arg("event") = "", py::arg("guard") = "", py::arg("action") = "",
            "Appends a transition; an empty target makes it targetless.")
        .def(
            "del_trans",
            [](Model& self, const std::string& source, const std::string& target, const std::string& event,
               const std::string& guard) { self.edit.DelTrans(source, target, event, guard); },
            py::arg("source"), py::arg("target"), py::arg("event") = "", py::arg("guard") = "",
            "Deletes the first transition matching source, target, event and guard; nothing when none does.")
        .def(
            "find_transition",
            [](Model& self, const std::string& source, const std::string& target, const std::string& event,
               const std::string& guard) { return TransitionRecord(*self.edit.FindTransition(source, target, event, guard)); },
            py::arg("source"), py::arg("target"), py::arg("event") = "", py::arg("guard") = "",
            "The first transition matching source, target, event and guard; raises Error when none does.")
        .def(
            "export", [](const Model& self, const std::string& format) { return Export(self.machine, format).str(); },
            py::arg("format"), "The whole document in the format 'scxml', 'puml', 'smcat' or 'debug'.")
        .def("__repr__", [](const Model& self) { return "zorix.Model('" + self.machine.id + "')"; });

    // The member pointers must have the exact signature of two strings; mod_state_type takes a
    // StateType and is therefore bound by hand above.
    BindStateSetter(model, "mod_state_id", "new_id", &ModelManipulator::ModStateId);
    BindStateSetter(model, "mod_state_parent", "new_parent", &ModelManipulator::ModStateParent);
    BindStateSetter(model, "mod_state_do_activity", "do_activity", &ModelManipulator::ModStateDoActivity);
    BindStateSetter(model, "mod_state_entry_action", "entry_action", &ModelManipulator::ModStateEntryAction);
    BindStateSetter(model, "mod_state_exit_action", "exit_action", &ModelManipulator::ModStateExitAction);
    // Event, guard, target and source are also what a transition is found by, so after changing
    // one of them the caller must search with the new value. Once mod_trans_event has turned "go"
    // into "stop", the same transition is found under "stop". The action is not part of that
    // search.
    BindTransitionSetter(model, "mod_trans_event", "new_event", &ModelManipulator::ModTransEvent);
    BindTransitionSetter(model, "mod_trans_guard", "new_guard", &ModelManipulator::ModTransGuard);
    BindTransitionSetter(model, "mod_trans_action", "new_action", &ModelManipulator::ModTransAction);
    BindTransitionSetter(model, "mod_trans_target", "new_target", &ModelManipulator::ModTransTarget);
    BindTransitionSetter(model, "mod_trans_source", "new_source", &ModelManipulator::ModTransSource);
}

}  // namespace zorix::python
