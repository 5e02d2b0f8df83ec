// The loaded chart: states and transitions in document order, names resolved to indices and objects.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chartkit/action.hpp"
#include "chartkit/activity.hpp"
#include "chartkit/event.hpp"

namespace chartkit::detail {

using StateIndex = int;
using TransitionIndex = int;
constexpr StateIndex noState = -1;

enum class StateKind { root, atomic, compound, parallel, final };

// An event that owns its name, for the done.state.<id> events the interpreter raises itself.
class OwnedNameEvent {
protected:
    explicit OwnedNameEvent(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

class NamedEvent : private OwnedNameEvent, public Event {
public:
    explicit NamedEvent(std::string name) : OwnedNameEvent(std::move(name)), Event(name_.c_str()) {}
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
};

// The actions of one <onentry>, <onexit> or <transition>: an action that throws ends only its own block.
using Block = std::vector<Executable*>;

struct TransitionNode {
    StateIndex source = noState;
    std::vector<std::string> descriptors;  // normalised: no trailing ".*"; "*" matches every event
    Condition* condition = nullptr;
    std::vector<StateIndex> targets;
    bool internal = false;
    Block actions;
    int line = 0;

    bool IsEventless() const { return descriptors.empty(); }
};

struct StateNode {
    std::string id;
    StateKind kind = StateKind::atomic;
    StateIndex parent = noState;
    std::vector<StateIndex> children;
    std::vector<TransitionIndex> transitions;
    TransitionIndex initialTransition = -1;  // compound states and the root only
    std::vector<Block> onEntry;  // one block per <onentry>, in document order
    std::vector<Block> onExit;
    std::vector<Activity*> activities;
    std::unique_ptr<NamedEvent> doneEvent;  // compound and parallel states only
};

struct Model {
    std::string name;
    std::vector<StateNode> states;  // index 0 is the root; the rest in document order
    std::vector<TransitionNode> transitions;
    std::unordered_map<std::string, StateIndex> stateById;

    bool IsDescendant(StateIndex state, StateIndex ancestor) const {
        for (StateIndex s = states[state].parent; s != noState; s = states[s].parent) {
            if (s == ancestor) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace chartkit::detail
