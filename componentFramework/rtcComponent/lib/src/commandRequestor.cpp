#include <zorix/componentFramework/commandRequestor.hpp>

#include <zorix/componentFramework/exceptions.hpp>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace zorix::componentFramework {

namespace {

// A handler calling `operation` of the client, which takes no argument: the text is ignored.
template <class Client, class Interface>
CommandRequestor::Handler WithoutArgument(const std::unique_ptr<Client>& client,
                                          boost::future<std::string> (Interface::*operation)()) {
    return [&client, operation](const std::string&) { return ((*client).*operation)(); };
}

// A handler calling `operation` of the client with the argument text.
template <class Client, class Interface>
CommandRequestor::Handler WithText(const std::unique_ptr<Client>& client,
                                   boost::future<std::string> (Interface::*operation)(const std::string&)) {
    return [&client, operation](const std::string& args) { return ((*client).*operation)(args); };
}

}  // namespace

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
    : uriText(uri.string()),
      factory(orka::relay::loadRelayForUri(uriText, properties)),
      qos(orka::relay::rr::qos::QoS::DEFAULT) {
    if (replyTimeout) {
        qos.push_back(std::make_shared<orka::relay::rr::qos::ReplyTime>(*replyTimeout));
    }
    introspection = MakeClient<probeif::IntrospectionAsync>("Introspection");
    stdCmds = MakeClient<coreif::StdCmdsAsync>("StdCmds");
    recoverCmds = MakeClient<zorixif::RecoverCmdsAsync>("RecoverCmds");
    alertCmds = MakeClient<zorixif::AlertCmdsAsync>("AlertCmds");
    updateCmds = MakeClient<zorixif::UpdateCmdsAsync>("UpdateCmds");
    funcCmds = MakeClient<zorixif::FuncCmdsAsync>("FuncCmds");
    measCmds = MakeClient<zorixif::MeasCmdsAsync>("MeasCmds");
    optCmds = MakeClient<zorixif::OptCmdsAsync>("OptCmds");
    loopCmds = MakeClient<zorixif::LoopCmdsAsync>("LoopCmds");
    suspCmds = MakeClient<zorixif::SuspCmdsAsync>("SuspCmds");
    modeCmds = MakeClient<zorixif::ModeCmdsAsync>("ModeCmds");
    writeBackCmds = MakeClient<zorixif::WriteBackCmdsAsync>("WriteBackCmds");
    RegisterStandardCommands();
}

CommandRequestor::~CommandRequestor() = default;

template <class I>
std::unique_ptr<I> CommandRequestor::MakeClient(const std::string& interfaceName) {
    const network::uri serviceUri(uriText + interfaceName);
    return factory.getClient<I>(serviceUri.string(), qos, properties);
}

void CommandRequestor::RegisterStandardCommands() {
    RegisterCommand("GetInterfaces", WithoutArgument(introspection, &probeif::Introspection::GetInterfaces));
    RegisterCommand("Init", WithoutArgument(stdCmds, &coreif::StdCmds::Init));
    RegisterCommand("Enable", WithoutArgument(stdCmds, &coreif::StdCmds::Enable));
    RegisterCommand("Disable", WithoutArgument(stdCmds, &coreif::StdCmds::Disable));
    RegisterCommand("Stop", WithoutArgument(stdCmds, &coreif::StdCmds::Stop));
    RegisterCommand("Reset", WithoutArgument(stdCmds, &coreif::StdCmds::Reset));
    RegisterCommand("Exit", WithoutArgument(stdCmds, &coreif::StdCmds::Exit));
    RegisterCommand("GetState", WithoutArgument(stdCmds, &coreif::StdCmds::GetState));
    RegisterCommand("GetStatus", WithoutArgument(stdCmds, &coreif::StdCmds::GetStatus));
    RegisterCommand("GetVersion", WithoutArgument(stdCmds, &coreif::StdCmds::GetVersion));
    RegisterCommand("SetLogLevel", [this](const std::string& args) { return SetLogLevel(args); });
    RegisterCommand("Recover", WithoutArgument(recoverCmds, &zorixif::RecoverCmds::Recover));
    RegisterCommand("ClearAlerts", WithoutArgument(alertCmds, &zorixif::AlertCmds::ClearAlerts));
    RegisterCommand("Run", WithoutArgument(funcCmds, &zorixif::FuncCmds::Run));
    RegisterCommand("Idle", WithoutArgument(funcCmds, &zorixif::FuncCmds::Idle));
    RegisterCommand("Update", WithText(updateCmds, &zorixif::UpdateCmds::Update));
    RegisterCommand("Measure", WithText(measCmds, &zorixif::MeasCmds::Measure));
    RegisterCommand("Optimise", WithText(optCmds, &zorixif::OptCmds::Optimise));
    RegisterCommand("Open", WithoutArgument(loopCmds, &zorixif::LoopCmds::Open));
    RegisterCommand("Close", WithoutArgument(loopCmds, &zorixif::LoopCmds::Close));
    RegisterCommand("Suspend", WithoutArgument(suspCmds, &zorixif::SuspCmds::Suspend));
    RegisterCommand("Resume", WithoutArgument(suspCmds, &zorixif::SuspCmds::Resume));
    RegisterCommand("GetAvailableModes", WithoutArgument(modeCmds, &zorixif::ModeCmds::GetAvailableModes));
    RegisterCommand("GetActiveModes", WithoutArgument(modeCmds, &zorixif::ModeCmds::GetActiveModes));
    RegisterCommand("SetModes", WithText(modeCmds, &zorixif::ModeCmds::SetModes));
    RegisterCommand("SetDeferredModes", WithText(modeCmds, &zorixif::ModeCmds::SetDeferredModes));
    RegisterCommand("GetDeferredModes", WithoutArgument(modeCmds, &zorixif::ModeCmds::GetDeferredModes));
    RegisterCommand("WriteBack", WithText(writeBackCmds, &zorixif::WriteBackCmds::WriteBack));
}

LogInfo detail::ParseLogLevelArgument(const std::string& args) {
    nlohmann::json parsed = nlohmann::json::parse(args, nullptr, true, false);
    const std::string logger = parsed["logger"].get<std::string>();
    const std::string level = parsed["level"].get<std::string>();
    return LogInfo(logger, level);
}

// Any text that is not such an object is sent whole as the level of the empty logger name, so that a
// plain level word such as DEBUG works too.
boost::future<std::string> CommandRequestor::SetLogLevel(const std::string& args) {
    try {
        return stdCmds->SetLogLevel(std::make_shared<LogInfo>(detail::ParseLogLevelArgument(args)));
    } catch (...) {
        return stdCmds->SetLogLevel(std::make_shared<LogInfo>("", args));
    }
}

void CommandRequestor::RegisterCommand(const std::string& name, Handler handler) {
    if (commands.contains(name)) {
        ZORIX_THROW("Command '" + name + "' already registered");
    }
    commands.emplace(name, std::move(handler));
}

boost::future<std::string> CommandRequestor::SendCommandAsync(const std::string& name, const std::string& args) {
    try {
        return commands.at(name)(args);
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
