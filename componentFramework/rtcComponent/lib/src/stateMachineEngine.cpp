#include <zorix/componentFramework/stateMachineEngine.hpp>

#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/threadActivity.hpp>
#include <zorix/logging/logging.hpp>

#include <chartkit/replaceRules.hpp>
#include <kiln/callbacks.hpp>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <csignal>

#include "failureReport.hpp"

namespace zorix::componentFramework {

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        ZORIX_THROW("ReplaceAll: the text to replace must not be empty");
    }
    for (auto position = text.find(from); position != std::string::npos;
         position = text.find(from, position + to.size())) {
        text.replace(position, from.size(), to);
    }
    return text;
}

StateMachineEngine::MyEventListener::MyEventListener(kiln::SMAdapter& adapter) : adapter(adapter) {}

StateMachineEngine::MyEventListener::~MyEventListener() = default;

void StateMachineEngine::MyEventListener::RegisterCallback(std::function<void(const std::string&)> handler) {
    this->handler = std::move(handler);
}

void StateMachineEngine::MyEventListener::notifyEvent(chartkit::Event*) {
    try {
        std::string status = adapter.GetStatus();
        if (status == lastStatus) {
            return;
        }
        handler(status);
        lastStatus = std::move(status);
    } catch (...) {
        detail::ReportFailure("State change handler failed");
    }
}

StateMachineEngine::StateMachineEngine()
    : logger(GetLogger("zorix")),
      adapter(runLoop, &context, queue),
      listener(std::make_unique<MyEventListener>(adapter)) {}

StateMachineEngine::~StateMachineEngine() {
    for (chartkit::Action* callback : callbacks) {
        delete callback;
    }
    for (chartkit::Activity* activity : activities) {
        delete activity;
    }
}

void StateMachineEngine::RegisterModel(const std::string& first, const std::string& second) {
    model = {first, second};
}

void StateMachineEngine::AppendModel(const std::string& first, const std::string& second) {
    appendedModels.emplace_back(first, second);
}

void StateMachineEngine::RegisterAction(const std::string& name, ActionMethod action) {
    RefuseLateRegistration("action '" + name + "'");
    auto earlier = std::find_if(callbacks.begin(), callbacks.end(),
                                [&name](const chartkit::Action* callback) { return callback->getId() == name; });
    if (earlier != callbacks.end()) {
        delete *earlier;
        callbacks.erase(earlier);
    }
    callbacks.push_back(new kiln::ActionCallback(name, [name, action = std::move(action)](chartkit::Context* context) {
        try {
            action(context);
        } catch (...) {
            detail::ReportFailure("Action '{}' failed", name);
        }
    }));
}

void StateMachineEngine::RegisterGuard(const std::string& name, GuardMethod guard) {
    RefuseLateRegistration("guard '" + name + "'");
    callbacks.push_back(new kiln::GuardCallback(name, [name, guard = std::move(guard)](chartkit::Context* context) {
        try {
            return guard(context);
        } catch (...) {
            detail::ReportFailure("Guard '{}' failed", name);
            return false;
        }
    }));
}

void StateMachineEngine::RegisterActivity(const std::string& name, std::function<void(kiln::StopToken)> work,
                                          std::function<void()> onDone,
                                          std::function<void(std::exception_ptr)> onError) {
    RefuseLateRegistration("activity '" + name + "'");
    activities.push_back(new ThreadActivity(name, std::move(work), std::move(onDone), std::move(onError)));
}

void StateMachineEngine::RegisterRejectHandler(const std::string& eventId, RejectMethod handler) {
    adapter.RegisterRejectHandler(
        eventId, [eventId, handler = std::move(handler)](const kiln::AnyEvent& event, const std::string& status) {
            try {
                handler(event, status);
            } catch (...) {
                detail::ReportFailure("Reject handler for '{}' failed", eventId);
            }
        });
}

void StateMachineEngine::RegisterStateChangeHandler(std::function<void(const std::string&)> handler) {
    listener->RegisterCallback(std::move(handler));
}

void StateMachineEngine::RegisterExitEvent(std::unique_ptr<kiln::AnyEvent> event) { exitEvent = std::move(event); }

void StateMachineEngine::PostEvent(kiln::SharedEvent event) {
    if (!event) {
        ZORIX_THROW("StateMachineEngine: cannot post a null event");
    }
    LOG4CPLUS_DEBUG(logger, "POST event " << event->GetId());
    adapter.PostEvent(std::move(event));
}

void StateMachineEngine::Work() {
    LOG4CPLUS_DEBUG(logger, "StateMachineEngine::Work() Start");
    if (!exitEvent) {
        ZORIX_THROW("StateMachineEngine: No exit event registered!");
    }
    signalHandler = std::make_unique<kiln::Signal>(runLoop, adapter, std::move(exitEvent));
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        signalHandler->Add(signalNumber);
    }
    signalHandler->Install();

    loading = true;
    adapter.SetStatusRepresentation(true);
    adapter.LoadFromString(model.first, model.second, &callbacks, &activities, chartkit::ReplaceRules());
    for (const auto& [first, second] : appendedModels) {
        adapter.AppendFromString(first, second, &callbacks, &activities, chartkit::ReplaceRules());
    }
    adapter.AddEventListener(listener.get());
    LOG4CPLUS_DEBUG(logger, "StateMachineEngine::Work() Loaded");

    adapter.Start();
    runLoop.run();
    adapter.Stop();
    LOG4CPLUS_DEBUG(logger, "StateMachineEngine::Work() Done");
}

void StateMachineEngine::Stop() { runLoop.stop(); }

std::string StateMachineEngine::GetState() { return ReplaceAll(adapter.GetStatus(), " ", ";"); }

void StateMachineEngine::RefuseLateRegistration(const std::string& what) const {
    if (loading) {
        ZORIX_THROW("StateMachineEngine: cannot register " + what + " once Work() has loaded the model");
    }
}

}  // namespace zorix::componentFramework
