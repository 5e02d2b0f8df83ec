/*
 * Drives command messaging end to end: most tests start a peer process that serves the command
 * interfaces, read the URI it prints, and send it commands through CommandRequestor. The peer
 * answers with the command's name and, for a command with an argument, a colon and that argument;
 * FAIL, SILENT and LATER instead make it fail, stay silent or answer late. Tests on the fixture
 * each get a fresh peer, while those on security, clocks and descriptor limits start their own
 * with a different environment. The last tests check LogInfo and CommandReplier inside the test
 * process.
 */
#include "curveKeyFiles.hpp"

#include <zorix/testSupport/childProcess.hpp>
#include <zorix/testSupport/failureText.hpp>

#include <zorix/componentFramework/commandInterfaces.hpp>
#include <zorix/componentFramework/commandReplier.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>
#include <zorix/componentFramework/exceptions.hpp>

#include <orka/relay/errors.hpp>
#include <zorixif/zorixif.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <zmq.hpp>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using zorix::testSupport::FailureText;
using namespace zorix::componentFramework;
using zorix::testSupport::PeerProcess;
using namespace std::chrono_literals;

// The peer process serving every command interface under the path "/peer/".
class CommandMessaging : public testing::Test {
protected:
    // Port 0 lets the system pick a free port, so test runs side by side do not collide and the
    // real address is known only from the peer's output.
    PeerProcess peer{MESSAGING_PEER, {"serve", "kvt.rr://127.0.0.1:0/peer/"}};
    // Declared after peer because members are initialised in declaration order; reading the line
    // also waits until the peer has announced itself.
    const std::string uri = peer.ReadLine();
};


// Every command of the interface tables, with an argument of its kind and the peer's answer to it.
struct CommandCase {
    std::string command;
    std::string args;
    std::string reply;
};

// The table macro passes each interface's operations to ZORIX_CASE, which pastes the kind onto
// ZORIX_CASE_ to choose a row: Init of kind None becomes {"Init", "", "Init"}. A new kind in the
// tables without its own ZORIX_CASE_ macro stops the build, so it cannot go untested.
std::vector<CommandCase> EveryCommandOfTheTables() {
    std::vector<CommandCase> cases;
#define ZORIX_CASE_None(Operation) cases.push_back({#Operation, "", #Operation});
#define ZORIX_CASE_Text(Operation) cases.push_back({#Operation, "a b", #Operation ":a b"});
// INFO is no JSON object, so it travels whole as the level beside an empty logger; the peer joins
// the two with '|', which gives ":|INFO".
#define ZORIX_CASE_LogInfo(Operation) cases.push_back({#Operation, "INFO", #Operation ":|INFO"});
#define ZORIX_CASE(Operation, Kind) ZORIX_CASE_##Kind(Operation)
#define ZORIX_CASES(Module, Interface, Operations) Operations(ZORIX_CASE)
    ZORIX_COMMAND_INTERFACES(ZORIX_CASES)
#undef ZORIX_CASE_None
#undef ZORIX_CASE_Text
#undef ZORIX_CASE_LogInfo
#undef ZORIX_CASE
#undef ZORIX_CASES
    return cases;
}

TEST_F(CommandMessaging, EveryStandardCommandReachesItsService) {
    const std::vector<CommandCase> cases = EveryCommandOfTheTables();
    CommandRequestor requestor(network::uri(uri), 30s);
    for (const CommandCase& c : cases) {
        EXPECT_EQ(requestor.SendCommandSync(c.command, c.args), c.reply);
    }
    // All at once: each reply finds its own request.
    std::vector<boost::future<std::string>> replies;
    // Every request is sent before the first reply is awaited, so many are pending together. The
    // futures keep the order of the cases, and index i matches whatever order the replies arrive
    // in.
    for (const CommandCase& c : cases) {
        replies.push_back(requestor.SendCommandAsync(c.command, c.args));
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].get(), cases[i].reply);
    }
}

// The text is split into logger and level only if it is a JSON object in which both are strings.
// Anything else goes whole as the level with an empty logger: a missing logger, the number 7 as
// logger, a bare string, null, a trailing comment or no text at all.
TEST_F(CommandMessaging, SetLogLevelSendsTheJsonMembersOrTheWholeText) {
    struct Case {
        std::string args;
        std::string sent;
    };
    const Case cases[] = {
        {R"({"logger": "zorix.engine", "level": "DEBUG"})", "zorix.engine|DEBUG"},
        {"DEBUG", "|DEBUG"},
        {R"({"level": "DEBUG"})", R"(|{"level": "DEBUG"})"},
        {R"({"logger": 7, "level": "DEBUG"})", R"(|{"logger": 7, "level": "DEBUG"})"},
        {R"("DEBUG")", R"(|"DEBUG")"},
        {"null", "|null"},
        {R"({"logger": "a", "level": "b"} // comment)", R"(|{"logger": "a", "level": "b"} // comment)"},
        {"", "|"},
    };
    CommandRequestor requestor(network::uri(uri), 30s);
    for (const Case& c : cases) {
        EXPECT_EQ(requestor.SendCommandSync("SetLogLevel", c.args), "SetLogLevel:" + c.sent) << c.args;
    }
}

