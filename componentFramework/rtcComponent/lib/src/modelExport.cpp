/*
 * Writes a state machine model as SCXML, PlantUML, smcat or a plain debug listing. Export picks
 * one exporter by format name, and that exporter fills the stream Export returns. ExportStates
 * walks the tree of substates from the model, which is itself the root state, while transitions
 * come from the model's flat list and are matched to states by pointer. SCXML nests transitions in
 * their source state, PlantUML writes them beside the states, and smcat and debug list them after
 * the states. The model is only read.
 */
#include <zorix/componentFramework/modelExport.hpp>

#include <zorix/componentFramework/exceptions.hpp>

#include <algorithm>
#include <iomanip>

namespace zorix::componentFramework {
namespace {

constexpr auto kScxmlNamespace = "http://www.w3.org/2005/07/scxml";
constexpr auto kCustomActionNamespace = "urn:zorix:componentFramework:customActionDomain";
const std::string kLevel = "    ";

std::string Attribute(const std::string& name, const std::string& value) {
    return name + "=\"" + value + '"';
}

// A transition without event, guard and action gets no label; if it has no target either, it is
// left out of the smcat output and becomes a blank line in PlantUML.
bool IsTriggerless(const Transition& transition) {
    return transition.event.empty() && transition.guard.empty() && transition.action.empty();
}

// "event [guard] / action", each part only when present, with fixed names.
std::string Trigger(const Transition& transition) {
    // Event e, guard g and action a give "e [g] / a"; without the event the text starts with a
    // space, " [g] / a", which TransitionLabel allows for.
    std::string trigger = FixName(transition.event);
    if (!transition.guard.empty()) {
        trigger += " [" + FixName(transition.guard) + "]";
    }
    if (!transition.action.empty()) {
        trigger += " / " + FixName(transition.action);
    }
    return trigger;
}

// The label after a PlantUML or smcat transition: empty, or " :" and the trigger.
std::string TransitionLabel(const Transition& transition) {
    if (IsTriggerless(transition)) {
        return {};
    }
    // Trigger already starts with a space when there is no event, so only the other case adds one:
    // " : e" and " : [g]" line up.
    return transition.event.empty() ? " :" + Trigger(transition) : " : " + Trigger(transition);
}

void InsertNamed(std::set<std::string>& names, const std::string& name) {
    if (!name.empty()) {
        names.insert(name);
    }
}

// A region is known by its parent alone, not by its own type. The model itself has no parent,
// hence the null test.
bool IsRegion(const State* state) {
    return state->parent != nullptr && state->parent->type == StateType::Parallel;
}

std::string SmCatStateName(const State* state) {
    // smcat tells the kind of a state from words such as initial or final in its name, hence the
    // suffixes. Declarations and transitions both take the name from here, so a final state Done
    // is Done.final in each.
    switch (state->type) {
    case StateType::Initial:
        return FixName(state->id) + ".initial";
    case StateType::Final:
        return FixName(state->id) + ".final";
    case StateType::Parallel:
        return FixName(state->id) + ".parallel";
    default:
        return FixName(state->id);
    }
}

std::string GetTypeText(StateType type) {
    switch (type) {
    case StateType::Machine:
        return "[M]";
    case StateType::Simple:
        return "[S]";
    case StateType::Parallel:
        return "[P]";
    case StateType::Compound:
        return "[C]";
    case StateType::Initial:
        return "[I]";
    case StateType::Final:
        return "[F]";
    }
    ZORIX_THROW("State type not supported");
}

}  // namespace

std::string FixName(std::string name) {
    // Both colons of A::B are replaced, giving A..B. PlantUML and smcat use the colon to start a
    // label, so a name must not hold one. SCXML and debug output keep names as they are.
    std::replace(name.begin(), name.end(), ':', '.');
    return name;
}

std::stringstream Export(const StateMachine& model, const std::string& format) {
    std::stringstream out;
    if (format == "scxml") {
        ScXmlExport(model, out).ExportDocument();
    } else if (format == "puml") {
        PlantUmlExport(model, out).ExportDocument();
    } else if (format == "smcat") {
        SmCatExport(model, out).ExportDocument();
    } else if (format == "debug") {
        DebugExport(model, out).ExportDocument();
    } else {
        ZORIX_THROW("Format '" + format + "'  not supported");
    }
    return out;
}

ScXmlExport::ScXmlExport(const StateMachine& model, std::stringstream& out) : model(model), out(out) {}

void ScXmlExport::ExportDocument() {
    out << "<?xml version=\"1.0\" encoding=\"us-ascii\"?>\n";
    ExportStates(&model, "");
}

void ScXmlExport::ExportStates(const State* state, const std::string& indent) {
    // Writes the opening tag, then the substates, then the transitions leaving the state, then the
    // closing tag. Both switches must treat a type alike, or the tags no longer pair up.
    switch (state->type) {
    case StateType::Machine:
        out << indent << "<scxml " << Attribute("xmlns", kScxmlNamespace) << ' '
            << Attribute("xmlns:customActionDomain", kCustomActionNamespace) << ' ' << Attribute("version", "1.0")
            << ' ' << Attribute("name", state->id) << ">\n";
        break;
    case StateType::Initial:
        out << indent << "<initial>\n";
        break;
    case StateType::Parallel:
        out << indent << "<parallel " << Attribute("id", state->id) << ">\n";
        break;
    default:
        out << indent << "<state " << Attribute("id", state->id) << ">\n";
        if (!state->entryAction.empty()) {
            out << indent << "    <onentry>\n";
            ExportCustomAction(state->entryAction, indent + "        ");
            out << indent << "    </onentry>\n";
        }
        if (!state->doActivity.empty()) {
            out << indent << "    <invoke " << Attribute("id", state->doActivity) << "/>\n";
        }
        if (!state->exitAction.empty()) {
            out << indent << "    <onexit>\n";
            ExportCustomAction(state->exitAction, indent + "        ");
            out << indent << "    </onexit>\n";
        }
    }
    for (const State* substate : state->substates) {
        ExportStates(substate, indent + kLevel);
    }
    ExportTransitions(state, indent + kLevel);
    switch (state->type) {
    case StateType::Machine:
        out << indent << "</scxml>\n";
        break;
    case StateType::Initial:
        out << indent << "</initial>\n";
        break;
    case StateType::Parallel:
        out << indent << "</parallel>\n";
        break;
    default:
        out << indent << "</state>\n";
    }
}

void ScXmlExport::ExportTransitions(const State* state, const std::string& indent) {
    for (const Transition* transition : model.transitions) {
        // Matching by source pointer puts a transition under exactly one state, in the order of
        // the model's list.
        if (transition->source != state) {
            continue;
        }
        out << indent << "<transition ";
        if (!transition->event.empty()) {
            out << Attribute("event", transition->event) << ' ';
        }
        if (!transition->guard.empty()) {
            out << Attribute("cond", transition->guard) << ' ';
        }
        // Without a target the attribute is left out, which in SCXML is a transition that runs its
        // action and stays in the state.
        if (transition->target != nullptr) {
            out << Attribute("target", transition->target->id);
        }
        if (transition->action.empty()) {
            out << "/>\n";
        } else {
            out << ">\n";
            ExportCustomAction(transition->action, indent + kLevel);
            out << indent << "</transition>\n";
        }
    }
}

void ScXmlExport::ExportCustomAction(const std::string& action, const std::string& indent) {
    // The action name serves twice, as element name and as attribute: start gives the element
    // customActionDomain:start with name="start". The prefix is the one bound on the scxml
    // element.
    out << indent << "<customActionDomain:" << action << ' ' << Attribute("name", action) << "/>\n";
}

PlantUmlExport::PlantUmlExport(const StateMachine& model, std::stringstream& out) : model(model), out(out) {}

void PlantUmlExport::ExportDocument() {
    out << "@startuml\n\n";
    ExportStates(&model, "");
    out << "\n@enduml\n";
}

void PlantUmlExport::ExportStates(const State* state, const std::string& indent) {
    // These get no block of their own: their substates are written at the same indent. An initial
    // state shows only as the [*] its transitions start from, and a region only as a part between
    // -- separators.
    if (state->type == StateType::Machine || state->type == StateType::Initial || IsRegion(state)) {
        for (const State* substate : state->substates) {
            ExportStates(substate, indent);
        }
        ExportOutgoingTransitions(state, indent);
    } else if (state->type == StateType::Final) {
        for (const State* substate : state->substates) {
            ExportStates(substate, indent);
        }
        // A final state has no name in PlantUML, only [*], and [*] means the end of the composite
        // in which it is written. Its incoming transitions are therefore written here, at the
        // place of the final state, and not with their sources.
        ExportIncomingTransitions(state, indent);
    } else {
        ExportStateBlock(state, indent);
    }
}

void PlantUmlExport::ExportStateBlock(const State* state, const std::string& indent) {
    const std::string id = FixName(state->id);
    const std::string inner = indent + kLevel;
    out << indent << "state " << id << " {\n";
    if (state->type == StateType::Parallel) {
        for (const State* substate : state->substates) {
            // The separator goes before each region but the first, so two regions get one line
            // between them.
            if (substate != state->substates.front()) {
                out << inner << "--\n";
            }
            ExportStates(substate, inner);
        }
    } else {
        if (!state->entryAction.empty()) {
            out << inner << id << " : entry / " << FixName(state->entryAction) << '\n';
        }
        if (!state->doActivity.empty()) {
            out << inner << id << " : do / " << FixName(state->doActivity) << '\n';
        }
        if (!state->exitAction.empty()) {
            out << inner << id << " : exit / " << FixName(state->exitAction) << '\n';
        }
        for (const State* substate : state->substates) {
            ExportStates(substate, inner);
        }
    }
    ExportOutgoingTransitions(state, inner);
    out << indent << "}\n";
}

void PlantUmlExport::ExportOutgoingTransitions(const State* state, const std::string& indent) {
    for (const Transition* transition : model.transitions) {
        if (transition->source != state) {
            continue;
        }
        if (transition->target == nullptr) {
            if (IsTriggerless(*transition)) {
                out << '\n';
            } else {
                // A transition without a target stays inside the state, so it is shown as a
                // description line, such as Idle : tick / count, rather than an arrow.
                out << indent << FixName(state->id) << TransitionLabel(*transition) << '\n';
            }
        } else if (transition->target->type != StateType::Final) {
            // Transitions to a final state are missing here because ExportIncomingTransitions
            // writes them; taking them in both would draw them twice.
            out << indent << (state->type == StateType::Initial ? "[*]" : FixName(state->id)) << " --> "
                << FixName(transition->target->id) << TransitionLabel(*transition) << '\n';
        }
    }
}

void PlantUmlExport::ExportIncomingTransitions(const State* state, const std::string& indent) {
    for (const Transition* transition : model.transitions) {
        if (transition->target != state) {
            continue;
        }
        const State* source = transition->source;
        out << indent << (source->type == StateType::Initial ? "[*]" : FixName(source->id)) << " --> [*]"
            << TransitionLabel(*transition) << '\n';
    }
}

SmCatExport::SmCatExport(const StateMachine& model, std::stringstream& out) : model(model), out(out) {}

void SmCatExport::ExportDocument() {
    // The last argument has no effect for the machine, which returns before a separator is
    // written.
    ExportStates(&model, "", false);
    out << '\n';
    ExportTransitions();
}

void SmCatExport::ExportStates(const State* state, const std::string& indent, bool last) {
    const auto exportSubstates = [this, state](const std::string& substateIndent) {
        for (const State* substate : state->substates) {
            ExportStates(substate, substateIndent, substate == state->substates.back());
        }
    };
    if (state->type == StateType::Machine) {
        exportSubstates(indent);
        return;
    }
    out << indent << SmCatStateName(state);
    const bool isComposite = state->type == StateType::Parallel || state->type == StateType::Compound;
    // Initial and final states get neither label nor braces.
    if (isComposite || state->type == StateType::Simple) {
        const std::string label = StateLabel(state, indent);
        if (!label.empty()) {
            out << ':' << label;
        }
    }
    if (isComposite) {
        out << " {\n";
        exportSubstates(indent + kLevel);
        out << indent << '}';
    }
    // In a list of A and B, A ends with a comma and B with a semicolon, which closes the list at
    // that level.
    out << (last ? ";" : ",") << '\n';
}

std::string SmCatExport::StateLabel(const State* state, const std::string& indent) const {
    // Each part starts with its own line break, so an empty label stays empty and the caller can
    // leave out the colon. Parts are one level deeper than the state.
    const std::string lineStart = "\n" + indent + kLevel;
    std::string label;
    if (!state->entryAction.empty()) {
        label += lineStart + "entry/" + FixName(state->entryAction);
    }
    if (!state->doActivity.empty()) {
        label += lineStart + "do/" + FixName(state->doActivity);
    }
    if (!state->exitAction.empty()) {
        label += lineStart + "exit/" + FixName(state->exitAction);
    }
    for (const Transition* transition : model.transitions) {
        // Transitions without a target cannot be drawn as arrows and go into the label;
        // ExportTransitions passes over them, so none appears twice.
        if (transition->source == state && transition->target == nullptr && !IsTriggerless(*transition)) {
            label += lineStart + Trigger(*transition);
        }
    }
    return label;
}

void SmCatExport::ExportTransitions() {
    for (const Transition* transition : model.transitions) {
        if (transition->target != nullptr) {
            out << SmCatStateName(transition->source) << " -> " << SmCatStateName(transition->target)
                << TransitionLabel(*transition) << ";\n";
        }
    }
}

DebugExport::DebugExport(const StateMachine& model, std::stringstream& out) : model(model), out(out) {}

void DebugExport::ExportDocument() {
    // Sets sort the names and drop repeats, so an action used by three transitions is listed once.
    std::set<std::string> events;
    std::set<std::string> guards;
    std::set<std::string> actions;
    for (const Transition* transition : model.transitions) {
        InsertNamed(events, transition->event);
        InsertNamed(guards, transition->guard);
        InsertNamed(actions, transition->action);
    }
    ExportActionsOfState(&model, actions);
    std::set<std::string> activities;
    ExportActivitiesOfState(&model, activities);

    ExportSection("Events", events);
    ExportSection("Guards", guards);
    ExportSection("Actions", actions);
    ExportSection("Activities", activities);
    out << "State Hierarchy\n\n";
    ExportStates(&model, "", true);
    out << '\n';
    ExportTransitionTable();
}

void DebugExport::ExportSection(const std::string& heading, const std::set<std::string>& names) {
    out << heading << "\n\n";
    for (const std::string& name : names) {
        out << " - " << name << '\n';
    }
    out << '\n';
}

void DebugExport::ExportStates(const State* state, const std::string& prefix, bool last) {
    out << GetTypeText(state->type) << "  " << prefix << (last ? "`-- " : "|-- ") << state->id << '\n';
    // Below an entry with later siblings the bar goes on, so the line reaches the next one; below
    // the last it turns into spaces. Both are four characters wide, like the branch marks.
    const std::string substatePrefix = prefix + (last ? "    " : "|   ");
    for (const State* substate : state->substates) {
        ExportStates(substate, substatePrefix, substate == state->substates.back());
    }
}

void DebugExport::ExportTransitionTable() {
    const auto row = [this](const std::string& source, const std::string& event, const std::string& guard,
                            const std::string& target, const std::string& action) {
        // setw holds for the next item only and is set anew for each cell, while left stays on the
        // stream. A longer value is not cut but pushes the rest of its row to the right.
        out << std::left << "| " << std::setw(40) << source << "| " << std::setw(35) << event << "| "
            << std::setw(35) << guard << "| " << std::setw(40) << target << "| " << std::setw(35) << action
            << "|\n";
    };
    out << "Transition Table\n\n";
    row("Source State", "Event", "Guard", "Target State", "Action");
    // The widths repeat those of the cells; change both together.
    out << "+-" << std::string(40, '-') << "+-" << std::string(35, '-') << "+-" << std::string(35, '-') << "+-"
        << std::string(40, '-') << "+-" << std::string(35, '-') << "+\n";
    for (const Transition* transition : model.transitions) {
        row(transition->source->id, transition->event, transition->guard,
            transition->target == nullptr ? std::string() : transition->target->id, transition->action);
    }
    out << '\n';
}

// Collects from the state and everything below it; the set belongs to the caller and grows across
// the calls.
void DebugExport::ExportActionsOfState(const State* state, std::set<std::string>& names) {
    InsertNamed(names, state->entryAction);
    InsertNamed(names, state->exitAction);
    for (const State* substate : state->substates) {
        ExportActionsOfState(substate, names);
    }
}

void DebugExport::ExportActivitiesOfState(const State* state, std::set<std::string>& names) {
    InsertNamed(names, state->doActivity);
    for (const State* substate : state->substates) {
        ExportActivitiesOfState(substate, names);
    }
}

}  // namespace zorix::componentFramework
