/*
 * Runs a state chart on one event loop and connects it to the component's callbacks. Models,
 * actions, guards and activities are first collected in Impl; Work() then hands them to the
 * adapter, starts the chart and blocks in the loop until it ends. Events from PostEvent() go
 * through the adapter, and the listener passes a changed status text to the state change handler.
 * Exceptions from actions, guards and handlers are caught and reported, so they do not unwind into
 * the chart. An exit event has to be registered before Work(), and actions, guards and activities
 * before it loads the model.
 */
#include <zorix/componentFramework/stateMachineEngine.hpp>

#include <zorix/componentFramework/events.hpp>
#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/threadActivity.hpp>
#include <zorix/logging/logging.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <affine/thread.hpp>
#include <chartkit/action.hpp>
#include <chartkit/activity.hpp>
#include <chartkit/eventQueue.hpp>
#include <chartkit/replaceRules.hpp>
#include <kiln/callbacks.hpp>
#include <kiln/signal.hpp>
#include <kiln/smAdapter.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <string_view>
#include <list>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "failureReport.hpp"

namespace zorix::componentFramework {

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        ZORIX_THROW("ReplaceAll: the text to replace must not be empty");
    }
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text does not loop forever: replacing "a" with "aa" in "aba" gives "aabaa".
    for (auto position = text.find(from); position != std::string::npos;
         position = text.find(from, position + to.size())) {
        text.replace(position, from.size(), to);
    }
    return text;
}

namespace {

// A command whose action failed is answered with the action's failure, so that its client learns why
// instead of waiting for a reply that never comes.
void FailCurrentCommand(chartkit::Context* context, const std::string& action) {
    const auto* event = dynamic_cast<const kiln::AnyEvent*>(context ? context->GetCurrentEvent() : nullptr);
    if (event == nullptr) {
        return;
    }
    std::string cause;
    try {
        // Rethrows the exception being handled to read its text, so this function may only be
        // called from inside a catch block; elsewhere a bare throw ends the process.
        throw;
    } catch (const std::exception& error) {
        cause = error.what();
    } catch (...) {
        cause = "an exception that is not a std::exception";
    }
    events::FailCommand(event, std::make_exception_ptr(std::runtime_error(
                                   fmt::format("Action '{}' failed while handling it: {}", action, cause))));
}

}  // namespace

StateMachineEngine::MyEventListener::MyEventListener(kiln::SMAdapter& adapter) : adapter(adapter) {}

StateMachineEngine::MyEventListener::~MyEventListener() = default;

void StateMachineEngine::MyEventListener::RegisterCallback(std::function<void(const std::string&)> handler) {
    this->handler = std::move(handler);
}

// Most events leave the active states as they were, so the version spares building the status text.
void StateMachineEngine::MyEventListener::notifyEvent(chartkit::Event*) {
    try {
        const std::uint64_t version = adapter.GetStatusVersion();
        if (version == lastVersion) {
            return;
        }
        const std::string& status = adapter.GetStatus();
        // A new version may still carry the same text, and the handler is called only for a
        // different one. Both remembered values are set after it returns, so a handler that throws
        // is tried again at the next event.
        if (status != lastStatus) {
            handler(status);
            lastStatus = status;
        }
        lastVersion = version;
    } catch (...) {
        detail::ReportFailure("State change handler failed");
    }
}

struct StateMachineEngine::Impl {
    Impl()
        : logger(GetLogger("zorix")),
          adapter(runLoop, &context, queue),
          listener(std::make_unique<MyEventListener>(adapter)) {}

    // The engine owns the callbacks and activities; the adapter only looks them up.
    ~Impl() {
        for (chartkit::Action* callback : callbacks) {
            delete callback;
        }
        for (chartkit::Activity* activity : activities) {
            delete activity;
        }
    }

    // Work() passes the adapter pointers to the callback and activity lists, and RegisterAction()
    // deletes an action it replaces, so the lists must not change after that.
    void RefuseLateRegistration(const std::string& what) const {
        if (loading) {
            ZORIX_THROW("StateMachineEngine: cannot register " + what + " once Work() has loaded the model");
        }
    }

    log4cplus::Logger& logger;
    // The loop, the context and the queue are declared before the adapter because it is
    // constructed from them; they are also destroyed after it.
    boost::asio::io_context runLoop;
    chartkit::Context context;
    chartkit::EventQueue queue;
    kiln::SMAdapter adapter;
    std::unique_ptr<kiln::Signal> signalHandler;
    std::unique_ptr<MyEventListener> listener;
    std::unique_ptr<kiln::AnyEvent> exitEvent;
    std::pair<std::string, std::string> model;
    std::list<std::pair<std::string, std::string>> appendedModels;
    std::list<chartkit::Action*> callbacks;
    std::list<chartkit::Activity*> activities;
    bool loading = false;
};

