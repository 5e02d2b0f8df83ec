// What actions, guards and activities see of the running interpreter.
#pragma once

#include <chartkit/export.hpp>

#include "chartkit/event.hpp"

namespace chartkit {

class CHARTKIT_API Context {
public:
    // The event whose processing runs the current action or guard; null outside event processing
    // (initial entry, stop) and between events.
    const Event* GetCurrentEvent() const { return currentEvent_; }

    void SetCurrentEvent(const Event* event) { currentEvent_ = event; }

private:
    const Event* currentEvent_ = nullptr;
};

}  // namespace chartkit
