/*
 * Takes the kvt request queue, a running server and a publisher to their limits and checks who is
 * served, who is refused and what is logged. The queue tests call RequestQueue directly and need
 * no network. The request tests start a TestServer and reach it through relay clients, or through
 * RawClient where the bytes or send times must be of the test's choosing. The connection tests
 * open bare TCP sockets with RawConnections, because there only the handshake matters. A test that
 * expects a warning creates its LogCapture before the server or publisher and then polls with
 * logged(), since a record may be written later than the reply or connection the test has seen.
 */
#include "kvt/messages.hpp"
#include "kvt/requestQueue.hpp"
#include "relayTestSupport.hpp"

#include <orka/relay/errors.hpp>

#include <zorix/testSupport/logCapture.hpp>

#include <zmq.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace orka::relay;
using namespace orka::relay::test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using zorix::testSupport::LogCapture;

// The steady clock never steps back, so the difference between two of these values is time that
// really passed. Requests carry their send times in this unit.
std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Plain 64-bit counts rather than chrono durations, as they go straight into the fields of
// kvt::Request. An hour is 3.6e12 nanoseconds, far beyond 32 bits.
constexpr std::int64_t oneSecond = 1'000'000'000;
constexpr std::int64_t oneHour = 3'600 * oneSecond;

// A raw ZeroMQ client of a test server, sending kvt requests of its own making.
class RawClient {
public:
    // With a linger of zero the context can end without waiting for messages that were never
    // delivered. The connect only starts the connection; ZeroMQ queues what is sent until it is
    // up. The port is read from the server's URI because a test that asks for port 0 learns the
    // real one only there.
    explicit RawClient(const TestServer& server) {
        socket.set(zmq::sockopt::linger, 0);
        socket.connect("tcp://127.0.0.1:" + std::string(server.server->getUri().port()));
    }

    // Sends the bytes as a single frame exactly as given, so they need not be a valid request.
    void send(const std::string& bytes) { socket.send(zmq::buffer(bytes)); }

    // The reply time is fixed at 30 seconds so that a slow machine does not let the request
    // expire. A test about expiry encodes its request itself with a shorter one.
    void send(std::uint64_t id, std::int64_t sentAt, const std::string& operation, const std::string& argument = "") {
        send(kvt::encode(kvt::Request{id, sentAt, 30 * oneSecond, "/test", operation, argument}));
    }

