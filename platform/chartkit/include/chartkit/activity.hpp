// Long-running work tied to the time a state is active (an <invoke> of the chart).
#pragma once

#include <chartkit/export.hpp>

#include <string>

namespace chartkit {

class Context;

class CHARTKIT_API Activity {
public:
    explicit Activity(const std::string& id) : id_(id) {}
    virtual ~Activity() = default;

    std::string getId() const { return id_; }

    // start() runs after the entry actions of the invoking state, stop() after its exit actions.
    virtual void start(Context* context) = 0;
    virtual void stop(Context* context) = 0;

private:
    std::string id_;
};

}  // namespace chartkit
