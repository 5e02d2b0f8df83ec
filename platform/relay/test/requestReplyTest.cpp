#include "kvt/messages.hpp"

#include <orka/relay/errors.hpp>
#include <orka/relay/relay.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <zmq.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace {

using namespace orka::relay;
using namespace std::chrono_literals;

class TestError : public RelayException {
public:
    using RelayException::RelayException;
};

// "echo" answers its argument at once, "later" answers when the test completes it, "fail" fails.
class TestService : public rr::Service {
public:
    boost::future<std::string> invoke(const std::string& operation, const std::string& argument) override {
        if (operation == "echo") {
            return boost::make_ready_future(argument);
        }
        if (operation == "later") {
            std::lock_guard lock(mutex);
            auto reply = waiting.emplace_back().get_future();
            arrived.notify_all();
            return reply;
        }
        if (operation == "fail") {
            return boost::make_exceptional_future<std::string>(std::runtime_error("the service broke"));
        }
        throw RelayException("no operation '" + operation + "'");
    }

    // The promise of the count-th "later" request, once it has arrived.
    boost::promise<std::string>& awaitLater(std::size_t count) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, 30s, [&] { return waiting.size() >= count; })) {
            throw std::runtime_error("the request did not arrive");
        }
        return waiting[count - 1];
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<boost::promise<std::string>> waiting;
};

class RequestReply : public testing::Test {
protected:
    void SetUp() override {
        relay = loadRelay("kvt", {});
        server = relay->createServer(network::uri("kvt.rr://127.0.0.1:0/"), rr::qos::QoS::DEFAULT, {});
        server->registerService("/test", service);
        serving = std::thread([this] { server->run(); });
    }

    void TearDown() override {
        server->close();
        serving.join();
    }

    std::string serverAddress() const {
        std::string uri = server->getUri().string();
        return uri.substr(0, uri.size() - 1);
    }

    std::unique_ptr<rr::RequestChannel> channel(const std::string& path, rr::qos::QoSList qos = {}) {
        return relay->createRequestChannel(network::uri(serverAddress() + path), qos, relay->getDefaultProperties(),
                                           [](const std::string& description) {
                                               return boost::copy_exception(TestError(description));
                                           });
    }

    std::shared_ptr<TestService> service = std::make_shared<TestService>();
    std::shared_ptr<Relay> relay;
    std::unique_ptr<rr::Server> server;
    std::thread serving;
};

TEST_F(RequestReply, AnswersAndReportsEveryKindOfFailure) {
    auto client = channel("/test");
    EXPECT_EQ(client->call("echo", "hello").get(), "hello");

    try {
        client->call("fail").get();
        ADD_FAILURE() << "no failure";
    } catch (const TestError& error) {
        EXPECT_STREQ(error.what(), "the service broke");
    }
    EXPECT_THROW(client->call("nothing").get(), RelayException);
    EXPECT_THROW(channel("/absent")->call("echo").get(), RelayException);
}

TEST_F(RequestReply, RepliesLaterOnAnotherThreadReachTheirClients) {
    auto client = channel("/test");
    std::vector<boost::future<std::string>> replies;
    for (int i = 0; i < 3; ++i) {
        replies.push_back(client->call("later"));
    }
    service->awaitLater(3);
    std::thread completing([this] {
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
    auto client = channel("/test", {std::make_shared<rr::qos::ReplyTime>(100ms)});
    EXPECT_THROW(client->call("later").get(), ReplyTimeout);
    // The reply that comes too late is dropped, and the next request is answered.
    service->awaitLater(1).set_value("too late");
    EXPECT_EQ(client->call("echo", "next").get(), "next");
}

TEST_F(RequestReply, GarbageAndVanishingClientsDoNotStopTheServer) {
    zmq::context_t context;
    {
        zmq::socket_t raw(context, zmq::socket_type::dealer);
        raw.set(zmq::sockopt::linger, 1000);
        raw.connect("tcp://127.0.0.1:" + std::string(server->getUri().port()));
        raw.send(zmq::str_buffer("KVT"));
        raw.send(zmq::str_buffer("two"), zmq::send_flags::sndmore);
        raw.send(zmq::str_buffer("frames"));
        std::string truncated = kvt::encode(kvt::Request{1, "/test", "echo", "x"});
        raw.send(zmq::buffer(truncated.substr(0, truncated.size() - 1)));
        // Asks for a reply that comes only after this client has gone.
        raw.send(zmq::buffer(kvt::encode(kvt::Request{2, "/test", "later", ""})));
    }
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket tcp(io);
        std::string port(server->getUri().port());
        boost::asio::connect(tcp, boost::asio::ip::tcp::resolver(io).resolve("127.0.0.1", port));
        boost::asio::write(tcp, boost::asio::buffer(std::string(64, '\xff')));
    }
    auto client = channel("/test");
    service->awaitLater(1).set_value("nobody listens");
    EXPECT_EQ(client->call("echo", "still serving").get(), "still serving");
}

TEST(Relay, ReportsWhatItCannotDo) {
    EXPECT_THROW(loadRelay("dds", {}), RelayException);
    EXPECT_THROW(loadRelayForUri("dds.rr://127.0.0.1:1/", {}), RelayException);
    EXPECT_THROW(loadRelayForUri("kvt.rr://bad host/", {}), network::uri_syntax_error);

    auto relay = loadRelay("kvt", {});
    EXPECT_THROW(relay->createServer(network::uri("kvt.ps://127.0.0.1:0/"), {}, {}), RelayException);
    EXPECT_THROW(relay->createServer(network::uri("kvt.rr://127.0.0.1/"), {}, {}), RelayException);
    auto server = relay->createServer(network::uri("kvt.rr://127.0.0.1:0/"), {}, {});
    EXPECT_THROW(relay->createServer(server->getUri(), {}, {}), RelayException);
    EXPECT_THROW(server->registerService("/twice", std::make_shared<TestService>());
                 server->registerService("/twice", std::make_shared<TestService>()), RelayException);

    // A close before run makes run return at once.
    server->close();
    server->run();
}

}  // namespace
