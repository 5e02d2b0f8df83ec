// An example component: its life cycle runs in the state machine engine, its commands arrive through
// a command replier, and every change of state is published on its state topic. It registers where it
// serves with the service registry, which finds it by its identity.
//
//   exampleComponent cam1 -s etcd://10.0.0.1:2379 [-d] [-l log.properties] [-e file:/tmp/m.puml]
//   exampleComponent cam1 -s file:/etc/zorix/service_disc.yaml
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <log4cplus/configurator.h>
#include <log4cplus/loggingmacros.h>
#include <orka/relay/audit.hpp>
#include <zorix/commonServices/zorixException.hpp>
#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/modelExport.hpp>
#include <zorix/componentFramework/rtcComponentArgs.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>
#include <zorix/componentFramework/statePublisher.hpp>
#include <zorix/logging/logging.hpp>

#include "commandServices.hpp"
#include "lifeCycleModel.hpp"

namespace {

using namespace zorix::componentFramework;
using events::AnswerCommand;

const char* const version = "6.0.0";
// Six seconds of work: long enough for a client to stop it even on a loaded or instrumented machine.
constexpr auto workStep = std::chrono::milliseconds(100);
constexpr int workSteps = 60;

// The properties file decides, if there is one; without it the library logs from INFO on. -d turns on
// the engine's DEBUG tracing either way.
void ConfigureLogging(const Args& args) {
    if (const auto properties = args.GetLogPropsFile()) {
        log4cplus::PropertyConfigurator::doConfigure(properties->string());
    } else {
        GetLogger("zorix").setLogLevel(log4cplus::INFO_LOG_LEVEL);
    }
    if (args.GetDebugMode()) {
        GetLogger("zorix").setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
    }
}

// The export format follows the target's file extension; any other extension gets the debug listing.
void WriteModelExport(const StateMachine& model, const network::uri& target) {
    const std::filesystem::path path(target.path());
    const std::string extension = path.extension().string();
    const std::string format = extension == ".scxml" ? "scxml"
                               : extension == ".puml" ? "puml"
                               : extension == ".smcat" ? "smcat"
                                                       : "debug";
    std::ofstream file(path);
    file << Export(model, format).str();
    if (!file.flush()) {
        throw std::runtime_error(fmt::format("cannot write the model export {}", path.string()));
    }
}

// An empty logger name means the root logger; the level is a log4cplus level name such as DEBUG.
void ApplyLogLevel(const coreif::LogInfo& info) {
    static const std::set<std::string> levels{"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};
    std::string level = info.getLevel();
    std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!levels.contains(level)) {
        throw std::invalid_argument(fmt::format("unknown log level '{}': use TRACE, DEBUG, INFO, WARN, ERROR, "
                                                "FATAL or OFF",
                                                info.getLevel()));
    }
    // A remote command must not silence the record of remote commands.
    if (info.getLogger() == orka::relay::auditLoggerName) {
        throw std::invalid_argument(fmt::format("the level of the audit logger '{}' is fixed: SetLogLevel cannot "
                                                "change it; its appender is set in the log configuration file or by "
                                                "the kvt.audit properties",
                                                orka::relay::auditLoggerName));
    }
    log4cplus::Logger logger = info.getLogger().empty() ? log4cplus::Logger::getRoot() : GetLogger(info.getLogger());
    logger.setLogLevel(log4cplus::getLogLevelManager().fromString(level));
}

void RegisterActions(StateMachineEngine& engine, const std::string& name, const int& finishedRuns) {
    const auto current = [](chartkit::Context* context) { return kiln::GetLastEvent<kiln::AnyEvent>(context); };
    engine.RegisterAction("ReplyOk", [=](chartkit::Context* context) { AnswerCommand(current(context), STD_OK_REPLY); });
    engine.RegisterAction("ReplyState", [=, &engine](chartkit::Context* context) {
        AnswerCommand(current(context), engine.GetState());
    });
    engine.RegisterAction("ReplyStatus", [=, &engine, &finishedRuns](chartkit::Context* context) {
        AnswerCommand(current(context), fmt::format("{} is in {}; work runs finished: {}", name, engine.GetState(),
                                                    finishedRuns));
    });
    engine.RegisterAction("ReplyVersion", [=](chartkit::Context* context) { AnswerCommand(current(context), version); });
    engine.RegisterAction("ApplyLogLevel", [](chartkit::Context* context) {
        const auto* command = kiln::GetLastEvent<events::SetLogLevel>(context);
        try {
            ApplyLogLevel(*command->GetRequest().GetRequestPayload());
            command->GetRequest().SetReplyValue(STD_OK_REPLY);
        } catch (const std::exception&) {
            command->GetRequest().SetException(std::current_exception());
        }
    });
    engine.RegisterAction("ReportWorkError", [](chartkit::Context* context) {
        try {
            std::rethrow_exception(kiln::GetLastEvent<events::Error>(context)->GetError());
        } catch (...) {
            LogFailure("Work failed");
        }
    });
    engine.RegisterAction("Shutdown", [&engine](chartkit::Context*) { engine.Stop(); });
}

void RegisterWork(StateMachineEngine& engine, int& finishedRuns) {
    engine.RegisterActivity(
        "Work",
        [](kiln::StopToken token) {
            for (int step = 0; step < workSteps && !token.StopRequested(); ++step) {
                std::this_thread::sleep_for(workStep);
            }
        },
        [&engine, &finishedRuns] {
            ++finishedRuns;
            engine.PostEvent(std::make_shared<events::Done>());
        },
        [&engine](std::exception_ptr error) { engine.PostEvent(std::make_shared<events::Error>(error)); });
}

// A command the current state does not take is answered with an error that names the state and the
// commands it does take.
void RegisterRejections(StateMachineEngine& engine) {
    constexpr std::uint32_t commandKind = 0;
    for (const events::EventDescriptor& descriptor : events::listEvents()) {
        if (descriptor.kind != commandKind) {
            continue;
        }
        const std::string& id = descriptor.id;
        engine.RegisterRejectHandler(id, [id, &engine](const kiln::AnyEvent& event, const std::string& status) {
            events::FailCommand(&event, std::make_exception_ptr(std::runtime_error(fmt::format(
                                            "Command '{}' is not accepted in state '{}'; accepted there: {}",
                                            id.substr(7), ReplaceAll(status, " ", ";"),
                                            JoinCommandNames(engine.GetAcceptedCommands())))));
        });
    }
}

int RunComponent(const Args& args) {
    ConfigureLogging(args);
    const std::string& name = args.GetComponentName();
    const auto model = zorix::examples::BuildLifeCycleModel();
    if (const auto target = args.GetModelExportFile()) {
        WriteModelExport(*model, *target);
        // The default registry (consul) is one this build has none of: without -s the export is the job.
        if (args.GetServiceDiscEndpoint().scheme() == "consul") {
            std::cout << fmt::format("wrote the model to {}; {} does not start without a registry (-s)",
                                     target->string(), name)
                      << std::endl;
            return 0;
        }
    }
    const auto discovery = OpenServiceDiscovery(args.GetServiceDiscEndpoint());
    const ComponentEntry serving = discovery->GetServingEntry(name);

    StateMachineEngine engine;
    int finishedRuns = 0;
    const std::string document = Export(*model, "scxml").str();
    engine.RegisterModel(document, "ExampleComponent");
    RegisterActions(engine, name, finishedRuns);
    RegisterWork(engine, finishedRuns);
    RegisterRejections(engine);
    engine.RegisterExitEvent(std::make_unique<events::Exit>(events::Exit::Request()));

    StatePublisher publisher(serving.state, name);
    engine.RegisterStateChangeHandler(
        [&publisher](const std::string& status) { publisher.PublishState(ReplaceAll(status, " ", ";")); });
    CommandReplier replier(serving.commands);
    ServeCommands(replier, std::make_shared<zorix::examples::CommandServices>(engine, document));
    // Registered once it serves, with the ports it bound and the public key clients need; the entry goes
    // when this ends.
    ComponentEntry bound{replier.GetServer().getUri(), publisher.GetUri(), serving.attributes};
    for (const auto& published : {replier.GetServer().getClientProperties(), publisher.GetSubscriberProperties()}) {
        bound.attributes.insert(published.begin(), published.end());
    }
    bound.attributes[registeredAttribute] =
        fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    const auto registration = discovery->RegisterComponent(name, bound);

    std::cout << fmt::format("{} serves its commands at {} and publishes its state at {}", name,
                             bound.commands.string(), bound.state.string())
              << std::endl;
    engine.Work();
    std::cout << name << " stopped" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    try {
        args.Parse();
    } catch (const CLI::Error& error) {
        return args.PrintHelpOrErrMsg(error) ? 1 : 0;
    } catch (const network::uri_syntax_error& error) {
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
    try {
        return RunComponent(args);
    } catch (const std::exception& error) {
        std::cerr << "Error: ";
        PrintNestedExceptions(std::cerr, error);
        return 1;
    }
}
