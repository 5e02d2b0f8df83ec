#include <zorix/componentFramework/events.hpp>

namespace events {

#define ZORIX_DEFINE_COMMAND_EVENT(Name, Payload)                                      \
    Name::Name(const Request& request) : kiln::AnyEvent("events." #Name), request(request) {} \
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

}  // namespace

std::vector<EventDescriptor> listEvents() {
#define ZORIX_DESCRIBE_COMMAND_EVENT(Name, Payload) {"events." #Name, typeid(Name::Request), commandKind},
#define ZORIX_DESCRIBE_DONE_EVENT(Name) {"events." #Name, typeid(void), outcomeKind},
#define ZORIX_DESCRIBE_ERROR_EVENT(Name) {"events." #Name, typeid(std::exception_ptr), outcomeKind},
    return {ZORIX_STANDARD_EVENTS(ZORIX_DESCRIBE_COMMAND_EVENT, ZORIX_DESCRIBE_DONE_EVENT, ZORIX_DESCRIBE_ERROR_EVENT)};
}

}  // namespace events
