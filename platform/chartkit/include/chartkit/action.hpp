// Named executable content and conditions that a chart refers to by id.
#pragma once

#include <chartkit/export.hpp>

#include <string>

namespace chartkit {

class Context;

// Base of everything a chart names in a custom action element or a cond attribute.
class CHARTKIT_API Action {
public:
    explicit Action(std::string id) : id_(std::move(id)) {}
    virtual ~Action() = default;

    std::string getId() const { return id_; }

private:
    std::string id_;
};

// Run where a custom action element names its id. An exception ends the enclosing block of
// executable content and raises the internal event "error.execution".
class CHARTKIT_API Executable : public Action {
public:
    using Action::Action;
    virtual void execute(Context* context) = 0;
};

// Evaluated where a cond names its id. An exception counts as false and raises "error.execution".
class CHARTKIT_API Condition : public Action {
public:
    using Action::Action;
    virtual bool evaluate(Context* context) = 0;
};

}  // namespace chartkit
