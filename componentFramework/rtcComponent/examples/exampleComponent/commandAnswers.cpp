/*
 * Answers a command event through its base class pointer. WithRequest finds the concrete event
 * type and hands its request to a callable, which sets a reply or an exception. The id list comes
 * from the same event catalogue, so both cover the same commands.
 */
#include "commandAnswers.hpp"

#include <zorix/componentFramework/events.hpp>

namespace zorix::examples {
namespace {

template <class Answer>
bool WithRequest(const kiln::AnyEvent* event, Answer answer) {
#define ZORIX_ANSWER_COMMAND(Name, Payload)                                 \
    if (const auto* command = dynamic_cast<const events::Name*>(event)) { \
        return answer(command->GetRequest());                              \
    }
#define ZORIX_NOT_A_COMMAND(Name)
    // Expands to one cast test per command and to nothing for the other two kinds of event, so
    // those, like a null pointer, fall through to false.
    ZORIX_STANDARD_EVENTS(ZORIX_ANSWER_COMMAND, ZORIX_NOT_A_COMMAND, ZORIX_NOT_A_COMMAND)
#undef ZORIX_ANSWER_COMMAND
#undef ZORIX_NOT_A_COMMAND
    return false;
}

}  // namespace

bool AnswerCommand(const kiln::AnyEvent* event, const std::string& reply) {
    return WithRequest(event, [&](auto request) { return request.SetReplyValue(reply); });
}

bool FailCommand(const kiln::AnyEvent* event, std::exception_ptr error) {
    return WithRequest(event, [&](auto request) { return request.SetException(error); });
}

const std::vector<std::string>& CommandEventIds() {
    static const std::vector<std::string> ids{
#define ZORIX_COMMAND_ID(Name, Payload) "events." #Name,
#define ZORIX_NOT_A_COMMAND(Name)
        ZORIX_STANDARD_EVENTS(ZORIX_COMMAND_ID, ZORIX_NOT_A_COMMAND, ZORIX_NOT_A_COMMAND)
#undef ZORIX_COMMAND_ID
#undef ZORIX_NOT_A_COMMAND
    };
    return ids;
}

}  // namespace zorix::examples
