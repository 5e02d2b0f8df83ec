/*
 * Tests how a handler's Command overloads decide which interfaces are served, and how a requestor
 * reports what a component cannot answer. Two handler templates accept different sets of commands,
 * and ServeCommands registers what fits on a replier that a requestor then calls over a local
 * connection. The remaining tests cover the text form of accepted commands and the lookup of
 * command names, neither of which needs a running component.
 */
#include <zorix/componentFramework/commandInterfaces.hpp>
#include <zorix/componentFramework/commandReplier.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>

#include <orka/relay/relayException.hpp>
#include <orka/relay/rr/service.hpp>
#include <zorix/commonServices/zorixException.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using namespace zorix::componentFramework;

// Takes the commands that have no argument, answering each with its name.
struct CommandsWithoutArgument {
    // Having no parameters, this overload cannot be called with a payload, so an interface with
    // even one command that takes an argument is not served.
    template <CommandName Name>
    boost::future<std::string> Command() {
        return boost::make_ready_future(std::string(Name.View()));
    }
};

// Takes the commands that have a standard event, as a component that posts them does.
struct CommandsWithAnEvent {
    // The constraint takes commands without a standard event out of overload resolution. Without
    // it they would look acceptable and fail to compile in the body.
    template <CommandName Name, class... Payload>
        requires HasCommandEvent<Name>
    boost::future<std::string> Command(Payload... payload) {
        // The payload is moved into a real request and event, so the reply, the event's id, shows
        // which command arrived but not its argument.
        const CommandEvent<Name> event(typename CommandEvent<Name>::Request(std::move(payload)...));
        return boost::make_ready_future(std::string(event.GetId()));
    }
};

TEST(ServedInterfaces, AreThoseAllOfWhoseCommandsTheHandlerTakes) {
    // StdCmds is missing here because SetLogLevel, one of its commands, takes an argument. The
    // comparison also fixes the order of the names.
    EXPECT_EQ(ServedInterfaces<CommandsWithoutArgument>(),
              (std::vector<std::string>{"Introspection", "RecoverCmds", "AlertCmds", "FuncCmds", "LoopCmds", "SuspCmds"}));
    EXPECT_EQ(ServedInterfaces<CommandsWithAnEvent>(),
              (std::vector<std::string>{"StdCmds", "RecoverCmds", "AlertCmds", "UpdateCmds", "FuncCmds", "MeasCmds",
                                        "OptCmds", "LoopCmds", "SuspCmds"}));
}

TEST(ServeCommands, RegistersTheServedInterfacesUnderTheRepliersPath) {
    // Port 0 lets the system choose a free port, so the requestor must take its address from the
    // server and not from this text.
    CommandReplier replier(network::uri("kvt.rr://127.0.0.1:0/comp/"));
    ServeCommands(replier, std::make_shared<CommandsWithAnEvent>());
    CommandRequestor requestor(replier.GetServer().getUri(), std::chrono::milliseconds(5000));
    EXPECT_EQ(requestor.SendCommandSync("Init", ""), "events.Init");
    EXPECT_EQ(requestor.SendCommandSync("Measure", "m"), "events.Measure");
    // No command of Introspection has a standard event: nothing serves /comp/Introspection.
    EXPECT_THROW(requestor.SendCommandAsync("GetInterfaces", "").get(), orka::relay::RelayException);
}

// A component built before GetAcceptedCommands and GetModel: its Introspection knows GetInterfaces only.
class OlderIntrospection : public probeif::Introspection {
public:
    boost::future<std::string> GetInterfaces() override { return boost::make_ready_future(std::string("StdCmds")); }
    // The base class demands an override, but the operation table below does not list this
    // operation, so a request for it is turned down before reaching the object.
    boost::future<std::string> GetAcceptedCommands() override { throw std::logic_error("not offered"); }
    boost::future<std::string> GetModel() override { throw std::logic_error("not offered"); }
};

