// The events that travel to a state machine, and how an action reads the one being processed.
#pragma once

#include <kiln/export.hpp>

#include <memory>

#include "chartkit/context.hpp"
#include "chartkit/event.hpp"

namespace kiln {

// Base of every event posted to an SMAdapter. The id is kept as a pointer, not copied: it must
// outlive the event (a string literal, as a rule).
class KILN_API AnyEvent : public chartkit::Event {
public:
    explicit AnyEvent(const char* id) : chartkit::Event(id) {}

    // Returns a new event of the same type and content, owned by the caller.
    virtual AnyEvent* Clone() const { return new AnyEvent(*this); }
};

using SharedEvent = std::shared_ptr<const AnyEvent>;

// The event being processed when called from an action or guard, if it is a T; null otherwise
// (no event, an internal event such as done.state.X, or an event of another type).
template <typename T>
const T* GetLastEvent(chartkit::Context* context) {
    return context ? dynamic_cast<const T*>(context->GetCurrentEvent()) : nullptr;
}

}  // namespace kiln
