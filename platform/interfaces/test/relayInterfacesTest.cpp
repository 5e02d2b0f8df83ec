/*
 * Exercises the generated clients and services over real loopback connections, and the State codec
 * through a publisher and subscriber. The fixture runs a server with two small services on its own
 * thread; each test call goes from a client through the channel to a service and comes back as a
 * future. The services answer with texts built from their input, so the tests can tell whether
 * arguments and error descriptions survive the trip.
 */
#include <coreif/coreif.hpp>
#include <probeif/probeif.hpp>
#include <zorixif/zorixif.hpp>

#include <orka/relay/relay.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace {

using namespace orka::relay;
using namespace std::chrono_literals;

boost::future<std::string> reply(const std::string& text) { return boost::make_ready_future(text); }

// Covers three outcomes: a ready value, a future that holds an exception (GetVersion), and an
// operation that throws before it returns a future (GetState).
class CoreService : public coreif::StdCmds {
public:
    boost::future<std::string> Init() override { return reply("Init done"); }
    boost::future<std::string> Enable() override { return reply("Enable"); }
    boost::future<std::string> Disable() override { return reply("Disable"); }
    boost::future<std::string> Stop() override { return reply("Stop"); }
    boost::future<std::string> Reset() override { return reply("Reset"); }
    boost::future<std::string> Exit() override { return reply("Exit"); }
    boost::future<std::string> GetState() override { throw std::logic_error("no state yet"); }
    boost::future<std::string> GetStatus() override { return reply("Status"); }
    boost::future<std::string> GetVersion() override {
        return boost::make_exceptional_future<std::string>(std::runtime_error("version unknown"));
    }
    // Joins both fields in a fixed order, so that a lost or swapped field changes the reply:
    // logger "zorix" and level "DEBUG" give "zorix=DEBUG".
    boost::future<std::string> SetLogLevel(std::shared_ptr<coreif::LogInfo> info) override {
        return reply(info->getLogger() + "=" + info->getLevel());
    }
};

class ModeService : public zorixif::ModeCmds {
public:
    boost::future<std::string> GetAvailableModes() override { return reply("a b"); }
    boost::future<std::string> GetActiveModes() override { return reply("a"); }
    boost::future<std::string> SetModes(const std::string& modes) override {
        return boost::make_exceptional_future<std::string>(std::runtime_error("no mode " + modes));
    }
    boost::future<std::string> SetDeferredModes(const std::string& modes) override { return reply("deferred " + modes); }
    boost::future<std::string> GetDeferredModes() override { return reply("b"); }
};

// A caller's own LogInfo with fixed getters and setters that do nothing. The service receives a
// different class, so only what the getters return can reach it.
class ClientLogInfo : public coreif::LogInfo {
public:
    std::unique_ptr<coreif::LogInfo> clone() const override { return std::make_unique<ClientLogInfo>(*this); }
    bool keyEquals(const coreif::LogInfo&) const override { return false; }
    std::unique_ptr<coreif::LogInfo> cloneKey() const override { return clone(); }
    bool hasKey() const override { return false; }
    std::string getLevel() const override { return "DEBUG"; }
    void setLevel(const std::string&) override {}
    std::string getLogger() const override { return "zorix"; }
    void setLogger(const std::string&) override {}
};

class Interfaces : public testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, which is why the address is read back from the
        // server below.
        server = loadRelay("kvt", {})->createServer(network::uri("kvt.rr://127.0.0.1:0/"), {}, {});
        server->registerService<coreif::StdCmds>("/comp/StdCmds", std::make_shared<CoreService>());
        server->registerService<zorixif::ModeCmds>("/comp/ModeCmds", std::make_shared<ModeService>());
        // run() gets its own thread because the test body blocks in get() while it waits for
        // replies. The services are registered before it starts.
        serving = std::thread([this] { server->run(); });
        // Clients append the interface name to this, so "StdCmds" leads to the path /comp/StdCmds
        // used at registration.
        address = server->getUri().string() + "comp/";
    }
    void TearDown() override {
        // Must come before join(), which waits for run() to return.
        server->close();
        serving.join();
    }

    template <class I>
    std::unique_ptr<I> client(const std::string& interfaceName) {
        return loadRelayForUri(address, {}).getClient<I>(address + interfaceName, rr::qos::QoS::DEFAULT, {});
    }

    std::unique_ptr<rr::Server> server;
    std::thread serving;
    std::string address;
};

