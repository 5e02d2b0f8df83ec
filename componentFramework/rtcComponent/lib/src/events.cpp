/*
 * Expands one event list, ZORIX_STANDARD_EVENTS, three times: into the member functions of the
 * event classes, into a table that maps a command's class to the functions answering it, and into
 * the descriptors returned to callers. Answering starts from a plain kiln::AnyEvent pointer, finds
 * the table entry by the event's runtime type, and passes the reply or exception to the request
 * held in that event.
 */
#include <zorix/componentFramework/events.hpp>

#include <typeinfo>
#include <unordered_map>

namespace events {

// The parameter hides the member of the same name, so this->request is needed to set the text on
// the event's own request rather than on the argument.
#define ZORIX_DEFINE_COMMAND_EVENT(Name, Kind)                                        \
    Name::Name(const Request& request) : kiln::AnyEvent("events." #Name), request(request) { \
        this->request.SetUnansweredText("the component did not answer '" #Name "'");       \
    }                                                                                        \
    Name::~Name() = default;                                                           \
    Name* Name::Clone() const { return new Name(*this); }

#define ZORIX_DEFINE_DONE_EVENT(Name)           \
    Name::Name() : kiln::AnyEvent("events." #Name) {} \
    Name::~Name() = default;                    \
    Name* Name::Clone() const { return new Name(*this); }

#define ZORIX_DEFINE_ERROR_EVENT(Name)                                                        \
    Name::Name(const std::exception_ptr& error) : kiln::AnyEvent("events." #Name), error(error) {} \
    Name::~Name() = default;                                                                  \
    Name* Name::Clone() const { return new Name(*this); }

ZORIX_STANDARD_EVENTS(ZORIX_DEFINE_COMMAND_EVENT, ZORIX_DEFINE_DONE_EVENT, ZORIX_DEFINE_ERROR_EVENT)

namespace {

constexpr std::uint32_t commandKind = 0;
constexpr std::uint32_t outcomeKind = 1;

// How the request of one command event class is answered.
struct RequestAnswers {
    bool (*answer)(const kiln::AnyEvent& event, const std::string& reply);
    bool (*fail)(const kiln::AnyEvent& event, std::exception_ptr error);
};

// The casts are unchecked. They hold because FindAnswers picks an entry only when the event's
// runtime type is exactly Event. The lambdas capture nothing, so they convert to plain function
// pointers.
template <class Event>
constexpr RequestAnswers answersOf{
    [](const kiln::AnyEvent& event, const std::string& reply) {
        return static_cast<const Event&>(event).GetRequest().SetReplyValue(reply);
    },
    [](const kiln::AnyEvent& event, std::exception_ptr error) {
        return static_cast<const Event&>(event).GetRequest().SetException(std::move(error));
    },
};

// Found by the event's own class, so that any command costs one look-up.
const RequestAnswers* FindAnswers(const kiln::AnyEvent* event) {
#define ZORIX_COMMAND_ANSWERS(Name, Kind) {typeid(Name), answersOf<Name>},
#define ZORIX_NO_ANSWERS(Name)
    // Built on the first call and constant afterwards, so the returned pointers stay valid. A
    // class derived from a command event has its own typeid and would not be found.
    static const std::unordered_map<std::type_index, RequestAnswers> answers{
        ZORIX_STANDARD_EVENTS(ZORIX_COMMAND_ANSWERS, ZORIX_NO_ANSWERS, ZORIX_NO_ANSWERS)};
#undef ZORIX_COMMAND_ANSWERS
#undef ZORIX_NO_ANSWERS
    // Must come before typeid(*event), which throws std::bad_typeid for a null pointer to a
    // polymorphic class.
    if (event == nullptr) {
        return nullptr;
    }
    const auto found = answers.find(typeid(*event));
    return found == answers.end() ? nullptr : &found->second;
}

}  // namespace

std::vector<EventDescriptor> listEvents() {
// The names are built just as in the constructors above, and the two must stay equal: an entry Foo
// gives "events.Foo" in both.
#define ZORIX_DESCRIBE_COMMAND_EVENT(Name, Kind) {"events." #Name, typeid(Name::Request), commandKind},
#define ZORIX_DESCRIBE_DONE_EVENT(Name) {"events." #Name, typeid(void), outcomeKind},
#define ZORIX_DESCRIBE_ERROR_EVENT(Name) {"events." #Name, typeid(std::exception_ptr), outcomeKind},
    return {ZORIX_STANDARD_EVENTS(ZORIX_DESCRIBE_COMMAND_EVENT, ZORIX_DESCRIBE_DONE_EVENT, ZORIX_DESCRIBE_ERROR_EVENT)};
}

// False means a null event, one that is not a listed command, or a request whose SetReplyValue
// returned false; the caller cannot tell these apart.
bool AnswerCommand(const kiln::AnyEvent* event, const std::string& reply) {
    const RequestAnswers* answers = FindAnswers(event);
    return answers != nullptr && answers->answer(*event, reply);
}

bool FailCommand(const kiln::AnyEvent* event, std::exception_ptr error) {
    const RequestAnswers* answers = FindAnswers(event);
    // The error is moved only once an entry is found, since && stops at a null pointer.
    return answers != nullptr && answers->fail(*event, std::move(error));
}

}  // namespace events
