#include <zorix/componentFramework/commandRequestor.hpp>

#include <zorix/componentFramework/commandInterfaces.hpp>
#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>

#include <orka/relay/relay.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace zorix::componentFramework {

namespace {

using Handler = CommandRequestor::Handler;
using QoSList = std::vector<std::shared_ptr<orka::relay::rr::qos::QoS>>;

// The clients of one command URI, one per interface, made in the order of the interface table and
// destroyed in reverse.
struct Clients {
    Clients(orka::relay::PaxFactory& factory, const std::string& uriText, const QoSList& qos,
            const std::map<std::string, std::string>& properties) {
#define ZORIX_MAKE_CLIENT(Module, Interface, Operations) \
    Interface##Client = MakeClient<Module::Interface##Async>(factory, uriText + #Interface, qos, properties);
        ZORIX_COMMAND_INTERFACES(ZORIX_MAKE_CLIENT)
#undef ZORIX_MAKE_CLIENT
    }

    template <class Client>
    static std::unique_ptr<Client> MakeClient(orka::relay::PaxFactory& factory, const std::string& serviceUriText,
                                              const QoSList& qos, const std::map<std::string, std::string>& properties) {
        const network::uri serviceUri(serviceUriText);
        return factory.getClient<Client>(serviceUri.string(), qos, properties);
    }

#define ZORIX_CLIENT_MEMBER(Module, Interface, Operations) std::unique_ptr<Module::Interface##Async> Interface##Client;
    ZORIX_COMMAND_INTERFACES(ZORIX_CLIENT_MEMBER)
#undef ZORIX_CLIENT_MEMBER
};

template <class Client>
using ClientMember = std::unique_ptr<Client> Clients::*;

// The handler of an operation that takes no argument: the text is ignored. Each call uses the clients
// that `source` has at that moment.
template <class Source, class Client, class Interface>
Handler MakeHandler(Source* source, ClientMember<Client> client, boost::future<std::string> (Interface::*operation)()) {
    return [source, client, operation](const std::string&) {
        const auto clients = source->Current();
        return (((*clients).*client).get()->*operation)();
    };
}

// The handler of an operation that takes the argument text.
template <class Source, class Client, class Interface>
Handler MakeHandler(Source* source, ClientMember<Client> client,
                    boost::future<std::string> (Interface::*operation)(const std::string&)) {
    return [source, client, operation](const std::string& args) {
        const auto clients = source->Current();
        return (((*clients).*client).get()->*operation)(args);
    };
}

// The handler of an operation that takes a log-level record, read from {"logger": "...", "level":
// "..."}. Any other text is sent whole as the level of the empty logger name, so that a plain level
// word such as DEBUG works too.
template <class Source, class Client, class Interface>
Handler MakeHandler(Source* source, ClientMember<Client> client,
                    boost::future<std::string> (Interface::*operation)(std::shared_ptr<coreif::LogInfo>)) {
    return [source, client, operation](const std::string& args) {
        const auto clients = source->Current();
        Client* target = ((*clients).*client).get();
        try {
            return (target->*operation)(std::make_shared<LogInfo>(detail::ParseLogLevelArgument(args)));
        } catch (...) {
            return (target->*operation)(std::make_shared<LogInfo>("", args));
        }
    };
}

// The number of single-letter insertions, deletions and substitutions that turn one name into the
// other, letter case ignored.
std::size_t EditDistance(const std::string& from, const std::string& to) {
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    std::vector<std::size_t> previous(to.size() + 1);
    std::iota(previous.begin(), previous.end(), 0);
    std::vector<std::size_t> current(to.size() + 1);
    for (std::size_t i = 1; i <= from.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                   previous[j - 1] + (same(from[i - 1], to[j - 1]) ? 0 : 1)});
        }
        previous.swap(current);
    }
    return previous[to.size()];
}

// The names of the table, closest to `name` first and alphabetically among equals, separated by ", ".
std::string ClosestFirst(const std::string& name, const std::map<std::string, Handler>& commands) {
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (const auto& entry : commands) {
        ranked.emplace_back(EditDistance(name, entry.first), entry.first);
    }
    std::sort(ranked.begin(), ranked.end());
    std::string names;
    for (const auto& entry : ranked) {
        names += names.empty() ? entry.second : ", " + entry.second;
    }
    return names;
}

// What an older component answers for an operation it lacks, or for an interface it does not serve.
bool PredatesOperation(const std::string& description, const std::string& operation, const std::string& interface) {
    return description.find("offers no operation '" + operation + "'") != std::string::npos ||
           (description.starts_with("No service at '") && description.find(interface + "'") != std::string::npos);
}