TEST_F(Interfaces, ClientsReachTheirServicesAndGetTheirModulesErrors) {
    auto core = client<coreif::StdCmdsAsync>("StdCmds");
    EXPECT_EQ(core->Init().get(), "Init done");
    EXPECT_EQ(core->SetLogLevel(std::make_shared<ClientLogInfo>()).get(), "zorix=DEBUG");
    try {
        core->GetVersion().get();
        // Reached only when get() returns normally; without it a missing error would pass
        // unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (const coreif::ExceptionErr& error) {
        EXPECT_EQ(error.getDesc(), "version unknown");
    }
    // An operation that throws instead of failing its future is answered the same way.
    EXPECT_THROW(core->GetState().get(), coreif::ExceptionErr);

    auto modes = client<zorixif::ModeCmdsAsync>("ModeCmds");
    EXPECT_EQ(modes->SetDeferredModes("x y").get(), "deferred x y");
    try {
        modes->SetModes("z").get();
        ADD_FAILURE() << "no failure";
    } catch (const zorixif::ExceptionErr& error) {
        EXPECT_EQ(error.getDesc(), "no mode z");
    }

    // Introspection is not served here: the middleware says so, not the interface.
    auto introspection = client<probeif::IntrospectionAsync>("Introspection");
    // Called outside the expectation on purpose: the operation itself has to return a future, and
    // the failure is expected from get().
    auto missing = introspection->GetInterfaces();
    EXPECT_THROW(missing.get(), RelayException);
}

TEST(StateSamples, CarryTheNameAndTheStateText) {
    PaxFactory& factory = loadRelayForUri("kvt.ps://127.0.0.1:0/state", {});
    auto publisher = factory.getPublisher<coreif::State>("kvt.ps://127.0.0.1:0/state", ps::qos::QoS::DEFAULT, {});
    // Connects to the URI the publisher reports, since the one requested above has port 0.
    auto subscriber = factory.getSubscriber<coreif::State>(publisher->getUri().string(), ps::qos::QoS::DEFAULT, {});

    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const coreif::State> received;
    // The callback uses the mutex, condition variable and pointer by reference. They are declared
    // before the subscription, so they are destroyed after it.
    auto subscription = subscriber->subscribe({}, [&](ps::Subscriber<coreif::State>&, const ps::DataEvent<coreif::State>& event) {
        std::lock_guard lock(mutex);
        received = event.getSample();
        changed.notify_all();
    });
    auto sample = publisher->createDataEntity();
    sample->setName("comp");
    sample->setState("On Idle");
    // Held from here on except inside wait_for, which releases it while waiting; that is when the
    // callback can store the sample.
    std::unique_lock lock(mutex);
    // Publishes again until a sample arrives, because one sent before the subscriber is connected
    // may be lost. With 300 attempts of up to 100 ms each, the waits add up to 30 seconds at most.
    for (int attempt = 0; !received && attempt < 300; ++attempt) {
        publisher->publish(*sample, 0ms);
        changed.wait_for(lock, 100ms, [&] { return received != nullptr; });
    }
    // ASSERT rather than EXPECT: it leaves the test here, before a null pointer would be
    // dereferenced.
    ASSERT_TRUE(received);
    EXPECT_EQ(received->getName(), "comp");
    EXPECT_EQ(received->getState(), "On Idle");
}

}  // namespace
