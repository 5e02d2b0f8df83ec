// A component's command interfaces: the table of them, and their services made from one handler.
#pragma once

#include <zorix/componentFramework/commandReplier.hpp>
#include <zorix/componentFramework/events.hpp>

#include <coreif/coreif.hpp>
#include <probeif/probeif.hpp>
#include <zorixif/zorixif.hpp>

#include <boost/thread/future.hpp>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The command interfaces as INTERFACE(module, name, operations), in the order in which
// CommandRequestor makes its clients; each module's header lists the operations of its interfaces.
#define ZORIX_COMMAND_INTERFACES(INTERFACE) \
    PROBEIF_INTERFACES(INTERFACE)           \
    COREIF_INTERFACES(INTERFACE)            \
    ZORIXIF_INTERFACES(INTERFACE)

namespace zorix::componentFramework {

// The name of a command as a template argument: handler.Command<"Init">().
template <std::size_t Size>
struct CommandName {
    constexpr CommandName(const char (&name)[Size]) { std::copy_n(name, Size, text); }
    constexpr std::string_view View() const { return {text, Size - 1}; }

    char text[Size];
};

namespace detail {

// The standard event of each command that has one.
template <CommandName Name>
struct CommandEventOf {};

#define ZORIX_COMMAND_EVENT_OF(Name, Kind)       \
    template <>                                  \
    struct CommandEventOf<#Name> {               \
        using type = events::Name;               \
        static constexpr std::string_view kind = #Kind; \
    };
#define ZORIX_NO_COMMAND(Name)
ZORIX_STANDARD_EVENTS(ZORIX_COMMAND_EVENT_OF, ZORIX_NO_COMMAND, ZORIX_NO_COMMAND)
#undef ZORIX_COMMAND_EVENT_OF
#undef ZORIX_NO_COMMAND

}  // namespace detail

// Whether a command has a standard event: HasCommandEvent<"Init"> holds, HasCommandEvent<"SetModes">
// does not.
template <CommandName Name>
concept HasCommandEvent = requires { typename detail::CommandEventOf<Name>::type; };

// The standard event of a command: CommandEvent<"Init"> is events::Init.
template <CommandName Name>
    requires HasCommandEvent<Name>
using CommandEvent = typename detail::CommandEventOf<Name>::type;