StateMachineEngine::StateMachineEngine() : impl(std::make_unique<Impl>()) {}

StateMachineEngine::~StateMachineEngine() = default;

// A later call replaces the main model, while AppendModel() collects its models in call order.
// Both are read when Work() loads them.
void StateMachineEngine::RegisterModel(const std::string& first, const std::string& second) {
    impl->model = {first, second};
}

void StateMachineEngine::AppendModel(const std::string& first, const std::string& second) {
    impl->appendedModels.emplace_back(first, second);
}

void StateMachineEngine::RegisterAction(const std::string& name, ActionMethod action) {
    impl->RefuseLateRegistration("action '" + name + "'");
    // Registering a name again replaces the earlier callback. Guards sit in the same list, so
    // their names are compared too.
    auto earlier = std::find_if(impl->callbacks.begin(), impl->callbacks.end(),
                                [&name](const chartkit::Action* callback) { return callback->getId() == name; });
    if (earlier != impl->callbacks.end()) {
        delete *earlier;
        impl->callbacks.erase(earlier);
    }
    impl->callbacks.push_back(
        new kiln::ActionCallback(name, [name, action = std::move(action)](chartkit::Context* context) {
            try {
                action(context);
            } catch (...) {
                detail::ReportFailure("Action '{}' failed", name);
                // Has to stay inside this handler, because FailCurrentCommand() rethrows the
                // current exception to learn the cause.
                FailCurrentCommand(context, name);
            }
        }));
}

void StateMachineEngine::RegisterGuard(const std::string& name, GuardMethod guard) {
    impl->RefuseLateRegistration("guard '" + name + "'");
    impl->callbacks.push_back(
        new kiln::GuardCallback(name, [name, guard = std::move(guard)](chartkit::Context* context) {
            try {
                return guard(context);
            } catch (...) {
                detail::ReportFailure("Guard '{}' failed", name);
                // A guard that throws counts as false, so its transition is not taken.
                return false;
            }
        }));
}

// The work, onDone and onError run on the activity's own thread, not on the one running the loop,
// so state they share with actions needs synchronisation.
void StateMachineEngine::RegisterActivity(const std::string& name, std::function<void(kiln::StopToken)> work,
                                          std::function<void()> onDone,
                                          std::function<void(std::exception_ptr)> onError) {
    impl->RefuseLateRegistration("activity '" + name + "'");
    impl->activities.push_back(new ThreadActivity(name, std::move(work), std::move(onDone), std::move(onError)));
}

void StateMachineEngine::RegisterRejectHandler(const std::string& eventId, RejectMethod handler) {
    impl->adapter.RegisterRejectHandler(
        eventId, [eventId, handler = std::move(handler)](const kiln::AnyEvent& event, const std::string& status) {
            try {
                handler(event, status);
            } catch (...) {
                detail::ReportFailure("Reject handler for '{}' failed", eventId);
            }
        });
}

void StateMachineEngine::RegisterStateChangeHandler(std::function<void(const std::string&)> handler) {
    impl->listener->RegisterCallback(std::move(handler));
}

void StateMachineEngine::RegisterExitEvent(std::unique_ptr<kiln::AnyEvent> event) {
    impl->exitEvent = std::move(event);
}

void StateMachineEngine::PostEvent(kiln::SharedEvent event) {
    // Checked first because the log line below already dereferences the event.
    if (!event) {
        ZORIX_THROW("StateMachineEngine: cannot post a null event");
    }
    LOG4CPLUS_DEBUG(impl->logger, "POST event " << event->GetId());
    impl->adapter.PostEvent(std::move(event));
}

namespace {

// Where Work() runs the chart, set by the host rather than the component's command line: the CPUs of
// ZORIX_WORK_CPUS ("0,2-3") and the SCHED_FIFO priority of ZORIX_WORK_PRIORITY (1 to 99).
affine::NumaPolicies WorkThreadPolicies() {
    affine::NumaPolicies policies;
    if (const char* cpus = std::getenv("ZORIX_WORK_CPUS"); cpus != nullptr && *cpus != '\0') {
        try {
            policies.cpuAffinity = affine::ParseCpuList(cpus);
        } catch (const std::invalid_argument& error) {
            ZORIX_THROW(std::string("StateMachineEngine: ZORIX_WORK_CPUS must name CPUs: ") + error.what());
        }
    }
    if (const char* priority = std::getenv("ZORIX_WORK_PRIORITY"); priority != nullptr && *priority != '\0') {
        try {
            policies.schedulingPriority = affine::ParsePriority(priority);
        } catch (const std::invalid_argument&) {
            ZORIX_THROW("StateMachineEngine: ZORIX_WORK_PRIORITY must be a real-time priority from 1 to 99, not '" +
                        std::string(priority) + "'");
        }
    }
    return policies;
}

void PlaceWorkThread() {
    // Parsed outside the try block, so a malformed variable keeps its own message; a failure to
    // apply the policies names both variables, as either may be the cause.
    const affine::NumaPolicies policies = WorkThreadPolicies();
    try {
        affine::PlaceCurrentThread("Work", policies);
    } catch (const std::system_error& error) {
        ZORIX_THROW(std::string("StateMachineEngine: ZORIX_WORK_CPUS or ZORIX_WORK_PRIORITY cannot be applied: ") +
                    error.what());
    }
}

}  // namespace

