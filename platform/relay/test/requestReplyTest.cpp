/*
 * Runs request/reply calls through the real middleware over loopback and checks answers, order,
 * time-outs, refusals and thread placement. A call goes from the client's channel to
 * TestService::invoke on the serving thread and comes back as a future; a "later" call parks a
 * promise there for the test to complete. The test and the serving thread share the service's
 * fields under its mutex. The placement tests build their own servers, because properties and
 * environment must be set before construction.
 */
#include "kvt/messages.hpp"
#include "relayTestSupport.hpp"

#include <orka/relay/errors.hpp>
#include <orka/relay/relay.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <zmq.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>

#include <signal.h>
#include <unistd.h>

namespace {

using namespace orka::relay;
using namespace orka::relay::test;
using namespace std::chrono_literals;

class RequestReply : public testing::Test {
protected:
    RequestReply() { testServer.start(); }

    std::unique_ptr<rr::RequestChannel> channel(const std::string& path, rr::qos::QoSList qos = {}) {
        // The reported URI carries the port really bound and ends in a slash, which is cut before
        // the path is added: ":4711/" and "/test" give ":4711/test".
        const std::string uri = testServer.server->getUri().string();
        return clientOf(*testServer.relay, uri.substr(0, uri.size() - 1) + path, std::move(qos));
    }

    TestServer testServer;
    // Refers into testServer, so it must be declared after it.
    const std::shared_ptr<TestService>& service = testServer.service;
};

TEST_F(RequestReply, AnswersAndReportsEveryKindOfFailure) {
    auto client = channel("/test");
    EXPECT_EQ(client->call("echo", "hello").get(), "hello");

    // The text counts here as well as the type: the service's own words must arrive in the
    // exception that clientOf's factory makes.
    try {
        client->call("fail").get();
        ADD_FAILURE() << "no failure";
    } catch (const TestError& error) {
        EXPECT_STREQ(error.what(), "the service broke");
    }
    EXPECT_THROW(client->call("nothing").get(), RelayException);
    // Nothing is registered at this path. The temporary channel lives until the end of the full
    // expression, so it outlasts the wait in get().
    EXPECT_THROW(channel("/absent")->call("echo").get(), RelayException);
}

// The first requests wait for the connection, and the later ones go out as soon as it is up: all are
// served in the order they were sent.
TEST_F(RequestReply, TheRequestsOfOneCallerAreServedInTheOrderSent) {
    auto client = channel("/test");
    std::vector<boost::future<std::string>> replies;
    std::vector<std::string> sent;
    for (int i = 0; i < 5'000; ++i) {
        sent.push_back(std::to_string(i));
        replies.push_back(client->call("echo", sent.back()));
    }
    // The replies are collected before the lock is taken: invoke needs the same mutex, so holding
    // it here would leave requests unserved and get() waiting.
    for (auto& reply : replies) {
        reply.get();
    }
    const std::lock_guard lock(service->mutex);
    EXPECT_EQ(service->echoed, sent);
}

TEST_F(RequestReply, RepliesLaterOnAnotherThreadReachTheirClients) {
    auto client = channel("/test");
    std::vector<boost::future<std::string>> replies;
    for (int i = 0; i < 3; ++i) {
        replies.push_back(client->call("later"));
    }
    service->awaitLater(3);
    std::thread completing([this] {
        // Completes in reverse: the third request is answered first, with "reply 2", which must
        // reach replies[2]. Pairing replies with calls by order of arrival would hand it to
        // replies[0].
        for (int i = 3; i >= 1; --i) {
            service->awaitLater(i).set_value("reply " + std::to_string(i - 1));
        }
    });
    completing.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i].get(), "reply " + std::to_string(i));
    }
}

TEST_F(RequestReply, AReplyTimeFailsTheFutureWithReplyTimeout) {
    // Long enough for the request to reach the service in time even under a sanitizer, which holds it.
    auto impatient = channel("/test", {std::make_shared<rr::qos::ReplyTime>(2s)});
    EXPECT_THROW(impatient->call("later").get(), ReplyTimeout);
    // The reply that comes too late is dropped, and the next request on the connection is answered.
    service->awaitLater(1).set_value("too late");
    auto patient = channel("/test");
    EXPECT_EQ(patient->call("echo", "next").get(), "next");
}

