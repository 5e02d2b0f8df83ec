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
    boost::future<std::string> Command(Payload...) {
        return boost::make_ready_future(std::string(CommandEvent<Name>(typename CommandEvent<Name>::Request()).GetId()));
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
    ServeCommands(replier, std::make_shared<CommandsWithoutArgument>());
    CommandRequestor requestor(replier.GetServer().getUri(), std::chrono::milliseconds(5000));
    EXPECT_EQ(requestor.SendCommandSync("GetInterfaces", ""), "GetInterfaces");
    EXPECT_EQ(requestor.SendCommandSync("Resume", ""), "Resume");
    // StdCmds takes SetLogLevel, which this handler does not: nothing serves /comp/StdCmds.
    EXPECT_THROW(requestor.SendCommandAsync("Init", "").get(), orka::relay::RelayException);
}

}  // namespace