void StateMachineEngine::Work() {
    LOG4CPLUS_DEBUG(impl->logger, "StateMachineEngine::Work() Start");
    if (!impl->exitEvent) {
        ZORIX_THROW("StateMachineEngine: No exit event registered!");
    }
    // Runs before the exit event is moved away and loading is set, so once a bad setting is
    // corrected, Work() can be called again.
    PlaceWorkThread();
    impl->signalHandler = std::make_unique<kiln::Signal>(impl->runLoop, impl->adapter, std::move(impl->exitEvent));
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        impl->signalHandler->Add(signalNumber);
    }
    impl->signalHandler->Install();

    // Set before the adapter receives the lists, so that no action, guard or activity registered
    // from here on can alter them.
    impl->loading = true;
    impl->adapter.SetStatusRepresentation(true);
    impl->adapter.LoadFromString(impl->model.first, impl->model.second, &impl->callbacks, &impl->activities,
                                 chartkit::ReplaceRules());
    for (const auto& [first, second] : impl->appendedModels) {
        impl->adapter.AppendFromString(first, second, &impl->callbacks, &impl->activities, chartkit::ReplaceRules());
    }
    impl->adapter.AddEventListener(impl->listener.get());
    LOG4CPLUS_DEBUG(impl->logger, "StateMachineEngine::Work() Loaded");

    impl->adapter.Start();
    // Blocks until the loop is stopped or runs out of work. The adapter is stopped only
    // afterwards, when this thread no longer runs any of the loop's handlers.
    impl->runLoop.run();
    impl->adapter.Stop();
    LOG4CPLUS_DEBUG(impl->logger, "StateMachineEngine::Work() Done");
}

// Returns without waiting. Work() finishes the handler in progress and then leaves the loop;
// handlers still queued are not run.
void StateMachineEngine::Stop() { impl->runLoop.stop(); }

// States separated by spaces come out separated by semicolons: "On Idle" becomes "On;Idle". The
// state change handler receives the text with its spaces.
std::string StateMachineEngine::GetState() { return ReplaceAll(impl->adapter.GetStatus(), " ", ";"); }

// A command is listed if the adapter finds at least one candidate transition for it. Guards are
// passed on in the answer, not evaluated here.
std::vector<AcceptedCommand> StateMachineEngine::GetAcceptedCommands() const {
    constexpr std::uint32_t commandKind = 0;
    constexpr std::string_view eventPrefix = "events.";
    std::vector<AcceptedCommand> accepted;
    for (const events::EventDescriptor& descriptor : events::listEvents()) {
        if (descriptor.kind != commandKind) {
            continue;
        }
        std::vector<chartkit::CandidateTransition> candidates = impl->adapter.CandidatesFor(descriptor.id);
        if (candidates.empty()) {
            continue;
        }
        // Drops the prefix by its length without comparing it: "events.Load" becomes "Load". The
        // ids of commands must therefore start with it.
        AcceptedCommand command{descriptor.id.substr(eventPrefix.size()), {}};
        for (chartkit::CandidateTransition& candidate : candidates) {
            command.transitions.push_back(
                {std::move(candidate.source), std::move(candidate.targets), std::move(candidate.guard)});
        }
        accepted.push_back(std::move(command));
    }
    return accepted;
}

boost::future<std::string> StateMachineEngine::AnswerAcceptedCommands() {
    auto reply = std::make_shared<boost::promise<std::string>>();
    boost::future<std::string> answer = reply->get_future();
    // Posted behind the events already queued, whose drain was posted before, so the answer sees the
    // state they lead to.
    boost::asio::post(impl->runLoop, [this, reply] {
        try {
            reply->set_value(EncodeAcceptedCommands(GetAcceptedCommands()));
        } catch (...) {
            // Carries the failure to whoever waits for the answer instead of letting it escape
            // from the loop's run().
            reply->set_exception(boost::current_exception());
        }
    });
    // Becomes ready only once the loop has run the handler, so waiting for it on the loop's own
    // thread would block forever.
    return answer;
}

}  // namespace zorix::componentFramework