TEST_F(RequestReply, GarbageAndVanishingClientsDoNotStopTheServer) {
    zmq::context_t context;
    {
        zmq::socket_t raw(context, zmq::socket_type::dealer);
        // The socket closes at the end of this block, perhaps with messages unsent. They get up to
        // a second to leave, which also bounds the wait in the context's destructor.
        raw.set(zmq::sockopt::linger, 1000);
        raw.connect("tcp://127.0.0.1:" + std::string(testServer.server->getUri().port()));
        raw.send(zmq::str_buffer("KVT"));
        raw.send(zmq::str_buffer("two"), zmq::send_flags::sndmore);
        raw.send(zmq::str_buffer("frames"));
        std::string truncated = kvt::encode(kvt::Request{1, 0, 30'000'000'000, "/test", "echo", "x"});
        raw.send(zmq::buffer(truncated.substr(0, truncated.size() - 1)));
        // Asks for a reply that comes only after this client has gone.
        raw.send(zmq::buffer(kvt::encode(kvt::Request{2, 0, std::numeric_limits<std::int64_t>::max(), "/test", "later", ""})));
    }
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket tcp(io);
        std::string port(testServer.server->getUri().port());
        boost::asio::connect(tcp, boost::asio::ip::tcp::resolver(io).resolve("127.0.0.1", port));
        boost::asio::write(tcp, boost::asio::buffer(std::string(64, '\xff')));
    }
    auto client = channel("/test");
    // The vanished client sent the only "later" request, behind the garbage on the same socket, so
    // its arrival shows that the server got past the bad messages.
    service->awaitLater(1).set_value("nobody listens");
    EXPECT_EQ(client->call("echo", "still serving").get(), "still serving");
}

// A program that handles a signal may have it delivered on any of its threads, the middleware's too.
TEST_F(RequestReply, SignalsHandledOnTheMiddlewareThreadsStopNothing) {
    struct sigaction handling {};
    // The flags stay zero, without SA_RESTART, so a blocking call that the handler interrupts may
    // return EINTR instead of resuming. Without a handler, SIGUSR1 would end the process.
    handling.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &handling, &previous), 0);
    auto client = channel("/test");
    auto publisher = testServer.relay->createPublicationChannel(network::uri("kvt.ps://127.0.0.1:0/state"), {}, {});
    std::atomic<int> samples = 0;
    auto subscription = testServer.relay->createTopicSource(publisher->getUri(), {}, {})->subscribe(
        [&samples](double, bool, std::uint64_t, const std::string&) { ++samples; }, {}, {});
    EXPECT_EQ(client->call("echo", "before").get(), "before");

    for (int round = 0; round < 20; ++round) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            // Each entry is named after a thread's id. tgkill reaches that very thread, where kill
            // would leave the choice to the kernel.
            tgkill(getpid(), std::stoi(task.path().filename()), SIGUSR1);
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client->call("echo", "after").get(), "after");
    // A sample sent before the subscription is in place may reach nobody, so sending goes on until
    // one arrives, at most 3000 times about a millisecond apart.
    for (int attempt = 0; attempt < 3000 && samples == 0; ++attempt) {
        publisher->send("probe", 0ms);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(samples, 0);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Relay, ReportsWhatItCannotDo) {
    EXPECT_THROW(loadRelay("dds", {}), RelayException);
    EXPECT_THROW(loadRelayForUri("dds.rr://127.0.0.1:1/", {}), RelayException);
    EXPECT_THROW(loadRelayForUri("kvt.rr://bad host/", {}), network::uri_syntax_error);

    auto relay = loadRelay("kvt", {});
    EXPECT_THROW(relay->createServer(network::uri("kvt.ps://127.0.0.1:0/"), {}, {}), RelayException);
    // A missing port is refused, whereas port 0 below asks the system for a free one.
    EXPECT_THROW(relay->createServer(network::uri("kvt.rr://127.0.0.1/"), {}, {}), RelayException);
    auto server = relay->createServer(network::uri("kvt.rr://127.0.0.1:0/"), {}, {});
    EXPECT_THROW(relay->createServer(server->getUri(), {}, {}), RelayException);
    EXPECT_THROW(server->registerService("/twice", std::make_shared<TestService>());
                 server->registerService("/twice", std::make_shared<TestService>()), RelayException);

    // A close before run makes run return at once.
    server->close();
    server->run();
}