    // Gives up after 30 seconds: recv then returns an empty result, and the exception fails the
    // test instead of leaving it hanging. The bytes are returned undecoded so that a test can
    // inspect or change them before decodeReply sees them.
    std::string receiveBytes() {
        zmq::message_t reply;
        socket.set(zmq::sockopt::rcvtimeo, 30'000);
        if (!socket.recv(reply)) {
            throw std::runtime_error("no reply");
        }
        return reply.to_string();
    }

    kvt::Reply receive() { return kvt::decodeReply(receiveBytes()); }

    // Must stay declared before the socket. Members are destroyed in reverse order, and a ZeroMQ
    // context waits for its sockets to be closed, so the other order would hang at the end of the
    // test.
    zmq::context_t context;
    zmq::socket_t socket{context, zmq::socket_type::dealer};
};

// Searches all records up to 300 times with 10 ms between, so it returns as soon as the text turns
// up and gives up after about three seconds. A missing text costs that whole time, which makes
// this fit for expecting a record, not for ruling one out.
bool logged(const LogCapture& log, const std::string& text) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        for (const std::string& record : log.Records()) {
            if (record.find(text) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Runs in one thread, so each result follows from the calls before it: push admits an entry, next
// puts one in service and done frees that client's place again.
TEST(RequestQueue, ServesClientsInTurnWithinTheirLimits) {
    kvt::RequestQueue queue({.clientQueueLength = 2, .clientRequestsInService = 1, .queueBytes = 100});
    // The size is stated by the test and not taken from the request, whose strings are empty. At
    // 10 bytes each, the entries stay clear of the 100-byte limit unless a test line gives a size.
    const auto entry = [](const std::string& client, std::uint64_t id, std::size_t bytes = 10) {
        return kvt::RequestQueue::Entry{client, "", "", bytes, kvt::Request{id, 0, 0, "", "", ""}, {}};
    };
    using Admission = kvt::RequestQueue::Admission;
    EXPECT_EQ(queue.push(entry("a", 1)), Admission::queued);
    EXPECT_EQ(queue.push(entry("a", 2)), Admission::queued);
    // Nothing has been taken into service yet, so entries 1 and 2 fill both places in the queue of
    // client a.
    EXPECT_EQ(queue.push(entry("a", 3)), Admission::clientQueueFull);
    EXPECT_EQ(queue.push(entry("b", 4)), Admission::queued);
    // Entries 1, 2 and 4 hold 30 bytes, and 71 more would make 101. This limit is shared, so c is
    // refused although it has nothing waiting.
    EXPECT_EQ(queue.push(entry("c", 5, 71)), Admission::queueFull);

    // Names an entry by client and id, such as "a1". "none" covers both an empty queue and one in
    // which each waiting client already has its permitted request in service.
    const auto next = [&] {
        std::optional<kvt::RequestQueue::Entry> served = queue.next();
        return served ? served->client + std::to_string(served->request.id) : std::string("none");
    };
    EXPECT_EQ(next(), "a1");
    // Entry 2 was queued before entry 4 but is passed over, because a already has its one request
    // in service; it does not hold up b.
    EXPECT_EQ(next(), "b4");
    // a2 waits until a1 is answered.
    EXPECT_EQ(next(), "none");
    // Only a2 is waiting at this point. The request in service does not count towards the queue
    // length, so a6 takes the second place.
    EXPECT_EQ(queue.push(entry("a", 6)), Admission::queued);
    EXPECT_EQ(queue.push(entry("b", 7)), Admission::queued);
    queue.done("a");
    queue.done("b");
    EXPECT_EQ(next(), "a2");
    EXPECT_EQ(next(), "b7");
    EXPECT_EQ(next(), "none");
    queue.done("a");
    EXPECT_EQ(next(), "a6");
    // The same size that was refused above now fits: a6 and b7 are still in service, but their
    // bytes stopped counting when they were handed out.
    EXPECT_EQ(queue.push(entry("c", 8, 71)), Admission::queued);
    EXPECT_EQ(next(), "c8");
    // Clients with nothing left are forgotten; one that comes after them starts afresh.
    for (const char* client : {"a", "b", "c"}) {
        queue.done(client);
    }
    EXPECT_EQ(queue.push(entry("d", 9)), Admission::queued);
    EXPECT_EQ(queue.push(entry("a", 10)), Admission::queued);
    // Served in order of arrival: a keeps no place from its earlier turns that would put it ahead
    // of d.
    EXPECT_EQ(next(), "d9");
    EXPECT_EQ(next(), "a10");
    EXPECT_EQ(next(), "none");
}

// Takes two of three entries out before adding thirty, so the storage has to grow while its front
// is no longer at its start. The 33 entries come to 330 bytes, well inside the limits, so that no
// push is refused.
TEST(RequestQueue, KeepsTheOrderOfAClientsRequestsWhileItsQueueGrowsPastWhereItWrapped) {
    kvt::RequestQueue queue({.clientQueueLength = 100, .clientRequestsInService = 100, .queueBytes = 10'000});
    std::uint64_t sent = 0;
    const auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // The ids run on from 1 across calls, which the comparison at the end relies on. A
            // failing ASSERT leaves only this lambda, not the test.
            ASSERT_EQ(queue.push({"a", "", "", 10, kvt::Request{++sent, 0, 0, "", "", ""}, {}}),
                      kvt::RequestQueue::Admission::queued);
        }
    };
    std::vector<std::uint64_t> served;
    const auto serve = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // value() throws when the queue hands out nothing, so a lost entry ends the test here.
            served.push_back(queue.next().value().request.id);
            queue.done("a");
        }
    };
    send(3);
    serve(2);
    send(30);
    serve(31);
    std::vector<std::uint64_t> inOrder(33);
    std::iota(inOrder.begin(), inOrder.end(), 1);
    EXPECT_EQ(served, inOrder);
    EXPECT_FALSE(queue.next());
}

TEST(RequestLimits, AFloodingClientIsAnsweredBusyWhileAnotherIsServed) {
    TestServer server("kvt.rr://127.0.0.1:0/", {{"kvt.rr.clientQueueLength", "3"}, {"kvt.rr.clientRequestsInService", "1"}});
    server.start();
    auto flooding = clientOf(*server.relay, server.serviceUri());
    std::vector<boost::future<std::string>> replies;
    // A "later" call stays open until the test sets its value, so the first one keeps the client's
    // only service place occupied while the others come in.
    for (int i = 0; i < 10; ++i) {
        replies.push_back(flooding->call("later", std::to_string(i)));
    }
    server.service->awaitLater(1);
    // The first is in service and three wait; the rest are refused at once.
    for (int i = 4; i < 10; ++i) {
        EXPECT_THAT(failureOf<ServerBusy>([&] { replies[i].get(); }), HasSubstr("is busy: 3 requests of this client wait"));
    }
    // A relay of its own makes this a different client to the server. Its call is answered while
    // the flooding client still has four calls open.
    auto otherRelay = loadRelay("kvt", {});
    EXPECT_EQ(clientOf(*otherRelay, server.serviceUri())->call("echo", "served").get(), "served");
    // With one request in service at a time, call n reaches the service only after call n-1 was
    // answered, so the answers must be given in this order.
    for (std::size_t answered = 1; answered <= 4; ++answered) {
        server.service->awaitLater(answered).set_value("done");
        EXPECT_EQ(replies[answered - 1].get(), "done");
    }
    EXPECT_EQ(server.service->callsOf("later"), 4);
}

// Whatever the client's clock says, a request that took longer than its reply time to arrive, by its
// send time against that of the connection's fastest request, is not executed.
TEST(RequestLimits, ARequestPastItsReplyTimeIsNotExecutedWhateverTheClientsClock) {
    LogCapture log(log4cplus::WARN_LOG_LEVEL, "orka.relay");
    TestServer server;
    server.start();
    for (const std::int64_t skew : {std::int64_t{0}, oneHour, -oneHour}) {
        SCOPED_TRACE(skew);
        // Each skew needs a new connection, because send times are compared within one. On a
        // shared connection the clock would seem to jump by an hour.
        RawClient raw(server);
        const std::int64_t sentAt = steadyNanoseconds() + skew;
        const auto send = [&](std::uint64_t id, std::int64_t sent, const std::string& argument) {
            raw.send(kvt::encode(kvt::Request{id, sent, oneSecond, "/test", "echo", argument}));
        };
        // The first request sets the measure of how long the way to the server takes on this
        // connection.
        send(1, sentAt, "first");
        EXPECT_EQ(raw.receive().text, "first");
        // Sent two seconds before the first, as it would seem had it waited in a stopped server.
        send(2, sentAt - 2 * oneSecond, "stale");
        const kvt::Reply stale = raw.receive();
        EXPECT_EQ(stale.id, 2u);
        EXPECT_EQ(stale.status, kvt::ReplyStatus::expired);
        EXPECT_THAT(stale.text, HasSubstr("after its reply time had passed and did not execute it"));
        // An expired request must not spoil the connection for those that follow it.
        send(3, steadyNanoseconds() + skew, "fresh");
        EXPECT_EQ(raw.receive().text, "fresh");
    }
    // Two of the three requests are executed for each of the three skews.
    EXPECT_EQ(server.service->callsOf("echo"), 6);
    EXPECT_TRUE(logged(log, "Did not execute echo of /test from a client without key from 127.0.0.1"));
}

// A client of the previous wire format is told in its own format; the server logs it.
TEST(RequestLimits, AClientOfTheOlderWireFormatIsToldToUpdate) {
    LogCapture log(log4cplus::WARN_LOG_LEVEL, "orka.relay");
    TestServer server;
    server.start();
    RawClient older(server);
    std::string request = kvt::encode(kvt::Request{5, 0, oneSecond, "/test", "echo", "old"});
    // Byte 3 tells the wire format, so a 2 makes this otherwise current request pass for one of
    // the previous format.
    request[3] = 2;
    older.send(request);
    std::string reply = older.receiveBytes();
    // An ASSERT, since the lines below index byte 3 and must not run on a shorter reply.
    ASSERT_GT(reply.size(), 4u);
    EXPECT_EQ(reply[3], 2);
    // Marks the reply as current so that decodeReply accepts it. This works as long as both
    // formats lay out a reply alike.
    reply[3] = 3;
    EXPECT_THAT(kvt::decodeReply(reply).text, HasSubstr("speaks a newer version of the kvt wire format"));
    EXPECT_EQ(server.service->callsOf("echo"), 0);
    EXPECT_TRUE(logged(log, "its client speaks an older version of the kvt wire format"));
}

// A server that does not serve (a component that is stopped) and one that is not there yet: the
// request that timed out meanwhile is never executed once the server serves.
TEST(RequestLimits, ARequestThatTimedOutIsNeverExecutedLater) {
    // Before start() the server already has its port, so a client can connect but gets no answer.
    TestServer stopped;
    auto clientRelay = loadRelay("kvt", {});
    // Long enough for its second request to be answered on a new connection under a sanitizer.
    auto impatient = clientOf(*clientRelay, stopped.serviceUri(), {std::make_shared<rr::qos::ReplyTime>(1s)});
    EXPECT_THAT(failureOf<ReplyTimeout>([&] { impatient->call("echo", "stale").get(); }),
                HasSubstr("accepted the connection but did not answer its first message"));
    stopped.start();
    EXPECT_EQ(impatient->call("echo", "fresh").get(), "fresh");
    // Both calls went through the same client, so a count of two would show that the stale one was
    // still delivered.
    EXPECT_EQ(stopped.service->callsOf("echo"), 1);

    std::string port;
    {
        // The probe obtains a port and gives it up at the end of the block, so that nothing
        // listens there until `late` takes it.
        TestServer probe;
        port = std::string(probe.server->getUri().port());
    }
    const std::string uri = "kvt.rr://127.0.0.1:" + port + "/";
    auto early = clientOf(*clientRelay, uri + "test", {std::make_shared<rr::qos::ReplyTime>(300ms)});
    // The text differs from the one above because here there was never a connection to send on.
    EXPECT_THAT(failureOf<ReplyTimeout>([&] { early->call("echo", "stale").get(); }), HasSubstr("was not sent"));
    TestServer late(uri);
    late.start();
    EXPECT_EQ(clientOf(*clientRelay, uri + "test", {std::make_shared<rr::qos::ReplyTime>(30s)})->call("echo", "fresh").get(),
              "fresh");
    // The early client still exists and may connect once the server is there, so a count of one
    // shows that it dropped its stale call.
    EXPECT_EQ(late.service->callsOf("echo"), 1);
}

// A client knows its own limit and fails at once; a server refuses a larger request with a reply
// and a warning per client and interval.
TEST(RequestLimits, AnOversizedRequestFailsAtOnceAtTheClientAndIsAnsweredByTheServer) {
    LogCapture log(log4cplus::WARN_LOG_LEVEL, "orka.relay");
    // The warning interval of a minute outlasts the test, so the three refusals below may leave
    // only one warning.
    TestServer server("kvt.rr://127.0.0.1:0/", {{"kvt.maxMessageBytes", "1000"}, {"kvt.warningIntervalMs", "60000"}});
    server.start();
    auto relay = loadRelay("kvt", {});
    auto client = clientOf(*relay, server.serviceUri(), {}, {{"kvt.maxMessageBytes", "1000"}});
    // The argument alone is 1000 bytes, so the message with its other fields exceeds the limit.
    boost::future<std::string> refused = client->call("echo", std::string(1000, 'x'));
    // Checked before get(), which would wait: the failure must be there without anything coming
    // back from the server.
    ASSERT_TRUE(refused.is_ready());
    EXPECT_THAT(failureOf<RelayException>([&] { refused.get(); }),
                HasSubstr("bytes, more than kvt.maxMessageBytes (1000); it was not sent"));

    auto otherRelay = loadRelay("kvt", {});
    auto generous = clientOf(*otherRelay, server.serviceUri(), {}, {{"kvt.maxMessageBytes", "2000"}});
    for (int i = 0; i < 3; ++i) {
        // A little over 1000 bytes passes this client's own limit of 2000 and is refused only by
        // the server.
        EXPECT_THAT(failureOf<RelayException>([&] { generous->call("echo", std::string(1000, 'x')).get(); }),
                    HasSubstr("more than its kvt.maxMessageBytes (1000); the request was not executed"));
    }
    EXPECT_EQ(client->call("echo", "small").get(), "small");
    EXPECT_EQ(server.service->callsOf("echo"), 1);
    EXPECT_TRUE(logged(log, "from 127.0.0.1"));
    EXPECT_EQ(std::ranges::count_if(log.Records(), [](const std::string& record) {
                  return record.find("refused a message of") != std::string::npos;
              }),
              1);
}

TEST(RequestLimits, MalformedRequestsAreLoggedOncePerInterval) {
    LogCapture log(log4cplus::WARN_LOG_LEVEL, "orka.relay");
    TestServer server("kvt.rr://127.0.0.1:0/", {{"kvt.warningIntervalMs", "300"}});
    server.start();
    {
        RawClient garbage(server);
        for (int i = 0; i < 50; ++i) {
            garbage.send("garbage");
        }
        // Requests of one connection are taken in order: once this is answered, the garbage was read.
        garbage.send(2, steadyNanoseconds(), "echo", "after");
        EXPECT_EQ(garbage.receive().text, "after");
        // Longer than the warning interval of 300 ms, so the next bad message may be logged again.
        std::this_thread::sleep_for(400ms);
        garbage.send("more garbage");
        garbage.send(3, steadyNanoseconds(), "echo", "again");
        EXPECT_EQ(garbage.receive().text, "again");
    }
    EXPECT_EQ(server.service->callsOf("echo"), 2);
    std::vector<std::string> warnings;
    for (const std::string& record : log.Records()) {
        if (record.find("Dropped a request") != std::string::npos) {
            warnings.push_back(record);
        }
    }
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_THAT(warnings[0], HasSubstr("not a kvt message"));
    // Of the first 50 messages one is logged at once and 49 are only counted; the next warning
    // reports that count.
    EXPECT_THAT(warnings[1], HasSubstr("(49 more like it from 127.0.0.1 held back since the last one)"));
}


// Connections from chosen 127.x.y.z addresses, closed at the end.
class RawConnections {
public:
    // Closes whatever close() has not already taken off the list. Within this class the :: is
    // needed to reach the system call rather than the member of that name.
    ~RawConnections() {
        for (int descriptor : descriptors_) {
            ::close(descriptor);
        }
    }

