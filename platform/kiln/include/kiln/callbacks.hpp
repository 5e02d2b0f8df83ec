// Actions and guards of a chart backed by std::function.
#pragma once

#include <kiln/export.hpp>

#include <functional>
#include <string>

#include "chartkit/action.hpp"

namespace kiln {

// Runs the stored function each time the chart executes the action. The function must not be
// empty: calling an empty std::function throws std::bad_function_call, at execution and not at
// construction.
class KILN_API ActionCallback : public chartkit::Executable {
public:
    ActionCallback(const std::string& id, std::function<void(chartkit::Context*)> action)
        : Executable(id), action_(std::move(action)) {}

    void execute(chartkit::Context* context) override { action_(context); }

private:
    std::function<void(chartkit::Context*)> action_;
};

// The counterpart for conditions: the stored function's result is the guard's result, and it must
// not be empty either.
class KILN_API GuardCallback : public chartkit::Condition {
public:
    GuardCallback(const std::string& id, std::function<bool(chartkit::Context*)> guard)
        : Condition(id), guard_(std::move(guard)) {}

    bool evaluate(chartkit::Context* context) override { return guard_(context); }

private:
    std::function<bool(chartkit::Context*)> guard_;
};

}  // namespace kiln
