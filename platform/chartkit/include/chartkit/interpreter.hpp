// Runs an SCXML state chart by the W3C algorithm: macrosteps of microsteps, eventless transitions,
// document-order conflict resolution, exit and entry order, done.state events.
#pragma once

#include <chartkit/export.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chartkit/action.hpp"
#include "chartkit/activity.hpp"
#include "chartkit/context.hpp"
#include "chartkit/event.hpp"
#include "chartkit/replaceRules.hpp"

namespace chartkit {

// A transition that an event may take from the current configuration: the ids of its source state
// and of its targets (none for a transition that stays in its state), and the id of its guard (empty
// for none), which was not evaluated.
struct CandidateTransition {
    std::string source;
    std::vector<std::string> targets;
    std::string guard;

    bool operator==(const CandidateTransition&) const = default;
};

// Supported: <scxml initial name version>, <state id initial>, <parallel id>, <final id>, <initial>,
// <transition event cond target type>, <onentry>, <onexit>, <invoke id>, and custom actions: any
// element outside the SCXML namespace, named by its name attribute. A cond names a Condition, a
// custom action an Executable, an invoke an Activity, all looked up by id in the lists handed to
// Load (the latest entry of an id wins). Anything else is refused with a LoadError. Beyond the
// W3C schema, <scxml> may hold <initial> and <transition> (a transition of the whole chart).
//
// Not thread-safe: every call must come from one thread at a time.
class CHARTKIT_API Interpreter {
public:
    explicit Interpreter(Context* context);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // `documentName` names the document in error messages. The lists stay the caller's and must
    // outlive the interpreter. Throws LoadError, or std::logic_error once started.
    void Load(const std::string& document, const std::string& documentName, const std::list<Action*>& actions,
              const std::list<Activity*>& activities, const ReplaceRules& rules);

    // Adds the top-level states of a further document to the root. A top-level state whose id
    // exists already extends that state instead: its transitions, entry and exit actions and
    // activities are added after the existing ones. Throws LoadError, leaving the chart as it was,
    // or std::logic_error when nothing is loaded yet or once started.
    void Append(const std::string& document, const std::string& documentName, const std::list<Action*>& actions,
                const std::list<Activity*>& activities, const ReplaceRules& rules);

    // Enters the initial configuration. Throws std::logic_error when nothing is loaded or when
    // started before.
    void Start();

    // Processes one external event and the macrostep it causes. Returns false when the event
    // enables no transition or the chart is not running. The macrostep runs even then, so that the
    // error.execution of a guard that threw is handled before the next external event.
    bool Process(const Event& event);

    // Exits every active state (exit actions, then activities stopped), deepest and latest first.
    void Stop();

    // True between Start() and reaching a top-level final state or Stop().
    bool IsRunning() const;

    // True once a top-level final state has been entered.
    bool IsFinished() const;

    // Ids of the active states in document order, separated by one blank: only the atomic ones
    // (states without children) when `atomicOnly`, otherwise every active state.
    const std::string& GetStatus(bool atomicOnly) const;

    // A count that grows whenever a state is entered or exited, so that an unchanged count tells that
    // the status is unchanged without building its text.
    std::uint64_t GetConfigurationVersion() const;

    // The transitions an event named `eventName` may take now, matched as Process() matches them (W3C
    // descriptors, prefixes and "*") but with no guard evaluated: for each active atomic state, the
    // matching transitions of the state and of its ancestors, innermost first and in document order,
    // up to the first one without a guard. Each transition appears once; none when the chart is not
    // running. Calls nothing of the chart.
    std::vector<CandidateTransition> CandidatesFor(std::string_view eventName) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace chartkit