TEST(ThreadPlacement, AServingThreadIsPlacedOnTheCpusItsPropertiesNameOrTheServerIsRefused) {
    const int allowed = FirstAllowedCpu();
    TestServer pinned("kvt.rr://127.0.0.1:0/", {{"kvt.rr.serverCpus", std::to_string(allowed)}});
    pinned.start();
    // The answer shows that the serving thread is at work, so the mask is not read before the
    // thread has been placed.
    EXPECT_EQ(clientOf(*pinned.relay, pinned.serviceUri())->call("echo", "pinned").get(), "pinned");
    cpu_set_t cpus;
    ASSERT_EQ(pthread_getaffinity_np(pinned.serving.native_handle(), sizeof cpus, &cpus), 0);
    EXPECT_EQ(CPU_COUNT(&cpus), 1);
    EXPECT_TRUE(CPU_ISSET(allowed, &cpus));

    // The values fail at different stages: "first" is no CPU list, 1023 parses but cannot be
    // applied, and 100 and 0 lie just outside 1 to 99. The last key is valid, but not for a single
    // server.
    const std::pair<Properties, std::string> refused[] = {
        {{{"kvt.rr.serverCpus", "first"}}, "'kvt.rr.serverCpus' must name CPUs: 'first' is no list of CPUs"},
        {{{"kvt.rr.serverCpus", "1023"}}, "cannot place its serving thread as kvt.rr.serverCpus and "
                                          "kvt.rr.serverPriority ask: thread 'kvt placement': cannot be pinned to CPUs 1023"},
        {{{"kvt.rr.serverPriority", "100"}}, "'kvt.rr.serverPriority' must be a real-time priority from 1 to 99, not '100'"},
        {{{"kvt.rr.serverPriority", "0"}}, "'kvt.rr.serverPriority' must be a real-time priority from 1 to 99, not '0'"},
        {{{"kvt.ioCpus", "0"}}, "'kvt.ioCpus' places the ZeroMQ I/O threads of the whole process: set it in "
                                "ORKA_RELAY_PROPERTIES"},
    };
    auto relay = loadRelay("kvt", {});
    for (const auto& [properties, text] : refused) {
        try {
            relay->createServer(network::uri("kvt.rr://127.0.0.1:0/"), {}, properties);
            ADD_FAILURE() << text << ": no error";
        } catch (const RelayException& error) {
            EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
        }
    }
}

TEST(ThreadPlacement, TheIoThreadsArePlacedAsTheEnvironmentAsks) {
    const int allowed = FirstAllowedCpu();
    ASSERT_EQ(setenv("ORKA_RELAY_PROPERTIES", ("kvt.ioCpus=" + std::to_string(allowed)).c_str(), 1), 0);
    TestServer server;
    // The constructor has loaded the relay by now; removing the variable keeps it from relays
    // loaded by later tests.
    unsetenv("ORKA_RELAY_PROPERTIES");
    server.start();
    EXPECT_EQ(clientOf(*server.relay, server.serviceUri())->call("echo", "placed").get(), "placed");
    int pinned = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        pinned += name.starts_with("ZMQbg/IO") && PinnedTo(std::stoi(task.path().filename()), allowed);
    }
    // One pinned thread is enough, as other ZeroMQ contexts in the process may have I/O threads
    // placed differently.
    EXPECT_GE(pinned, 1);
}

}  // namespace
