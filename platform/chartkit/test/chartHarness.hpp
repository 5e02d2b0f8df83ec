// Runs a chart whose actions, guards and activities record their calls into one trace.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "chartkit/interpreter.hpp"

namespace chartkit::test {

class ChartHarness {
public:
    // Every custom action name, cond and invoke id found in the chart gets a recording object.
    // Guards named in `trueGuards` hold, the others do not; actions and guards named in `throwing` throw.
    explicit ChartHarness(const std::string& chart, std::set<std::string> trueGuards = {},
                          std::set<std::string> throwing = {})
        : trueGuards_(std::move(trueGuards)), throwing_(std::move(throwing)) {
        AddObjectsFor(chart);
    }

    ~ChartHarness() {
        for (auto* action : actions_) {
            delete action;
        }
        for (auto* activity : activities_) {
            delete activity;
        }
    }

    void AddObjectsFor(const std::string& chart) {
        for (const auto& name : ValuesAfter(chart, " name=\"")) {
            actions_.push_back(new RecordingAction(name, *this));
        }
        for (const auto& name : ValuesAfter(chart, " cond=\"")) {
            actions_.push_back(new RecordingGuard(name, *this));
        }
        for (const auto& name : ValuesAfter(chart, "<invoke id=\"")) {
            activities_.push_back(new RecordingActivity(name, *this));
        }
    }

    // Trace after start: the calls made, then the status in brackets.
    std::string Start(const std::string& chart) {
        interpreter.Load(chart, "test.scxml", actions_, activities_, {});
        interpreter.Start();
        return TakeTrace();
    }

    // Trace of one event: the calls made, then the status in brackets, or "rejected".
    std::string Send(const std::string& eventName) {
        names_.push_back(eventName);
        Event event(names_.back().c_str());
        bool accepted = interpreter.Process(event);
        if (!accepted) {
            trace_ += "rejected ";
        }
        return TakeTrace();
    }

    std::string TakeTrace() {
        std::string result = trace_ + "[" + interpreter.GetStatus(true) + "]";
        trace_.clear();
        return result;
    }

    Context context;
    std::list<Action*> actions_;
    std::list<Activity*> activities_;
    Interpreter interpreter{&context};

private:
    struct RecordingAction : Executable {
        RecordingAction(const std::string& id, ChartHarness& harness) : Executable(id), harness(harness) {}
        void execute(Context* context) override {
            const Event* event = context->GetCurrentEvent();
            harness.trace_ += getId();
            if (event) {
                harness.trace_.append("(").append(event->GetId()).append(")");
            }
            harness.trace_ += ' ';
            if (harness.throwing_.count(getId())) {
                throw std::runtime_error("failing action");
            }
        }
        ChartHarness& harness;
    };

    struct RecordingGuard : Condition {
        RecordingGuard(const std::string& id, ChartHarness& harness) : Condition(id), harness(harness) {}
        bool evaluate(Context*) override {
            if (harness.throwing_.count(getId())) {
                throw std::runtime_error("failing guard");
            }
            return harness.trueGuards_.count(getId()) != 0;
        }
        ChartHarness& harness;
    };

    struct RecordingActivity : Activity {
        RecordingActivity(const std::string& id, ChartHarness& harness) : Activity(id), harness(harness) {}
        void start(Context*) override { harness.trace_ += "start:" + getId() + " "; }
        void stop(Context*) override { harness.trace_ += "stop:" + getId() + " "; }
        ChartHarness& harness;
    };

    // Every quoted value that follows `opening` (which ends with the opening quote).
    static std::set<std::string> ValuesAfter(const std::string& text, const std::string& opening) {
        std::set<std::string> found;
        for (auto at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
            const auto begin = at + opening.size();
            const auto end = text.find('"', begin);
            if (end != std::string::npos) {
                found.insert(text.substr(begin, end - begin));
            }
        }
        return found;
    }

    std::set<std::string> trueGuards_;
    std::set<std::string> throwing_;
    std::list<std::string> names_;
    std::string trace_;
};

// Wraps states into a document whose custom actions use the prefix "x".
inline std::string Chart(const std::string& body, const std::string& rootAttributes = "") {
    return R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" xmlns:x="urn:test" version="1.0")" +
           (rootAttributes.empty() ? "" : " " + rootAttributes) + ">" + body + "</scxml>";
}

}  // namespace chartkit::test
