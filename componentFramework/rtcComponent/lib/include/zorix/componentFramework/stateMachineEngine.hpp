// Runs a component's life-cycle state machine: an SCXML model on a Boost.Asio event loop.
#pragma once

#include <zorix/componentFramework/acceptedCommands.hpp>
#include <zorix/componentFramework/export.hpp>

#include <chartkit/context.hpp>
#include <chartkit/event.hpp>
#include <kiln/anyEvent.hpp>
#include <kiln/stopToken.hpp>

#include <boost/thread/future.hpp>

#include <exception>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiln {
class SMAdapter;
}

namespace zorix::componentFramework {

// Returns `text` with every occurrence of `from` replaced by `to`; inserted text is not searched
// again. Throws ZorixException when `from` is empty.
ZORIX_API std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// Register the model, callbacks, activities, handlers and the exit event, then call Work() on
// the thread that is to run the state machine. Only PostEvent and Stop may be called from other
// threads. Failures of registered callbacks are logged on the "zorix" logger and swallowed; a
// failing guard counts as false.
class ZORIX_API StateMachineEngine {
public:
    using ActionMethod = std::function<void(chartkit::Context*)>;
    using GuardMethod = std::function<bool(chartkit::Context*)>;
    using RejectMethod = std::function<void(const kiln::AnyEvent&, const std::string&)>;

    // Reports each change of the chart's status text to the state-change handler.
    class ZORIX_API MyEventListener : public chartkit::EventListener {
    public:
        explicit MyEventListener(kiln::SMAdapter& adapter);
        ~MyEventListener() override;

        void RegisterCallback(std::function<void(const std::string&)> handler);

        // Calls the handler when the status differs from the last one it accepted; a failing
        // (or missing) handler is reported and called again at the next event.
        void notifyEvent(chartkit::Event* event) override;

    private:
        kiln::SMAdapter& adapter;
        std::function<void(const std::string&)> handler;
        std::string lastStatus;
        // The adapter's status version of the last status accepted; none before the first.
        std::optional<std::uint64_t> lastVersion;
    };

    StateMachineEngine();
    ~StateMachineEngine();
    StateMachineEngine(const StateMachineEngine&) = delete;
    StateMachineEngine& operator=(const StateMachineEngine&) = delete;

    // `first` is the SCXML document, `second` the name it goes by in load errors.
    void RegisterModel(const std::string& first, const std::string& second);

    // A further SCXML document whose top-level states are added to the model's root (a state
    // of an existing id gains the document's transitions, actions and activities).
    void AppendModel(const std::string& first, const std::string& second);

    // Replaces an action or guard of the same name. The registrations below throw
    // ZorixException once Work() has begun loading the model.
    void RegisterAction(const std::string& name, ActionMethod action);

    // A later guard of the same name takes precedence over an earlier one.
    void RegisterGuard(const std::string& name, GuardMethod guard);

    // Runs `work` on a thread of its own while a state invoking `name` is active; see ThreadActivity.
    void RegisterActivity(const std::string& name, std::function<void(kiln::StopToken)> work,
                          std::function<void()> onDone, std::function<void(std::exception_ptr)> onError);

    // Called with an event of `eventId` that no transition accepted, and the status text.
    void RegisterRejectHandler(const std::string& eventId, RejectMethod handler);

    // Called with the status text (active atomic states separated by blanks) whenever it changes.
    void RegisterStateChangeHandler(std::function<void(const std::string&)> handler);

    // Posted when SIGINT, SIGTERM or SIGHUP arrives while Work() runs. Required by Work().
    void RegisterExitEvent(std::unique_ptr<kiln::AnyEvent> event);

    // Thread-safe. Throws ZorixException for a null event.
    void PostEvent(kiln::SharedEvent event);

    // Loads and starts the model and runs the event loop on this thread until Stop() or the
    // model reaching a top-level final state. Throws ZorixException without an exit event;
    // load errors (chartkit::LoadError) and event-loop errors propagate unchanged.
    void Work();

    // Thread-safe: makes Work() return after the event being processed.
    void Stop();

    // The status text with its blanks replaced by ";".
    std::string GetState();

    // The commands of the event catalogue (events::listEvents) that the current configuration accepts,
    // in catalogue order, each with the transitions it may take; guards are not evaluated. Call on the
    // state machine thread: from an action, a guard or a reject handler.
    std::vector<AcceptedCommand> GetAcceptedCommands() const;

    // Thread-safe: the reply to the GetAcceptedCommands command (EncodeAcceptedCommands), worked out on
    // the state machine thread once the events posted before have been processed. The future waits for
    // Work() to run the loop, and holds boost::broken_promise if the engine is destroyed first.
    boost::future<std::string> AnswerAcceptedCommands();

private:
    // The loop, the adapter and everything registered, in the order in which they are built.
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zorix::componentFramework