    // Starts a TCP connection from `source` to 127.0.0.1:`port`.
    int open(const std::string& source, std::string_view port) {
        // Non-blocking, so that connect returns while the handshake is still under way and
        // established() can wait for it with a time limit.
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        descriptors_.push_back(descriptor);
        // The port stays 0, so the system picks a free source port and one address can open many
        // connections.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::string(port))));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::bind(descriptor, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::connect(descriptor, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return descriptor;
    }

    // False when the connection is not established within `wait`: the listener's kernel dropped its SYN.
    static bool established(int descriptor, std::chrono::milliseconds wait) {
        // A connecting socket becomes writable when the attempt ends, whether it succeeded or
        // failed, so SO_ERROR has to tell which.
        pollfd connecting{descriptor, POLLOUT, 0};
        // Starts as a failure: on a timeout SO_ERROR is not read, and the connection then counts
        // as not established.
        int error = -1;
        socklen_t length = sizeof error;
        if (::poll(&connecting, 1, static_cast<int>(wait.count())) == 1) {
            ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        return error == 0;
    }

    // The connection stays open afterwards and goes on counting against the limits of the server.
    bool connects(const std::string& source, std::string_view port, std::chrono::milliseconds wait) {
        return established(open(source, port), wait);
    }

    // The descriptor leaves the list as well, because its number may soon belong to another
    // socket, which the destructor would then close.
    void close(int descriptor) {
        ::close(descriptor);
        std::erase(descriptors_, descriptor);
    }

private:
    std::vector<int> descriptors_;
};

TEST(ConnectionLimits, AnAddressOpeningConnectionsTooFastIsRefusedForASecondWhileOthersAreServed) {
    LogCapture log(log4cplus::WARN_LOG_LEVEL, "orka.relay");
    TestServer server("kvt.rr://127.0.0.1:0/", {{"kvt.connectionsPerSecond", "5"}});
    server.start();
    const std::string port(server.server->getUri().port());
    RawConnections connections;
    int established = 0;
    // The gate learns of each connection after ZeroMQ accepted it, so more get in until it has.
    constexpr int attempts = 1'000;
    // The first connection not established within 300 ms ends the loop and is taken as the
    // refusal. The bound ends the test when no refusal ever comes.
    while (established < attempts && connections.connects("127.0.0.2", port, 300ms)) {
        ++established;
        std::this_thread::sleep_for(1ms);
    }
    // How many get in beyond the permitted five depends on timing, so the test asks only for at
    // least five and fewer than all attempts.
    EXPECT_GE(established, 5);
    EXPECT_LT(established, attempts);
    EXPECT_TRUE(logged(log, "Refused new connections from 127.0.0.2 at 'kvt.rr://127.0.0.1:"));

    // The refusal goes by source address, so neither this address nor the relay client is affected
    // by it.
    EXPECT_TRUE(connections.connects("127.0.0.3", port, 5s));
    EXPECT_EQ(clientOf(*server.relay, server.serviceUri())->call("echo", "served").get(), "served");
    // Its kernel sends the SYN again after a second, when the address is let in again.
    EXPECT_TRUE(connections.connects("127.0.0.2", port, 10s));
}

TEST(ConnectionLimits, APublisherHoldsAtMostItsMaximumOfConnections) {
    LogCapture log(log4cplus::WARN_LOG_LEVEL, "orka.relay");
    auto relay = loadRelay("kvt", {});
    Properties properties = relay->getDefaultProperties();
    properties["kvt.ps.maxSubscribers"] = "2";
    auto publisher = relay->createPublicationChannel(network::uri("kvt.ps://127.0.0.1:0/state"), {}, properties);
    const std::string port(publisher->getUri().port());
    RawConnections connections;
    const int first = connections.open("127.0.0.1", port);
    ASSERT_TRUE(RawConnections::established(first, 5s));
    ASSERT_TRUE(connections.connects("127.0.0.1", port, 5s));
    // Has to be awaited before the third connection is opened: until the publisher has noticed
    // both, it would still let another in.
    ASSERT_TRUE(logged(log, "holds 2 connections and takes no more until one ends (kvt.ps.maxSubscribers)"));
    const int waiting = connections.open("127.0.0.1", port);
    EXPECT_FALSE(RawConnections::established(waiting, 300ms));

    // Its kernel sends the SYN again after a second, and then there is room.
    connections.close(first);
    // Polls the same attempt as before, not a new one; closing the first connection has left one
    // of the two places free.
    EXPECT_TRUE(RawConnections::established(waiting, 10s));
}

}  // namespace
