// The example component's life cycle, built as a model and run from its SCXML export.
#pragma once

#include <memory>

#include <zorix/componentFramework/modelManipulator.hpp>

namespace zorix::examples {

// On (NotReady, Ready (Idle, Busy running the activity "Work", Disabled)) and Off, whose entry action
// "Shutdown" ends the component. Commands that change nothing answer with the actions "ReplyOk",
// "ReplyState", "ReplyStatus", "ReplyVersion" and "ApplyLogLevel".
std::unique_ptr<componentFramework::StateMachine> BuildLifeCycleModel();

}  // namespace zorix::examples
