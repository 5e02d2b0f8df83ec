// Answers the request that a command event carries, whichever command it is.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <kiln/anyEvent.hpp>

namespace zorix::examples {

// Returns false when the event carries no command request.
bool AnswerCommand(const kiln::AnyEvent* event, const std::string& reply);
bool FailCommand(const kiln::AnyEvent* event, std::exception_ptr error);

// Every command event id of the standard catalogue, for example "events.Init".
const std::vector<std::string>& CommandEventIds();

}  // namespace zorix::examples
