/*
 * Edits a state machine model in place: states and transitions are looked up by id and then added,
 * removed, relinked or renamed. The model's flat lists of states and transitions own the objects,
 * while substates, parent, source and target are plain pointers between them. A removal must
 * therefore clear those pointers before it deletes, which DeleteSubtree does for states. FindState
 * throws for an unknown id, so an edit that names one stops before it changes anything. The model
 * itself is the root state but is not in its own list, so FindState does not find it.
 */
#include <zorix/componentFramework/modelManipulator.hpp>

#include <zorix/componentFramework/exceptions.hpp>

#include <algorithm>
#include <iostream>

namespace zorix::componentFramework {
namespace {

// Takes out the first occurrence only and does not delete the object; a missing entry is no error.
template <typename T>
void Erase(std::vector<T*>& list, const T* entry) {
    const auto found = std::find(list.begin(), list.end(), entry);
    if (found != list.end()) {
        list.erase(found);
    }
}

bool IsInSubtree(const State* candidate, const State* subtreeRoot) {
    // Walks from the candidate up to the root, so a state counts as lying in its own subtree.
    for (const State* state = candidate; state != nullptr; state = state->parent) {
        if (state == subtreeRoot) {
            return true;
        }
    }
    return false;
}

}  // namespace

State::State(const std::string& id, StateType type, State* parent, const std::string& doActivity,
             const std::string& entryAction, const std::string& exitAction)
    : id(id), type(type), parent(parent), doActivity(doActivity), entryAction(entryAction), exitAction(exitAction) {}

State::~State() = default;

StateMachine::StateMachine(const std::string& name) : State(name, StateType::Machine, nullptr) {}

StateMachine::~StateMachine() {
    // Goes over the flat list, not the tree, so that each state is deleted once; a state does not
    // delete its substates.
    for (const State* state : states) {
        delete state;
    }
    for (const Transition* transition : transitions) {
        delete transition;
    }
}

ModelManipulator::ModelManipulator(StateMachine& model) : model(model) {}

State* ModelManipulator::GetStatePtr(const std::string& id) {
    const auto found = std::find_if(model.states.begin(), model.states.end(),
                                    [&id](const State* state) { return state->id == id; });
    return found == model.states.end() ? nullptr : *found;
}

State* ModelManipulator::FindState(const std::string& id) {
    State* state = GetStatePtr(id);
    if (state == nullptr) {
        ZORIX_THROW("state '" + id + "' not found");
    }
    return state;
}

std::string ModelManipulator::GetParentId(const std::string& id) {
    // AddState gives every state a parent, so there is no null test; for a top-level state this is
    // the id of the model.
    return FindState(id)->parent->id;
}

void ModelManipulator::AddState(StateType type, const std::string& id, const std::string& parentId,
                                const std::string& doActivity, const std::string& entryAction,
                                const std::string& exitAction) {
    if (GetStatePtr(id) != nullptr) {
        std::cout << "IGNORE: State '" << id << "' already exists, nothing to do\n";
        return;
    }
    // An empty parent id or the model's id means the root, which FindState would not find.
    State* parent = parentId.empty() || parentId == model.id ? &model : FindState(parentId);
    auto* state = new State(id, type, parent, doActivity, entryAction, exitAction);
    // The new state must be in both lists: states for ownership and look-up, substates for the
    // tree.
    model.states.push_back(state);
    parent->substates.push_back(state);
    // A simple state that gains its first child becomes compound; other types stay as they are.
    if (parent->type == StateType::Simple) {
        parent->type = StateType::Compound;
    }
}

void ModelManipulator::DelState(const std::string& id) {
    if (State* state = GetStatePtr(id)) {
        DeleteSubtree(state);
    }
}

void ModelManipulator::DelStateRecursive(State* state) {
    // Compares pointers only and does not follow state. The root is refused because its parent is
    // null, which DeleteSubtree would dereference.
    if (std::find(model.states.begin(), model.states.end(), state) == model.states.end()) {
        ZORIX_THROW("Only a state listed in the model can be deleted, never its root or a state of another model");
    }
    DeleteSubtree(state);
}

void ModelManipulator::DeleteSubtree(State* state) {
    // A copy, because each nested call erases its state from state->substates while this loop
    // runs.
    const std::vector<State*> substates = state->substates;
    for (State* substate : substates) {
        DeleteSubtree(substate);
    }
    Erase(state->parent->substates, state);
    // Moves the transitions that start or end at the state behind the kept ones, both in their
    // order. remove_if would not do, since it leaves unspecified pointers at the end, which could
    // then not be deleted.
    const auto touching = std::stable_partition(
        model.transitions.begin(), model.transitions.end(),
        [state](const Transition* transition) { return transition->source != state && transition->target != state; });
    std::for_each(touching, model.transitions.end(), [](const Transition* transition) { delete transition; });
    model.transitions.erase(touching, model.transitions.end());
    Erase(model.states, state);
    delete state;
}

void ModelManipulator::ModStateId(const std::string& id, const std::string& newId) {
    // Transitions, parent and substates refer to the state by pointer, so the new id shows
    // everywhere at once.
    FindState(id)->id = newId;
}

void ModelManipulator::ModStateParent(const std::string& id, const std::string& newParentId) {
    State* state = FindState(id);
    State* newParent = FindState(newParentId);
    // Moving a state below itself would cut the subtree off from the root and turn the parent
    // chain into a ring, on which an upward walk may not end.
    if (IsInSubtree(newParent, state)) {
        ZORIX_THROW("Not allowed to move state '" + id + "' below '" + newParentId +
                    "', which lies in its own subtree; choose a parent outside it");
    }
    Erase(state->parent->substates, state);
    newParent->substates.push_back(state);
    state->parent = newParent;
}

void ModelManipulator::ModStateDoActivity(const std::string& id, const std::string& doActivity) {
    FindState(id)->doActivity = doActivity;
}

void ModelManipulator::ModStateEntryAction(const std::string& id, const std::string& entryAction) {
    FindState(id)->entryAction = entryAction;
}

void ModelManipulator::ModStateExitAction(const std::string& id, const std::string& exitAction) {
    FindState(id)->exitAction = exitAction;
}

void ModelManipulator::ExtStateToParallel(const std::string& id) {
    State* state = FindState(id);
    if (state->type == StateType::Parallel) {
        return;
    }
    // State Active becomes a parallel state with the one region Active.RegionMain, which takes
    // over its substates and transitions. The region starts as Compound even if there were no
    // substates.
    auto* region = new State(id + ".RegionMain", StateType::Compound, state);
    region->substates = std::move(state->substates);
    for (State* substate : region->substates) {
        substate->parent = region;
    }
    state->substates = {region};
    state->type = StateType::Parallel;
    model.states.push_back(region);
    Retarget(state, region);
}

void ModelManipulator::ModStateType(const std::string& id, StateType type) {
    State* state = FindState(id);
    if (state->type == type) {
        return;
    }
    const bool hasSubstates = state->type == StateType::Compound && !state->substates.empty();
    // Nothing may become Simple, and neither a parallel state nor a compound state with substates
    // may change. Simple to Compound passes, and so does an empty Compound to Final.
    if (type == StateType::Simple || state->type == StateType::Parallel || hasSubstates) {
        ZORIX_THROW("Not allowed to change type of '" + id);
    }
    state->type = type;
}

void ModelManipulator::AddTrans(const std::string& sourceId, const std::string& targetId,
                                const std::string& event, const std::string& guard, const std::string& action) {
    State* source = FindState(sourceId);
    // An empty target id makes a transition without a target; any other must name a listed state.
    State* target = targetId.empty() ? nullptr : FindState(targetId);
    model.transitions.push_back(new Transition{source, target, event, guard, action});
}

void ModelManipulator::DelTrans(const std::string& sourceId, const std::string& targetId,
                                const std::string& event, const std::string& guard) {
    const auto found = FirstMatch(sourceId, targetId, event, guard);
    if (found != model.transitions.end()) {
        delete *found;
        model.transitions.erase(found);
    }
}

Transition* ModelManipulator::FindTransition(const std::string& sourceId, const std::string& targetId,
                                             const std::string& event, const std::string& guard) {
    const auto found = FirstMatch(sourceId, targetId, event, guard);
    if (found == model.transitions.end()) {
        ZORIX_THROW("transition not found");
    }
    return *found;
}

std::vector<Transition*>::iterator ModelManipulator::FirstMatch(const std::string& sourceId,
                                                                const std::string& targetId,
                                                                const std::string& event,
                                                                const std::string& guard) {
    const State* source = FindState(sourceId);
    const State* target = FindState(targetId);
    // A transition is identified by both ends, event and guard; the action does not count. Of
    // several equal ones the first in the list is taken.
    return std::find_if(model.transitions.begin(), model.transitions.end(), [&](const Transition* transition) {
        return transition->source == source && transition->target == target && transition->event == event &&
               transition->guard == guard;
    });
}

void ModelManipulator::ModTransEvent(const std::string& sourceId, const std::string& targetId,
                                     const std::string& event, const std::string& guard, const std::string& newEvent) {
    // The event is part of the key, so later calls must pass the new one.
    FindTransition(sourceId, targetId, event, guard)->event = newEvent;
}

void ModelManipulator::ModTransGuard(const std::string& sourceId, const std::string& targetId,
                                     const std::string& event, const std::string& guard, const std::string& newGuard) {
    FindTransition(sourceId, targetId, event, guard)->guard = newGuard;
}

void ModelManipulator::ModTransAction(const std::string& sourceId, const std::string& targetId,
                                      const std::string& event, const std::string& guard,
                                      const std::string& newAction) {
    FindTransition(sourceId, targetId, event, guard)->action = newAction;
}

void ModelManipulator::ModTransTarget(const std::string& sourceId, const std::string& targetId,
                                      const std::string& event, const std::string& guard,
                                      const std::string& newTargetId) {
    Transition* transition = FindTransition(sourceId, targetId, event, guard);
    transition->target = FindState(newTargetId);
}

void ModelManipulator::ModTransSource(const std::string& sourceId, const std::string& targetId,
                                      const std::string& event, const std::string& guard,
                                      const std::string& newSourceId) {
    Transition* transition = FindTransition(sourceId, targetId, event, guard);
    transition->source = FindState(newSourceId);
}

void ModelManipulator::RepState(const std::string& id, const std::string& replacementId) {
    State* replaced = FindState(id);
    State* replacement = FindState(replacementId);
    if (replaced->type != StateType::Simple) {
        ZORIX_THROW("Replace only works for simple states");
    }
    if (replaced->parent != replacement->parent) {
        ZORIX_THROW("Replace only works for same parent state");
    }
    // Without this return the state would be deleted as its own replacement.
    if (replaced == replacement) {
        return;
    }
    // Retarget comes first: DeleteSubtree deletes the transitions that still touch the state. A
    // transition between the two states becomes one from the replacement to itself.
    Retarget(replaced, replacement);
    DeleteSubtree(replaced);
}

void ModelManipulator::Retarget(const State* from, State* to) {
    for (Transition* transition : model.transitions) {
        // Two separate tests, because a self-transition needs both ends changed.
        if (transition->source == from) {
            transition->source = to;
        }
        if (transition->target == from) {
            transition->target = to;
        }
    }
}

}  // namespace zorix::componentFramework
