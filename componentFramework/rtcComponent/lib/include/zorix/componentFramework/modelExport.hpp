// Writing a state chart model as SCXML, PlantUML, state-machine-cat (smcat) or a debug listing.
//
// Names are written as they are, without escaping; the PlantUML and smcat formats write every
// ":" of a name as ".". Nothing here changes the model.
#pragma once

#include <zorix/componentFramework/export.hpp>
#include <zorix/componentFramework/modelManipulator.hpp>

#include <set>
#include <sstream>
#include <string>

namespace zorix::componentFramework {

// The whole document for "scxml", "puml", "smcat" or "debug" (compared case-sensitively).
// Throws ZorixException for any other format, and for a state type the debug listing does not know.
ZORIX_API std::stringstream Export(const StateMachine& model, const std::string& format);

// The name with every ":" replaced by ".".
ZORIX_API std::string FixName(std::string name);

class ZORIX_API ScXmlExport {
public:
    ScXmlExport(const StateMachine& model, std::stringstream& out);
    void ExportDocument();
    // One state, its subtree and its transitions.
    void ExportStates(const State* state, const std::string& indent);
    // The transitions leaving one state.
    void ExportTransitions(const State* state, const std::string& indent);

private:
    void ExportCustomAction(const std::string& action, const std::string& indent);

    const StateMachine& model;
    std::stringstream& out;
};

class ZORIX_API PlantUmlExport {
public:
    PlantUmlExport(const StateMachine& model, std::stringstream& out);
    void ExportDocument();
    // One state and its subtree.
    void ExportStates(const State* state, const std::string& indent);
    // The transitions leaving a state, except those into a final state.
    void ExportOutgoingTransitions(const State* state, const std::string& indent);
    // The transitions entering a final state.
    void ExportIncomingTransitions(const State* state, const std::string& indent);

private:
    void ExportStateBlock(const State* state, const std::string& indent);

    const StateMachine& model;
    std::stringstream& out;
};

class ZORIX_API SmCatExport {
public:
    SmCatExport(const StateMachine& model, std::stringstream& out);
    void ExportDocument();
    // One state and its subtree; `last` ends it with ";" instead of ",".
    void ExportStates(const State* state, const std::string& indent, bool last);
    // Every transition that has a target.
    void ExportTransitions();

private:
    std::string StateLabel(const State* state, const std::string& indent) const;

    const StateMachine& model;
    std::stringstream& out;
};

class ZORIX_API DebugExport {
public:
    DebugExport(const StateMachine& model, std::stringstream& out);
    void ExportDocument();
    // One line per state of the subtree, drawn as a tree.
    void ExportStates(const State* state, const std::string& prefix, bool last);
    void ExportTransitionTable();
    // Adds the entry and exit action names of the subtree to `names`.
    void ExportActionsOfState(const State* state, std::set<std::string>& names);
    // Adds the do-activity names of the subtree to `names`.
    void ExportActivitiesOfState(const State* state, std::set<std::string>& names);

private:
    void ExportSection(const std::string& heading, const std::set<std::string>& names);

    const StateMachine& model;
    std::stringstream& out;
};

}  // namespace zorix::componentFramework
