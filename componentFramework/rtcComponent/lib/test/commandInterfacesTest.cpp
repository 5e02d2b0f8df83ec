#include <zorix/componentFramework/commandInterfaces.hpp>
#include <zorix/componentFramework/commandReplier.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>

#include <orka/relay/relayException.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace zorix::componentFramework;

// Takes the commands that have no argument, answering each with its name.
struct CommandsWithoutArgument {
    template <CommandName Name>
    boost::future<std::string> Command() {
        return boost::make_ready_future(std::string(Name.View()));
    }
};

// Takes the commands that have a standard event, as a component that posts them does.
struct CommandsWithAnEvent {
    template <CommandName Name, class... Payload>
        requires HasCommandEvent<Name>
    boost::future<std::string> Command(Payload... payload) {
        const CommandEvent<Name> event(typename CommandEvent<Name>::Request(std::move(payload)...));
        return boost::make_ready_future(std::string(event.GetId()));
    }
};

TEST(ServedInterfaces, AreThoseAllOfWhoseCommandsTheHandlerTakes) {
    EXPECT_EQ(ServedInterfaces<CommandsWithoutArgument>(),
              (std::vector<std::string>{"Introspection", "RecoverCmds", "AlertCmds", "FuncCmds", "LoopCmds", "SuspCmds"}));
    EXPECT_EQ(ServedInterfaces<CommandsWithAnEvent>(),
              (std::vector<std::string>{"StdCmds", "RecoverCmds", "AlertCmds", "UpdateCmds", "FuncCmds", "MeasCmds",
                                        "OptCmds", "LoopCmds", "SuspCmds"}));
}

TEST(ServeCommands, RegistersTheServedInterfacesUnderTheRepliersPath) {
    CommandReplier replier(network::uri("kvt.rr://127.0.0.1:0/comp/"));
    ServeCommands(replier, std::make_shared<CommandsWithAnEvent>());
    CommandRequestor requestor(replier.GetServer().getUri(), std::chrono::milliseconds(5000));
    EXPECT_EQ(requestor.SendCommandSync("Init", ""), "events.Init");
    EXPECT_EQ(requestor.SendCommandSync("Measure", "m"), "events.Measure");
    // No command of Introspection has a standard event: nothing serves /comp/Introspection.
    EXPECT_THROW(requestor.SendCommandAsync("GetInterfaces", "").get(), orka::relay::RelayException);
}

}  // namespace