TEST(IntrospectionOperations, FromAComponentThatPredatesThemAreClearErrors) {
    using Operations = orka::relay::rr::OperationTable<probeif::Introspection>;
    // Being static, the table can be used in the lambda below without a capture.
    static const Operations getInterfacesOnly{
        {"GetInterfaces", orka::relay::rr::withoutArgument(&probeif::Introspection::GetInterfaces)}};
    // Two ways of lacking the operations: nothing is registered at the Introspection path, or a
    // service is there whose table has GetInterfaces alone. Both must lead to the same messages.
    const std::pair<const char*, std::function<void(CommandReplier&)>> components[] = {
        {"no Introspection",
         [](CommandReplier& replier) { ServeCommands(replier, std::make_shared<CommandsWithAnEvent>()); }},
        {"Introspection without them",
         [](CommandReplier& replier) {
             replier.GetServer().registerService(
                 "/comp/Introspection", std::make_shared<orka::relay::rr::InterfaceService<probeif::Introspection>>(
                                            std::make_shared<OlderIntrospection>(), getInterfacesOnly));
         }},
    };
    // GetAcceptedCommands explains the failure itself, while for GetModel the pending reply goes
    // to ReadModel, which does so.
    const std::pair<const char*, std::function<void(CommandRequestor&)>> questions[] = {
        {"the component does not tell which commands it accepts: it was built with a library older than "
         "GetAcceptedCommands",
         [](CommandRequestor& requestor) { requestor.GetAcceptedCommands(); }},
        {"the component does not serve its state chart: it was built with a library older than GetModel",
         [](CommandRequestor& requestor) { CommandRequestor::ReadModel(requestor.SendCommandAsync("GetModel", "")); }},
    };
    // Each component gets its own replier and port, and both questions are put to it, which makes
    // four combinations. ADD_FAILURE records a missing error and lets the others run.
    for (const auto& [title, serve] : components) {
        CommandReplier replier(network::uri("kvt.rr://127.0.0.1:0/comp/"));
        serve(replier);
        CommandRequestor requestor(replier.GetServer().getUri(), std::chrono::milliseconds(5000));
        for (const auto& [expected, ask] : questions) {
            try {
                ask(requestor);
                ADD_FAILURE() << title << ": no error";
            } catch (const ZorixException& error) {
                EXPECT_THAT(error.what(), testing::HasSubstr(expected)) << title;
            }
        }
    }
}

TEST(AcceptedCommands, SurviveTheirReplyTextAndAreDescribed) {
    // Init has one unguarded transition; Run has one with two targets and a guard, and one without
    // targets. The descriptions below show all three forms: plain, "[if ready]" and "(stays)".
    const std::vector<AcceptedCommand> commands{
        {"Init", {{"NotReady", {"Ready"}, ""}}},
        {"Run", {{"Idle", {"Busy", "Log"}, "ready"}, {"On", {}, ""}}},
    };
    EXPECT_EQ(DecodeAcceptedCommands(EncodeAcceptedCommands(commands)), commands);
    EXPECT_EQ(DecodeAcceptedCommands("[]"), std::vector<AcceptedCommand>{});
    EXPECT_EQ(DescribeTransition(commands[0].transitions[0]), "NotReady -> Ready");
    EXPECT_EQ(DescribeTransition(commands[1].transitions[0]), "Idle -> Busy, Log [if ready]");
    EXPECT_EQ(DescribeTransition(commands[1].transitions[1]), "On (stays)");
    EXPECT_EQ(JoinCommandNames(commands), "Init, Run");
    // In order: no text, text that is not JSON, an object in place of the array, an element that
    // is no object, a missing member, and a source that is not a string. An empty array, by
    // contrast, is valid and means no commands.
    const char* const malformedReplies[] = {
        "", "Idle", "{}", "[1]", R"([{"command": "Init"}])",
        R"([{"command": "Init", "transitions": [{"source": 1, "targets": [], "guard": ""}]}])"};
    for (const char* malformed : malformedReplies) {
        EXPECT_THROW(DecodeAcceptedCommands(malformed), ZorixException) << malformed;
    }
}

TEST(CommandRequestor, AnUnknownNameListsTheKnownOnesClosestFirst) {
    // No server is needed: the name is looked up before anything is sent, and SendCommandAsync
    // throws directly instead of returning a failed future.
    CommandRequestor requestor(network::uri("kvt.rr://127.0.0.1:1/comp/"), std::chrono::milliseconds(100));
    // The nearest names lead the list: "init" differs from Init in one letter and from Exit in
    // two; "GetStat" lacks one letter of GetState and two of GetStatus.
    const std::pair<const char*, const char*> cases[] = {
        {"init", "Init, Exit, "},
        {"GetStat", "GetState, GetStatus, "},
        {"Mesure", "Measure, "},
    };
    for (const auto& [name, closest] : cases) {
        try {
            requestor.SendCommandAsync(name, "");
            ADD_FAILURE() << name << ": no error";
        } catch (const ZorixException& error) {
            EXPECT_THAT(error.what(), testing::StartsWith(std::string("Command '") + name +
                                                          "' not found; known commands, closest first: " + closest));
            // A name unlike all three misspellings must still appear, so the list is sorted by
            // closeness and not cut short.
            EXPECT_THAT(error.what(), testing::HasSubstr("WriteBack")) << "every known name is listed";
        }
    }
}

}  // namespace