// The synchronous call turns a failure into a plain std::runtime_error, while the future of the
// asynchronous call keeps the exception type of the interface.
TEST_F(CommandMessaging, AFailedCommandBecomesARuntimeErrorWithTheComponentsDescription) {
    CommandRequestor requestor(network::uri(uri), 30s);
    for (auto [command, args] : {std::pair{"Update", "FAIL"}, std::pair{"SetLogLevel", "FAIL"}}) {
        try {
            requestor.SendCommandSync(command, args);
            ADD_FAILURE() << command << " did not fail";
        } catch (const std::runtime_error& error) {
            // The handler would also take a derived exception; comparing the dynamic types demands
            // runtime_error itself.
            EXPECT_EQ(typeid(error), typeid(std::runtime_error)) << command;
            EXPECT_EQ(error.what(), std::string(command) + " failed as asked");
        }
    }
    // The two commands belong to different interface modules, each with its own ExceptionErr,
    // hence zorixif here and coreif below.
    EXPECT_THROW(requestor.SendCommandAsync("Update", "FAIL").get(), zorixif::ExceptionErr);
    EXPECT_THROW(requestor.SendCommandAsync("SetLogLevel", "FAIL").get(), coreif::ExceptionErr);
}

TEST_F(CommandMessaging, TheReplyTimeBoundsTheWaitButNotALateReplyWithinIt) {
    CommandRequestor impatient(network::uri(uri), 300ms);
    EXPECT_THROW(impatient.SendCommandSync("Measure", "SILENT"), orka::relay::ReplyTimeout);

    CommandRequestor patient(network::uri(uri), std::nullopt);
    EXPECT_EQ(patient.SendCommandSync("Measure", "LATER"), "Measure:LATER");
}

