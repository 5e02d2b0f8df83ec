// Events as the interpreter sees them, and the observer called after each processed one.
#pragma once

#include <chartkit/export.hpp>

namespace chartkit {

// An event is a name only; subclasses carry payloads. The name is not copied: it must outlive the
// event (a string literal, as a rule).
class CHARTKIT_API Event {
public:
    explicit Event(const char* id) : id_(id) {}
    virtual ~Event() = default;

    const char* GetId() const { return id_; }

private:
    const char* id_;
};

class CHARTKIT_API EventListener {
public:
    virtual ~EventListener() = default;

    // Called after each external event has been processed (accepted or rejected), and once with a
    // null event after the initial configuration has been entered.
    virtual void notifyEvent(Event* event) = 0;
};

}  // namespace chartkit
