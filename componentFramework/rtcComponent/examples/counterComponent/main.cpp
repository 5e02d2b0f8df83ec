// A small component: a life cycle with a nested state, its commands handed to the state machine, a
// thread that counts while the component is Busy, and an end on the Exit command or a signal.
//
//   counterComponent counter1 -s file:/<path>/service_disc.yaml
#include <zorix/commonServices/zorixException.hpp>
#include <zorix/componentFramework/commandInterfaces.hpp>
#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/modelExport.hpp>
#include <zorix/componentFramework/modelManipulator.hpp>
#include <zorix/componentFramework/rtcComponentArgs.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>
#include <zorix/componentFramework/stateMachineEngine.hpp>
#include <zorix/componentFramework/statePublisher.hpp>
#include <zorix/logging/logging.hpp>

#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

using namespace zorix::componentFramework;

// Every command that has a standard event (Init, Run, Stop, GetState, Exit, ...) is posted to the state
// machine as that event; the action of the transition it takes answers the request.
struct CommandHandler {
    StateMachineEngine& engine;

    template <CommandName Name, class... Payload>
        requires HasCommandEvent<Name>
    boost::future<std::string> Command(Payload... payload) {
        using Event = CommandEvent<Name>;
        typename Event::Request request(std::move(payload)...);
        boost::future<std::string> reply = request.GetReplyFuture();
        engine.PostEvent(std::make_shared<Event>(request));
        return reply;
    }
};

// On holds NotReady and Ready; Ready holds Idle and Busy and starts in Idle. Counting runs while Busy.
std::unique_ptr<StateMachine> BuildModel() {
    auto model = std::make_unique<StateMachine>("Counter");
    ModelManipulator edit(*model);
    edit.AddState(StateType::Compound, "On", "");
    edit.AddState(StateType::Initial, "On.Start", "On");
    edit.AddState(StateType::Simple, "NotReady", "On");
    edit.AddState(StateType::Compound, "Ready", "On");
    edit.AddState(StateType::Initial, "Ready.Start", "Ready");
    edit.AddState(StateType::Simple, "Idle", "Ready");
    edit.AddState(StateType::Simple, "Busy", "Ready", "Count");
    edit.AddState(StateType::Simple, "Off", "", "", "Shutdown");

    edit.AddTrans("On.Start", "NotReady", "", "", "");
    edit.AddTrans("Ready.Start", "Idle", "", "", "");
    edit.AddTrans("NotReady", "Ready", "events.Init", "", "ReplyOk");
    edit.AddTrans("Idle", "Busy", "events.Run", "", "ReplyOk");
    edit.AddTrans("Busy", "Idle", "events.Stop", "", "ReplyOk");
    edit.AddTrans("Busy", "Idle", "events.Done", "", "");
    edit.AddTrans("Busy", "Idle", "events.Error", "", "");
    edit.AddTrans("On", "", "events.GetState", "", "ReplyState");
    edit.AddTrans("On", "Off", "events.Exit", "", "ReplyOk");
    return model;
}

void RegisterBehaviour(StateMachineEngine& engine) {
    const auto command = [](chartkit::Context* context) { return kiln::GetLastEvent<kiln::AnyEvent>(context); };
    engine.RegisterAction("ReplyOk", [=](chartkit::Context* context) {
        events::AnswerCommand(command(context), STD_OK_REPLY);
    });
    engine.RegisterAction("ReplyState", [=, &engine](chartkit::Context* context) {
        events::AnswerCommand(command(context), engine.GetState());
    });
    // Off is a plain SCXML state, so its entry action is what ends Work().
    engine.RegisterAction("Shutdown", [&engine](chartkit::Context*) { engine.Stop(); });

    engine.RegisterActivity(
        "Count",
        [](kiln::StopToken token) {
            for (int count = 1; count <= 20 && !token.StopRequested(); ++count) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                LOG4CPLUS_INFO(GetLogger("counter"), "count " << count);
            }
        },
        [&engine] { engine.PostEvent(std::make_shared<events::Done>()); },
        [&engine](std::exception_ptr error) { engine.PostEvent(std::make_shared<events::Error>(error)); });

    // SIGINT, SIGTERM and SIGHUP post this event.
    engine.RegisterExitEvent(std::make_unique<events::Exit>(events::Exit::Request()));
}

int RunComponent(const Args& args) {
    const std::string& name = args.GetComponentName();
    const auto discovery = OpenServiceDiscovery(args.GetServiceDiscEndpoint());
    const ComponentEntry serving = discovery->GetServingEntry(name);

    StateMachineEngine engine;
    engine.RegisterModel(Export(*BuildModel(), "scxml").str(), "counter.scxml");
    RegisterBehaviour(engine);

    StatePublisher publisher(serving.state, name);
    engine.RegisterStateChangeHandler(
        [&publisher](const std::string& status) { publisher.PublishState(ReplaceAll(status, " ", ";")); });
    CommandReplier replier(serving.commands);
    ServeCommands(replier, std::make_shared<CommandHandler>(engine));

    // The entry holds the bound ports and, over CURVE, the public keys that clients need.
    ComponentEntry bound{replier.GetServer().getUri(), publisher.GetUri(), serving.attributes};
    bound.attributes.merge(replier.GetServer().getClientProperties());
    bound.attributes.merge(publisher.GetSubscriberProperties());
    const auto registration = discovery->RegisterComponent(name, bound);

    std::cout << name << " serves its commands at " << bound.commands.string() << std::endl;
    engine.Work();
    return 0;
}

int main(int argc, char** argv) {
    Args args(argc, argv);
    try {
        args.Parse();
        return RunComponent(args);
    } catch (const CLI::Error& error) {
        return args.PrintHelpOrErrMsg(error) ? 1 : 0;
    } catch (const std::exception& error) {
        std::cerr << "Error: ";
        PrintNestedExceptions(std::cerr, error);
        return 1;
    }
}