// Requests whose deadlines pass close together, also while the connection's thread is between looking
// at them and waiting: each one still ends with its time-out.
TEST_F(CommandMessaging, EveryRequestOfAStreamOfShortReplyTimesEndsInTime) {
    std::vector<std::thread> callers;
    // Shared by the four caller threads, therefore atomic.
    std::atomic<int> unanswered = 0;
    for (int caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&] {
            CommandRequestor requestor(network::uri(uri), 1ms);
            std::vector<boost::future<std::string>> replies;
            for (int request = 0; request < 300; ++request) {
                replies.push_back(requestor.SendCommandAsync("Measure", "SILENT"));
                // Pauses of 0 to 49 microseconds shift the sends against the 1 ms reply time, so
                // that deadlines fall at varying points of the connection thread's loop.
                std::this_thread::sleep_for(std::chrono::microseconds(request % 50));
            }
            // One deadline for all 300 futures of a thread, so that a hang costs ten seconds in
            // total and not ten for each request.
            const auto patience = boost::chrono::steady_clock::now() + boost::chrono::seconds(10);
            for (auto& reply : replies) {
                // A future that holds a time-out is ready too. Calling get() here would rethrow
                // it, and an exception leaving the thread would end the process.
                if (reply.wait_until(patience) != boost::future_status::ready) {
                    ++unanswered;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(unanswered, 0);
}

TEST_F(CommandMessaging, CommandNamesAreUniqueAndExact) {
    CommandRequestor requestor(network::uri(uri), 30s);
    // The refused registration leaves the standard command in place, as the next call shows.
    EXPECT_EQ(FailureText<ZorixException>([&] { requestor.RegisterCommand("Init", nullptr); }),
              "Command 'Init' already registered");
    EXPECT_EQ(requestor.SendCommandSync("Init", ""), "Init");
    // Names are case-sensitive. The error is thrown by SendCommandAsync itself, not stored in a
    // future, so no get() is needed.
    EXPECT_THAT(FailureText<ZorixException>([&] { requestor.SendCommandAsync("init", ""); }),
                testing::StartsWith("Command 'init' not found; known commands, closest first: Init, "));

    requestor.RegisterCommand("Ping", [](const std::string& args) { return boost::make_ready_future("pong " + args); });
    EXPECT_EQ(requestor.SendCommandSync("Ping", "1"), "pong 1");
    // An out_of_range from inside the handler is reported as a command not found, here without the
    // list of known commands.
    requestor.RegisterCommand("Lookup", [](const std::string&) -> boost::future<std::string> {
        throw std::out_of_range("inner lookup");
    });
    EXPECT_EQ(FailureText<ZorixException>([&] { requestor.SendCommandAsync("Lookup", ""); }), "Command 'Lookup' not found");
    // An empty handler is accepted at registration and fails only when the command is sent.
    requestor.RegisterCommand("Empty", nullptr);
    EXPECT_THROW(requestor.SendCommandAsync("Empty", ""), std::bad_function_call);
}

TEST_F(CommandMessaging, TheRequestorGluesInterfaceNamesToItsUriAsItStands) {
    std::string withoutSlash = uri.substr(0, uri.size() - 1);
    CommandRequestor requestor(network::uri(withoutSlash), 30s);
    // "/peerStdCmds" is served by nobody.
    EXPECT_THROW(requestor.SendCommandSync("Init", ""), orka::relay::RelayException);

    // Without a path an interface name would follow the port number directly, which is no valid
    // URI, so the constructor already throws.
    std::string withoutPath = withoutSlash.substr(0, withoutSlash.size() - std::string("/peer").size());
    EXPECT_THROW(CommandRequestor(network::uri(withoutPath), std::nullopt), network::uri_syntax_error);
}

TEST_F(CommandMessaging, GarbageAndVanishingClientsDoNotStopTheServer) {
    const network::uri served(uri);
    const std::string tcp = "tcp://127.0.0.1:" + std::string(served.port());
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket raw(io);
        boost::asio::connect(raw, boost::asio::ip::tcp::resolver(io).resolve("127.0.0.1", std::string(served.port())));
        // These bytes are no ZeroMQ greeting, and the socket closes right after them.
        boost::asio::write(raw, boost::asio::buffer(std::string(100, '\x01')));
    }
    zmq::context_t context;
    {
        zmq::socket_t client(context, zmq::socket_type::dealer);
        // The socket closes at the end of this block; lingering gives the queued messages up to a
        // second to leave first.
        client.set(zmq::sockopt::linger, 1000);
        client.connect(tcp);
        client.send(zmq::str_buffer("KVT\x01Q"));
        client.send(zmq::str_buffer("a"), zmq::send_flags::sndmore);
        client.send(zmq::str_buffer("b"));
    }
    {
        // A whole request for a reply that comes after the client has gone.
        CommandRequestor vanishing(network::uri(uri), 30s);
        // The future is dropped unread and the requestor destroyed while the peer still owes the
        // reply.
        boost::future<std::string> abandoned = vanishing.SendCommandAsync("Measure", "LATER");
    }
    CommandRequestor requestor(network::uri(uri), 30s);
    EXPECT_EQ(requestor.SendCommandSync("Measure", "LATER"), "Measure:LATER");
    EXPECT_EQ(requestor.SendCommandSync("Init", ""), "Init");
}

TEST(CommandMessagingSecurity, ACurveComponentServesTheRequestorsItAllowsOnly) {
    test::CurveKeyFiles keys;
    PeerProcess peer(MESSAGING_PEER, {"serve", "kvt.rr://127.0.0.1:0/peer/"}, {keys.ComponentEnvironment()});
    const network::uri uri(peer.ReadLine());
    CommandRequestor allowed(uri, 30s, keys.Client("operator"));
    EXPECT_EQ(allowed.SendCommandSync("Init", ""), "Init");

    // This client has keys of its own but is not on the allow-list; the refusal names that reason
    // instead of ending in a time-out.
    CommandRequestor stranger(uri, 30s, keys.Client("stranger"));
    EXPECT_THAT(FailureText<orka::relay::AccessRefused>([&] { stranger.SendCommandSync("Exit", ""); }),
                testing::HasSubstr("which is not on its allow-list"));
    CommandRequestor withoutKeys(uri, 30s);
    EXPECT_THAT(FailureText<orka::relay::AccessRefused>([&] { withoutKeys.SendCommandSync("Exit", ""); }),
                testing::HasSubstr("asks for CURVE"));
}

// The peer's clocks an hour ahead and an hour behind the test's: commands are served within their
// reply time, and one that timed out while the peer was stopped is not executed when it resumes.
TEST(CommandMessagingClocks, DeadlinesHoldWhateverThePeersClockSays) {
    // May be null, which std::string must not be built from; hence the check below.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    for (const std::string offset : {"+1h", "-1h"}) {
        SCOPED_TRACE(offset);
        // With --print the peer writes a line for each command it executes, so the test sees what
        // ran and in which order, not just what was answered.
        PeerProcess peer(MESSAGING_PEER, {"serve", "kvt.rr://127.0.0.1:0/peer/", "--print"},
                         {"LD_PRELOAD=" FAKETIME_LIBRARY, "FAKETIME=" + offset,
                          // libfaketime comes before the sanitizer's runtime, which must then allow it.
                          "ASAN_OPTIONS=verify_asan_link_order=0:" + std::string(sanitizerOptions ? sanitizerOptions : "")});
        const network::uri uri(peer.ReadLine());
        CommandRequestor patient(uri, 30s);
        EXPECT_EQ(patient.SendCommandSync("Update", "first"), "Update:first");
        EXPECT_EQ(peer.ReadLine(), "Update:first");

        // Long enough for a loaded machine to answer in time; the peer stays stopped until it has passed.
        CommandRequestor impatient(uri, 2s);
        EXPECT_EQ(impatient.SendCommandSync("Update", "in time"), "Update:in time");
        EXPECT_EQ(peer.ReadLine(), "Update:in time");
        peer.Stop();
        // The stopped peer cannot answer, so this returns after the two seconds, with the request
        // already expired when the peer resumes.
        EXPECT_THROW(impatient.SendCommandSync("Update", "stale"), orka::relay::ReplyTimeout);
        ASSERT_EQ(kill(peer.Pid(), SIGCONT), 0);
        EXPECT_EQ(patient.SendCommandSync("Update", "fresh"), "Update:fresh");
        EXPECT_EQ(impatient.SendCommandSync("Update", "fresh again"), "Update:fresh again");
        // Had the stale command run on resuming, its line would come before this one.
        EXPECT_EQ(peer.ReadLine(), "Update:fresh");
        EXPECT_EQ(peer.ReadLine(), "Update:fresh again");
    }
}

// Every connection holds a descriptor at the server, whose soft limit is often 1024: the middleware
// raises it to the hard limit, so that a new client is served past 2,000 idle connections.
TEST(CommandMessagingLimits, ANewClientIsServedPast2000IdleConnections) {
    constexpr int idleConnections = 2'000;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // With 2,000 connections the test needs 2 * 2000 + 200 = 4200 descriptors, and a soft limit
    // cannot go above the hard one.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * idleConnections + 200) {
        GTEST_SKIP() << "the hard limit of open descriptors, " << limit.rlim_max << ", is too low for this test";
    }
    const rlim_t own = limit.rlim_cur;
    // The child inherits this limit, so the peer starts at 1024 and must raise it itself. It has
    // to be started before this process raises its own again.
    limit.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // The idle connections come from one address faster than a server lets one address connect.
    PeerProcess peer(MESSAGING_PEER, {"serve", "kvt.rr://127.0.0.1:0/peer/"},
                     {"ORKA_RELAY_PROPERTIES=kvt.connectionsPerSecond=" + std::to_string(2 * idleConnections)});
    // This process holds the other ends, so it raises its own limit as the middleware does.
    limit.rlim_cur = std::max(own, static_cast<rlim_t>(2 * idleConnections + 200));
    // The larger value wins: 1024 becomes 4200, while 65536 stays as it was.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    const network::uri uri(peer.ReadLine());

    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(std::stoi(std::string(uri.port()))));
    // Keeps the sockets open until the test ends; declared after io, which must outlive them.
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < idleConnections; ++i) {
        idle.emplace_back(io).connect(server);
    }
    CommandRequestor requestor(uri, 30s);
    EXPECT_EQ(requestor.SendCommandSync("Init", ""), "Init");
}

