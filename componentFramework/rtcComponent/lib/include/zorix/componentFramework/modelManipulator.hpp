// The in-memory state chart model and its editing by state and transition names.
#pragma once

#include <zorix/componentFramework/export.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zorix::componentFramework {

enum class StateType : std::uint8_t {
    Machine = 0,   // the root state of a model
    Simple = 1,    // atomic state
    Parallel = 2,  // its substates are its regions
    Compound = 3,  // state with substates
    Initial = 4,   // initial pseudo-state
    Final = 5,
};

// One node of the state tree. Its links never own: the model owns every state.
class ZORIX_API State {
public:
    State(const std::string& id, StateType type, State* parent, const std::string& doActivity = {},
          const std::string& entryAction = {}, const std::string& exitAction = {});
    virtual ~State();

    std::string id;
    StateType type;
    State* parent;                  // null for the root only
    std::vector<State*> substates;  // in the order they were attached
    std::string doActivity;         // an empty name means none, here and below
    std::string entryAction;
    std::string exitAction;
};

// A transition; a null target makes it targetless.
struct Transition {
    State* source;
    State* target;
    std::string event;
    std::string guard;
    std::string action;
};

// The model: its root state, named after the model, and the states and transitions it owns.
class ZORIX_API StateMachine : public State {
public:
    explicit StateMachine(const std::string& name);
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;
    // Deletes every listed state and transition.
    ~StateMachine() override;

    std::vector<State*> states;  // every state below the root, in the order of creation
    std::vector<Transition*> transitions;  // in the order of creation, which is the export order
};

// Edits one model through the names of its states. A state is looked up by exact id, and with
// duplicate ids the one created first is found. An operation that throws ZorixException leaves
// the model as it was.
class ZORIX_API ModelManipulator {
public:
    explicit ModelManipulator(StateMachine& model);

    // Null when no state has that id; the root is never found.
    State* GetStatePtr(const std::string& id);
    // Throws "state '<id>' not found" when no state has that id.
    State* FindState(const std::string& id);
    // The id of the state's parent: the root's id for a top-level state.
    std::string GetParentId(const std::string& id);

    // An empty parent id or the root's id adds a top-level state; a Simple parent becomes
    // Compound. An id that is already listed is reported on standard output and ignored.
    void AddState(StateType type, const std::string& id, const std::string& parentId,
                  const std::string& doActivity = {}, const std::string& entryAction = {},
                  const std::string& exitAction = {});
    // Deletes the state, its subtree and every transition touching them; silent when missing.
    void DelState(const std::string& id);
    // The same for a state of this model; throws for the root or a state the model does not list.
    void DelStateRecursive(State* state);

    void ModStateId(const std::string& id, const std::string& newId);
    // Appends the state to the new parent's substates; throws when the new parent lies in the
    // state's own subtree. The types of both parents stay as they are.
    void ModStateParent(const std::string& id, const std::string& newParentId);
    void ModStateDoActivity(const std::string& id, const std::string& doActivity);
    void ModStateEntryAction(const std::string& id, const std::string& entryAction);
    void ModStateExitAction(const std::string& id, const std::string& exitAction);
    // Makes the state Parallel with one Compound region "<id>.RegionMain" that takes over its
    // substates and its transitions. Nothing happens when it is Parallel already.
    void ExtStateToParallel(const std::string& id);
    // Throws unless the type is unchanged, or the new type is not Simple and the state is neither
    // Parallel nor a Compound with substates.
    void ModStateType(const std::string& id, StateType type);

    // An empty target id adds a targetless transition, which the operations below cannot find.
    void AddTrans(const std::string& sourceId, const std::string& targetId, const std::string& event,
                  const std::string& guard, const std::string& action);
    // Deletes the first transition matching source, target, event and guard; silent when none.
    void DelTrans(const std::string& sourceId, const std::string& targetId, const std::string& event,
                  const std::string& guard);
    // The first transition matching source, target, event and guard (the action is not compared);
    // throws "transition not found".
    Transition* FindTransition(const std::string& sourceId, const std::string& targetId,
                               const std::string& event, const std::string& guard);
    void ModTransEvent(const std::string& sourceId, const std::string& targetId, const std::string& event,
                       const std::string& guard, const std::string& newEvent);
    void ModTransGuard(const std::string& sourceId, const std::string& targetId, const std::string& event,
                       const std::string& guard, const std::string& newGuard);
    void ModTransAction(const std::string& sourceId, const std::string& targetId, const std::string& event,
                        const std::string& guard, const std::string& newAction);
    void ModTransTarget(const std::string& sourceId, const std::string& targetId, const std::string& event,
                        const std::string& guard, const std::string& newTargetId);
    void ModTransSource(const std::string& sourceId, const std::string& targetId, const std::string& event,
                        const std::string& guard, const std::string& newSourceId);

    // Moves every transition of a Simple state to a sibling and deletes the state. Replacing a
    // state by itself changes nothing.
    void RepState(const std::string& id, const std::string& replacementId);

private:
    std::vector<Transition*>::iterator FirstMatch(const std::string& sourceId, const std::string& targetId,
                                                  const std::string& event, const std::string& guard);
    void DeleteSubtree(State* state);
    void Retarget(const State* from, State* to);

    StateMachine& model;
};

}  // namespace zorix::componentFramework