namespace detail {

// A command's standard event takes the argument kind of the command's operation.
template <CommandName Name>
constexpr bool EventTakesKind(std::string_view kind) {
    if constexpr (HasCommandEvent<Name>) {
        return CommandEventOf<Name>::kind == kind;
    } else {
        return true;
    }
}

#define ZORIX_CHECK_EVENT_KIND(Operation, Kind)                                   \
    static_assert(EventTakesKind<#Operation>(#Kind), "the standard event of " #Operation \
                                                     " must carry its command's argument kind " #Kind);
#define ZORIX_CHECK_EVENT_KINDS(Module, Interface, Operations) Operations(ZORIX_CHECK_EVENT_KIND)
ZORIX_COMMAND_INTERFACES(ZORIX_CHECK_EVENT_KINDS)
#undef ZORIX_CHECK_EVENT_KIND
#undef ZORIX_CHECK_EVENT_KINDS

// Whether a handler takes every command of interface I, or some of them; the check that fails the
// build naming each command a handler misses when it takes only some; and the service of I that
// hands each command to the handler.
template <class I, class Handler>
constexpr bool takesAllCommands = false;

template <class I, class Handler>
constexpr bool takesSomeCommand = false;

template <class I, class Handler>
struct TakesEveryCommandOfItsInterface;

template <class I, class Handler>
class CommandService;

#define ZORIX_COMMAND_TAKEN(Operation, Kind)                                                 \
    requires(ORKA_RELAY_PARAMETERS_##Kind) {                                                  \
        {                                                                                    \
            std::declval<Handler&>().template Command<#Operation>(ORKA_RELAY_ARGUMENTS_##Kind) \
        } -> std::convertible_to<boost::future<std::string>>;                                \
    }
#define ZORIX_TAKES_COMMAND(Operation, Kind) &&ZORIX_COMMAND_TAKEN(Operation, Kind)
#define ZORIX_TAKES_SOME_COMMAND(Operation, Kind) || ZORIX_COMMAND_TAKEN(Operation, Kind)
#define ZORIX_REQUIRE_COMMAND(Operation, Kind)                                                               \
    static_assert(ZORIX_COMMAND_TAKEN(Operation, Kind),                                                   \
                  "ServeCommands: the handler takes other commands of the interface of " #Operation         \
                  " but not " #Operation ": give it Command<\"" #Operation "\">, or it serves none of them");

#define ZORIX_HAND_COMMAND_OVER(Operation, Kind)                                      \
    boost::future<std::string> Operation(ORKA_RELAY_PARAMETERS_##Kind) override {    \
        return handler->template Command<#Operation>(ORKA_RELAY_ARGUMENTS_##Kind);    \
    }

#define ZORIX_COMMAND_SERVICE(Module, Interface, Operations)                                             \
    template <class Handler>                                                                             \
    constexpr bool takesAllCommands<Module::Interface, Handler> = true Operations(ZORIX_TAKES_COMMAND); \
                                                                                                         \
    template <class Handler>                                                                             \
    constexpr bool takesSomeCommand<Module::Interface, Handler> = false Operations(ZORIX_TAKES_SOME_COMMAND); \
                                                                                                         \
    template <class Handler>                                                                             \
    struct TakesEveryCommandOfItsInterface<Module::Interface, Handler> {                                 \
        Operations(ZORIX_REQUIRE_COMMAND)                                                                \
    };                                                                                                   \
                                                                                                         \
    template <class Handler>                                                                             \
    class CommandService<Module::Interface, Handler> final : public Module::Interface {                 \
    public:                                                                                              \
        explicit CommandService(std::shared_ptr<Handler> handler) : handler(std::move(handler)) {}       \
        Operations(ZORIX_HAND_COMMAND_OVER)                                                              \
                                                                                                         \
    private:                                                                                             \
        std::shared_ptr<Handler> handler;                                                                \
    };

ZORIX_COMMAND_INTERFACES(ZORIX_COMMAND_SERVICE)

#undef ZORIX_COMMAND_TAKEN
#undef ZORIX_TAKES_COMMAND
#undef ZORIX_TAKES_SOME_COMMAND
#undef ZORIX_REQUIRE_COMMAND
#undef ZORIX_HAND_COMMAND_OVER
#undef ZORIX_COMMAND_SERVICE

// Calls visit(std::type_identity<I>(), name) for each command interface I, in table order.
template <class Visit>
void ForEachCommandInterface(Visit&& visit) {
#define ZORIX_VISIT_INTERFACE(Module, Interface, Operations) visit(std::type_identity<Module::Interface>(), #Interface);
    ZORIX_COMMAND_INTERFACES(ZORIX_VISIT_INTERFACE)
#undef ZORIX_VISIT_INTERFACE
}

}  // namespace detail

// The names of the command interfaces that a handler serves, in table order: those all of whose
// commands it takes. A handler takes a command through a member function template
// Command<"Name">(...) that accepts the operation's argument (none, a const std::string&, or a
// std::shared_ptr<coreif::LogInfo>) and returns the future of the reply text.
template <class Handler>
std::vector<std::string> ServedInterfaces() {
    std::vector<std::string> names;
    detail::ForEachCommandInterface([&names]<class I>(std::type_identity<I>, const char* name) {
        if constexpr (detail::takesAllCommands<I, Handler>) {
            names.emplace_back(name);
        }
    });
    return names;
}

// Registers the services of ServedInterfaces<Handler>() on the replier's server, each at the path of
// the replier's URI followed by the interface name ("/cam1/" gives "/cam1/StdCmds"), all handing
// their commands to `handler`. A handler that takes some commands of an interface but not all of them
// does not compile: the error names each command it misses. Throws orka::relay::RelayException when a
// path has a service already.
template <class Handler>
void ServeCommands(CommandReplier& replier, const std::shared_ptr<Handler>& handler) {
    orka::relay::rr::Server& server = replier.GetServer();
    const std::string path(server.getUri().path());
    detail::ForEachCommandInterface([&]<class I>(std::type_identity<I>, const char* name) {
        if constexpr (detail::takesAllCommands<I, Handler>) {
            server.registerService<I>(path + name, std::make_shared<detail::CommandService<I, Handler>>(handler));
        } else if constexpr (detail::takesSomeCommand<I, Handler>) {
            static_cast<void>(sizeof(detail::TakesEveryCommandOfItsInterface<I, Handler>));
        }
    });
}

}  // namespace zorix::componentFramework
