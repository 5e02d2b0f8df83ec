// The standard events of a component's state machine, which its model refers to by id.
//
// Each event's id is "events." followed by its class name. Command events carry the request of a
// received command, through which the command is answered; Done events report that a piece of
// work ended; Error events carry the exception it failed with. An action reaches the event it
// runs for with kiln::GetLastEvent<events::Init>(context), for example.
#pragma once

#include <zorix/componentFramework/export.hpp>

#include <kiln/anyEvent.hpp>
#include <kiln/pax/request.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace coreif {
class LogInfo;
}

// The catalogue in ascending order of id: COMMAND(name, argument kind), DONE(name), ERROR(name). The
// argument kind is the one of the command's operation in its interface table (None, Text or LogInfo);
// commandInterfaces.hpp checks that the two agree.
#define ZORIX_STANDARD_EVENTS(COMMAND, DONE, ERROR) \
    COMMAND(ClearAlerts, None)                      \
    COMMAND(Close, None)                            \
    COMMAND(Disable, None)                          \
    DONE(Done)                                      \
    COMMAND(Enable, None)                           \
    ERROR(Error)                                    \
    COMMAND(Exit, None)                             \
    COMMAND(GetState, None)                         \
    COMMAND(GetStatus, None)                        \
    COMMAND(GetVersion, None)                       \
    COMMAND(Idle, None)                             \
    COMMAND(Init, None)                             \
    COMMAND(Measure, Text)                          \
    DONE(MeasureDone)                               \
    ERROR(MeasureError)                             \
    COMMAND(Open, None)                             \
    COMMAND(Optimise, Text)                         \
    DONE(OptimiseDone)                              \
    ERROR(OptimiseError)                            \
    COMMAND(Recover, None)                          \
    COMMAND(Reset, None)                            \
    COMMAND(Resume, None)                           \
    COMMAND(Run, None)                              \
    COMMAND(SetLogLevel, LogInfo)                   \
    COMMAND(Stop, None)                             \
    COMMAND(Suspend, None)                          \
    COMMAND(Update, Text)                           \
    DONE(UpdateDone)                                \
    ERROR(UpdateError)

// The payload a command event's request carries for each argument kind.
#define ZORIX_EVENT_PAYLOAD_None void
#define ZORIX_EVENT_PAYLOAD_Text std::string
#define ZORIX_EVENT_PAYLOAD_LogInfo std::shared_ptr<coreif::LogInfo>

namespace events {

// A command event; a clone answers the same request.
#define ZORIX_DECLARE_COMMAND_EVENT(Name, Kind)                                          \
    class ZORIX_API Name : public kiln::AnyEvent {                                       \
    public:                                                                              \
        using Request = kiln::pax::Request<std::string, ZORIX_EVENT_PAYLOAD_##Kind>;     \
        explicit Name(const Request& request);                             \
        ~Name() override;                                                  \
        Name* Clone() const override;                                      \
        /* A copy that answers the same request. */                        \
        Request GetRequest() const { return request; }                     \
                                                                           \
    private:                                                               \
        Request request;                                                   \
    };

#define ZORIX_DECLARE_DONE_EVENT(Name)             \
    class ZORIX_API Name : public kiln::AnyEvent { \
    public:                                        \
        Name();                                    \
        ~Name() override;                          \
        Name* Clone() const override;              \
    };

// An error event; a clone shares the exception.
#define ZORIX_DECLARE_ERROR_EVENT(Name)                               \
    class ZORIX_API Name : public kiln::AnyEvent {                    \
    public:                                                           \
        explicit Name(const std::exception_ptr& error);               \
        ~Name() override;                                             \
        Name* Clone() const override;                                 \
        const std::exception_ptr& GetError() const { return error; } \
                                                                      \
    private:                                                          \
        std::exception_ptr error;                                     \
    };

ZORIX_STANDARD_EVENTS(ZORIX_DECLARE_COMMAND_EVENT, ZORIX_DECLARE_DONE_EVENT, ZORIX_DECLARE_ERROR_EVENT)

#undef ZORIX_DECLARE_COMMAND_EVENT
#undef ZORIX_DECLARE_DONE_EVENT
#undef ZORIX_DECLARE_ERROR_EVENT

struct ZORIX_API EventDescriptor {
    std::string id;
    // The type of the constructor's argument: the Request type of a command event, void for a
    // Done event, std::exception_ptr for an Error event.
    std::type_index payloadType;
    // 0 for command events, 1 for Done and Error events.
    std::uint32_t kind;
};

// The 29 standard events in ascending order of id, built anew on every call.
ZORIX_API std::vector<EventDescriptor> listEvents();

// Answers the request that a command event carries, whichever command it is. Returns false, answering
// nothing, for a null event, an event whose class is not one of the command event classes above
// (a class derived from one is not), or a request answered before.
ZORIX_API bool AnswerCommand(const kiln::AnyEvent* event, const std::string& reply);

// Fails the request that a command event carries with `error`; returns false as AnswerCommand does.
ZORIX_API bool FailCommand(const kiln::AnyEvent* event, std::exception_ptr error);

}  // namespace events