TEST(LogInfo, ACloneIsAnEqualRecordWithoutAKey) {
    LogInfo original("zorix", "WARN");
    std::unique_ptr<coreif::LogInfo> copy = original.clone();
    // Changed after cloning, so the copy's WARN below shows that the two records are independent.
    original.setLevel("ERROR");
    EXPECT_EQ(copy->getLogger(), "zorix");
    EXPECT_EQ(copy->getLevel(), "WARN");
    EXPECT_FALSE(copy->hasKey());
    EXPECT_FALSE(original.keyEquals(*copy));
}

TEST(CommandReplier, ServesForTheImplementationBeforeTheSchemesFirstDot) {
    // The text before the first dot, "kvt", selects the implementation; the server's URI keeps the
    // full scheme.
    CommandReplier replier(network::uri("kvt.rr.v2://127.0.0.1:0/"));
    EXPECT_EQ(replier.GetServer().getUri().scheme(), "kvt.rr.v2");
}

TEST(CommandReplier, ASchemeNamingNoImplementationFailsConstructionWithTheCauseNested) {
    try {
        CommandReplier replier(network::uri("dds.rr://127.0.0.1:0/"));
        FAIL() << "constructed";
    } catch (const ZorixException& failure) {
        EXPECT_STREQ(failure.what(), "CommandReplier construction failed");
        EXPECT_EQ(failure.getPaxMethodName(), "CommandReplier");
        // The outer exception says only what failed; the cause is nested in it and has to be
        // rethrown to be read.
        EXPECT_EQ(FailureText<orka::relay::RelayException>([&] { std::rethrow_if_nested(failure); }),
                  "No middleware implementation is called 'dds'; the available one is 'kvt'");
    }
}

}  // namespace
