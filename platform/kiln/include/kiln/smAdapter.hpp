// Runs a chartkit state chart on a Boost.Asio event loop.
#pragma once

#include <kiln/export.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "chartkit/action.hpp"
#include "chartkit/activity.hpp"
#include "chartkit/context.hpp"
#include "chartkit/eventQueue.hpp"
#include "chartkit/event.hpp"
#include "chartkit/interpreter.hpp"
#include "chartkit/replaceRules.hpp"
#include "kiln/anyEvent.hpp"

namespace kiln {

// Events are processed one by one on the thread running the io_context; everything the chart
// calls (actions, guards, activity start and stop, listeners, reject handlers) runs there.
// When the chart enters a top-level final state, the io_context is stopped.
class KILN_API SMAdapter {
public:
    using RejectHandler = std::function<void(const AnyEvent&, const std::string&)>;

    // The context and queue must outlive the adapter.
    SMAdapter(boost::asio::io_context& ioContext, chartkit::Context* context, chartkit::EventQueue& queue);
    SMAdapter(const SMAdapter&) = delete;
    SMAdapter& operator=(const SMAdapter&) = delete;

    // true: GetStatus() lists the active atomic states; false: every active state.
    void SetStatusRepresentation(bool atomicStatesOnly);

    // `document` is the SCXML text, `documentName` names it in error messages. The lists are
    // searched for the ids the chart names and stay the caller's; they must outlive the adapter.
    // Throws chartkit::LoadError, or std::logic_error after Start().
    void LoadFromString(const std::string& document, const std::string& documentName,
                        std::list<chartkit::Action*>* actions, std::list<chartkit::Activity*>* activities,
                        const chartkit::ReplaceRules& rules);

    // Adds the top-level states of a further document to the root of the loaded chart.
    void AppendFromString(const std::string& document, const std::string& documentName,
                          std::list<chartkit::Action*>* actions, std::list<chartkit::Activity*>* activities,
                          const chartkit::ReplaceRules& rules);

    // The listener stays the caller's.
    void AddEventListener(chartkit::EventListener* listener);

    // Called with an event of this id that enabled no transition, and the status text.
    // A later registration for the same id replaces the earlier one.
    void RegisterRejectHandler(const std::string& eventId, RejectHandler handler);

    // Thread-safe. Throws std::invalid_argument for a null event.
    void PostEvent(SharedEvent event);

    // Active state ids in document order, separated by one blank. The text is the adapter's: it
    // changes with the next event processed.
    const std::string& GetStatus() const;

    // A count that grows whenever GetStatus() may change (the active states or their representation),
    // so that a listener learns of no change without reading the text.
    std::uint64_t GetStatusVersion() const;

    // The transitions an event of this id may take from the current configuration, guards not
    // evaluated (see chartkit::Interpreter::CandidatesFor). Call on the thread running the io_context.
    std::vector<chartkit::CandidateTransition> CandidatesFor(std::string_view eventId) const;

    // Enters the initial configuration and notifies the listeners once with a null event.
    void Start();

    // Exits every active state, so that running activities stop. Queued events are dropped.
    void Stop();

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };

    void ScheduleDrain();
    void DrainQueue();
    void Process(const chartkit::Event& event);
    void Reject(const chartkit::Event& event);
    void NotifyListeners(chartkit::Event* event);

    boost::asio::io_context& ioContext_;
    chartkit::EventQueue& queue_;
    chartkit::Interpreter interpreter_;
    bool atomicStatesOnly_ = true;
    std::uint64_t representationChanges_ = 0;
    std::vector<chartkit::EventListener*> listeners_;
    std::unordered_map<std::string, RejectHandler, NameHash, std::equal_to<>> rejectHandlers_;
    std::vector<chartkit::EventQueue::Entry> batch_;
    std::size_t nextInBatch_ = 0;
};

}  // namespace kiln