// The reply of an Introspection operation; a component built before `operation` existed is told
// apart from other failures, which leave unchanged.
std::string ReadIntrospection(boost::future<std::string> reply, const std::string& operation,
                              const std::string& missingAbility, const std::string& instead) {
    try {
        return reply.get();
    } catch (const coreif::ExceptionErr&) {
        throw;
    } catch (const orka::relay::RelayException& error) {
        if (PredatesOperation(error.what(), operation, "Introspection")) {
            ZORIX_THROW(fmt::format("the component does not {}: it was built with a library older than {}; "
                                    "rebuild it with this one, or {} ({})",
                                    missingAbility, operation, instead, error.what()));
        }
        throw;
    }
}

}  // namespace

// The handlers of the command table send with the clients of the current command URI. A requestor
// that follows a registered component replaces them when the registry reports new URIs; clients in use
// by a send stay alive until it has sent.
struct CommandRequestor::Impl {
    Impl(const network::uri& uri, std::optional<std::chrono::milliseconds> replyTimeout,
         const std::map<std::string, std::string>& givenProperties)
        : uriText(uri.string()),
          properties(givenProperties),
          factory(&orka::relay::loadRelayForUri(uriText, properties)),
          qos(orka::relay::rr::qos::QoS::DEFAULT) {
        if (replyTimeout) {
            qos.push_back(std::make_shared<orka::relay::rr::qos::ReplyTime>(*replyTimeout));
        }
        clients = std::make_shared<Clients>(*factory, uriText, qos, properties);
    }

    std::shared_ptr<const Clients> Current() {
        std::lock_guard lock(mutex);
        if (refused) {
            std::rethrow_exception(refused);
        }
        if (movedTo) {
            uriText = movedTo->first.string();
            properties = std::move(movedTo->second);
            movedTo.reset();
            factory = &orka::relay::loadRelayForUri(uriText, properties);
            clients = std::make_shared<Clients>(*factory, uriText, qos, properties);
        }
        return clients;
    }

    // Called by the registry's watch: the clients are made again on the next send, with the public keys
    // of the new entry.
    void MoveTo(const network::uri& commands, std::map<std::string, std::string> newProperties) {
        std::lock_guard lock(mutex);
        refused = nullptr;
        if (commands.string() != uriText || newProperties != properties) {
            movedTo.emplace(commands, std::move(newProperties));
        } else {
            movedTo.reset();
        }
    }

    std::string uriText;
    std::map<std::string, std::string> properties;
    orka::relay::PaxFactory* factory;
    QoSList qos;
    std::map<std::string, Handler> commands;
    std::mutex mutex;
    // Called by the registry's watch for an entry that the client must not trust: every send fails with
    // the reason until the component registers again with an entry it trusts.
    void Refuse(std::exception_ptr reason) {
        std::lock_guard lock(mutex);
        refused = std::move(reason);
        movedTo.reset();
    }

    std::optional<std::pair<network::uri, std::map<std::string, std::string>>> movedTo;
    std::exception_ptr refused;
    std::shared_ptr<Clients> clients;
    // Declared last, so that the watch ends before what its callback touches.
    std::unique_ptr<ComponentWatch> watch;
};

LogInfo::LogInfo(const std::string& logger, const std::string& level) : logger(logger), level(level) {}
LogInfo::~LogInfo() = default;

std::unique_ptr<coreif::LogInfo> LogInfo::clone() const { return std::make_unique<LogInfo>(logger, level); }
bool LogInfo::keyEquals(const coreif::LogInfo&) const { return false; }
std::unique_ptr<coreif::LogInfo> LogInfo::cloneKey() const { return clone(); }
bool LogInfo::hasKey() const { return false; }
std::string LogInfo::getLevel() const { return level; }
void LogInfo::setLevel(const std::string& newLevel) { level = newLevel; }
std::string LogInfo::getLogger() const { return logger; }
void LogInfo::setLogger(const std::string& newLogger) { logger = newLogger; }

CommandRequestor::CommandRequestor(const network::uri& uri, std::optional<std::chrono::milliseconds> replyTimeout)
    : CommandRequestor(uri, replyTimeout, {}) {}

CommandRequestor::CommandRequestor(const network::uri& uri, std::optional<std::chrono::milliseconds> replyTimeout,
                                   const std::map<std::string, std::string>& properties)
    : impl(std::make_unique<Impl>(uri, replyTimeout, properties)) {
    RegisterStandardCommands();
}

