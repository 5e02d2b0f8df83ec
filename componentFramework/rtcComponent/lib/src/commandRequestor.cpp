#include <zorix/componentFramework/commandRequestor.hpp>

#include <zorix/componentFramework/commandInterfaces.hpp>
#include <zorix/componentFramework/exceptions.hpp>

#include <orka/relay/relay.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>
#include <vector>

namespace zorix::componentFramework {

namespace {

using Handler = CommandRequestor::Handler;

// The handler of an operation that takes no argument: the text is ignored.
template <class Client, class Interface>
Handler MakeHandler(Client* client, boost::future<std::string> (Interface::*operation)()) {
    return [client, operation](const std::string&) { return (client->*operation)(); };
}

// The handler of an operation that takes the argument text.
template <class Client, class Interface>
Handler MakeHandler(Client* client, boost::future<std::string> (Interface::*operation)(const std::string&)) {
    return [client, operation](const std::string& args) { return (client->*operation)(args); };
}

// The handler of an operation that takes a log-level record, read from {"logger": "...", "level":
// "..."}. Any other text is sent whole as the level of the empty logger name, so that a plain level
// word such as DEBUG works too.
template <class Client, class Interface>
Handler MakeHandler(Client* client,
                    boost::future<std::string> (Interface::*operation)(std::shared_ptr<coreif::LogInfo>)) {
    return [client, operation](const std::string& args) {
        try {
            return (client->*operation)(std::make_shared<LogInfo>(detail::ParseLogLevelArgument(args)));
        } catch (...) {
            return (client->*operation)(std::make_shared<LogInfo>("", args));
        }
    };
}

}  // namespace

// The clients follow the interface table, so that they are made in its order and destroyed in
// reverse; the handlers of the command table point at them.
struct CommandRequestor::Impl {
    Impl(const network::uri& uri, std::optional<std::chrono::milliseconds> replyTimeout)
        : uriText(uri.string()),
          factory(orka::relay::loadRelayForUri(uriText, properties)),
          qos(orka::relay::rr::qos::QoS::DEFAULT) {
        if (replyTimeout) {
            qos.push_back(std::make_shared<orka::relay::rr::qos::ReplyTime>(*replyTimeout));
        }
#define ZORIX_MAKE_CLIENT(Module, Interface, Operations) \
    Interface##Client = MakeClient<Module::Interface##Async>(#Interface);
        ZORIX_COMMAND_INTERFACES(ZORIX_MAKE_CLIENT)
#undef ZORIX_MAKE_CLIENT
    }

    template <class Client>
    std::unique_ptr<Client> MakeClient(const std::string& interfaceName) {
        const network::uri serviceUri(uriText + interfaceName);
        return factory.getClient<Client>(serviceUri.string(), qos, properties);
    }

    std::string uriText;
    std::map<std::string, std::string> properties;
    orka::relay::PaxFactory& factory;
    std::vector<std::shared_ptr<orka::relay::rr::qos::QoS>> qos;
    std::map<std::string, Handler> commands;
#define ZORIX_CLIENT_MEMBER(Module, Interface, Operations) std::unique_ptr<Module::Interface##Async> Interface##Client;
    ZORIX_COMMAND_INTERFACES(ZORIX_CLIENT_MEMBER)
#undef ZORIX_CLIENT_MEMBER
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
    : impl(std::make_unique<Impl>(uri, replyTimeout)) {
#define ZORIX_REGISTER_COMMAND(Operation, Kind) RegisterCommand(#Operation, MakeHandler(client, &Client::Operation));
#define ZORIX_REGISTER_COMMANDS(Module, Interface, Operations) \
    {                                                          \
        using Client = Module::Interface##Async;               \
        Client* client = impl->Interface##Client.get();        \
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
        ZORIX_THROW("Command '" + name + "' not found");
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

}  // namespace zorix::componentFramework