CommandRequestor::CommandRequestor(std::shared_ptr<ServiceDiscovery> discovery, const std::string& identity,
                                   std::optional<std::chrono::milliseconds> replyTimeout)
    : CommandRequestor(std::move(discovery), identity, replyTimeout, {}) {}

CommandRequestor::CommandRequestor(std::shared_ptr<ServiceDiscovery> discovery, const std::string& identity,
                                   std::optional<std::chrono::milliseconds> replyTimeout,
                                   const std::map<std::string, std::string>& properties) {
    const ComponentEntry entry = discovery->ResolveComponent(identity);
    impl = std::make_unique<Impl>(entry.commands, replyTimeout, ClientProperties(identity, entry, properties));
    RegisterStandardCommands();
    // The watch first reports the entry just resolved, which needs no second look.
    impl->watch = discovery->WatchComponents(
        {identity}, [impl = impl.get(), properties, last = entry](const std::string& identity,
                                                                  const std::optional<ComponentEntry>& entry) mutable {
            if (!entry || *entry == last) {
                return;
            }
            last = *entry;
            try {
                impl->MoveTo(entry->commands, ClientProperties(identity, *entry, properties));
            } catch (const std::exception&) {
                impl->Refuse(std::current_exception());
            }
        });
}

void CommandRequestor::RegisterStandardCommands() {
#define ZORIX_REGISTER_COMMAND(Operation, Kind) \
    RegisterCommand(#Operation, MakeHandler(impl.get(), client, &Client::Operation));
#define ZORIX_REGISTER_COMMANDS(Module, Interface, Operations) \
    {                                                          \
        using Client = Module::Interface##Async;               \
        ClientMember<Client> client = &Clients::Interface##Client;                    \
        Operations(ZORIX_REGISTER_COMMAND)                     \
    }
    ZORIX_COMMAND_INTERFACES(ZORIX_REGISTER_COMMANDS)
#undef ZORIX_REGISTER_COMMAND
#undef ZORIX_REGISTER_COMMANDS
}

CommandRequestor::~CommandRequestor() = default;

LogInfo detail::ParseLogLevelArgument(const std::string& args) {
    nlohmann::json parsed = nlohmann::json::parse(args, nullptr, true, false);
    const std::string logger = parsed["logger"].get<std::string>();
    const std::string level = parsed["level"].get<std::string>();
    return LogInfo(logger, level);
}

void CommandRequestor::RegisterCommand(const std::string& name, Handler handler) {
    if (impl->commands.contains(name)) {
        ZORIX_THROW("Command '" + name + "' already registered");
    }
    impl->commands.emplace(name, std::move(handler));
}

boost::future<std::string> CommandRequestor::SendCommandAsync(const std::string& name, const std::string& args) {
    try {
        return impl->commands.at(name)(args);
    } catch (const std::out_of_range&) {
        if (impl->commands.contains(name)) {
            ZORIX_THROW("Command '" + name + "' not found");
        }
        ZORIX_THROW(fmt::format("Command '{}' not found; known commands, closest first: {}", name,
                                ClosestFirst(name, impl->commands)));
    }
}

std::string CommandRequestor::SendCommandSync(const std::string& name, const std::string& args) {
    boost::future<std::string> reply = SendCommandAsync(name, args);
    try {
        return reply.get();
    } catch (const coreif::ExceptionErr& error) {
        throw std::runtime_error(error.getDesc());
    } catch (const zorixif::ExceptionErr& error) {
        throw std::runtime_error(error.getDesc());
    }
}

std::vector<AcceptedCommand> CommandRequestor::GetAcceptedCommands() {
    try {
        return ReadAcceptedCommands(SendCommandAsync("GetAcceptedCommands", ""));
    } catch (const coreif::ExceptionErr& error) {
        throw std::runtime_error(error.getDesc());
    }
}

std::vector<AcceptedCommand> CommandRequestor::ReadAcceptedCommands(boost::future<std::string> reply) {
    return DecodeAcceptedCommands(ReadIntrospection(std::move(reply), "GetAcceptedCommands",
                                                    "tell which commands it accepts",
                                                    "send GetState and read its chart"));
}

std::string CommandRequestor::ReadModel(boost::future<std::string> reply) {
    return ReadIntrospection(std::move(reply), "GetModel", "serve its state chart",
                             "export its model with its -e option");
}

}  // namespace zorix::componentFramework
