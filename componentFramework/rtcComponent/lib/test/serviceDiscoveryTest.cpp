#include <zorix/testSupport/childProcess.hpp>
#include <zorix/testSupport/etcdCluster.hpp>
#include <zorix/testSupport/failureText.hpp>
#include <zorix/testSupport/files.hpp>
#include <zorix/testSupport/logCapture.hpp>

#include <zorix/componentFramework/commandRequestor.hpp>
#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using zorix::testSupport::FailureText;
using namespace zorix::componentFramework;
using zorix::testSupport::EtcdCluster;
using zorix::testSupport::PeerProcess;
using zorix::testSupport::ScratchDirectory;
using testing::HasSubstr;
using namespace std::chrono_literals;


ComponentEntry Entry(const std::string& commands, const std::string& state,
                     std::map<std::string, std::string> attributes = {}) {
    return {network::uri(commands), network::uri(state), std::move(attributes)};
}

// Waits until `condition` holds, at most `limit`.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(ServiceDiscovery, EndpointsThatNameNoUsableRegistryAreRefusedWithWhatToDo) {
    struct Case {
        const char* endpoint;
        const char* message;
    };
    const Case cases[] = {
        {"consul://localhost:8500", "no Consul agent is reachable at consul://localhost:8500"},
        {"zk://host:2181", "zk://host:2181 names no service registry this component has: use -s etcd://"},
        {"etcd://127.0.0.1:2379?ttl=1", "ttl=1 in etcd://127.0.0.1:2379?ttl=1 is not a lease time"},
        {"etcd://127.0.0.1:2379?ttl=5s", "is not a lease time: give whole seconds"},
        {"etcd://127.0.0.1:2379?member=a:1", "unknown parameter 'member=a:1'"},
        {"etcd:relative", "names no etcd member: use etcd://HOST:PORT"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(FailureText([&] { OpenServiceDiscovery(network::uri(c.endpoint)); }), HasSubstr(c.message))
            << c.endpoint;
    }
    const auto etcd = OpenServiceDiscovery(network::uri("etcd://127.0.0.1:1"));
    for (const char* identity : {"", "a/b", "..", "cam 1"}) {
        EXPECT_THAT(FailureText([&] { etcd->GetServingEntry(identity); }),
                    HasSubstr("cannot be a component identity in the service registry"))
            << identity;
    }
}

TEST(ServiceDiscovery, EntriesAreJsonObjectsWithTwoUrisAndFurtherTexts) {
    const ComponentEntry entry = Entry("kvt.rr://h:1/c/", "kvt.ps://h:2/c/state", {{"publicKey", "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7"}});
    const std::string text = detail::FormatComponentEntry(entry);
    EXPECT_EQ(nlohmann::json::parse(text),
              nlohmann::json::parse(R"({"commands": "kvt.rr://h:1/c/", "state": "kvt.ps://h:2/c/state",
                                        "publicKey": "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7"})"));
    EXPECT_EQ(detail::ParseComponentEntry(text), entry);
    EXPECT_EQ(detail::ParseComponentEntry(R"({"commands": "a:b", "state": "c:d", "pid": 12})").attributes.size(), 0u);
    for (const char* broken : {"", "[]", R"({"state": "a:b"})", R"({"commands": 1, "state": "a:b"})",
                               R"({"commands": "a:b", "state": "not a uri"})"}) {
        EXPECT_THAT(FailureText([&] { detail::ParseComponentEntry(broken); }), HasSubstr("the registry entry"))
            << broken;
    }
}

class FileRegistry : public testing::Test {
protected:
    ScratchDirectory directory;
    const std::filesystem::path file = directory.Write(
        "service_disc.yaml", "cam1:\n  commands: kvt.rr://127.0.0.1:0/cam1/\n  state: kvt.ps://127.0.0.1:0/cam1/state\n"
                             "  publicKey: abc\ncam2:\n  commands: kvt.rr://10.0.0.2:7000/cam2/\n"
                             "broken: just a text\n");
    const std::unique_ptr<ServiceDiscovery> registry = OpenServiceDiscovery(network::uri("file:" + file.string()));
};

TEST_F(FileRegistry, ResolvesWhatTheFileNamesAndSaysWhatIsMissing) {
    const ComponentEntry cam1 = Entry("kvt.rr://127.0.0.1:0/cam1/", "kvt.ps://127.0.0.1:0/cam1/state", {{"publicKey", "abc"}});
    EXPECT_EQ(registry->ResolveComponent("cam1"), cam1);
    EXPECT_EQ(registry->GetServingEntry("cam1"), cam1);
    EXPECT_THAT(FailureText([&] { registry->ResolveComponent("cam2"); }), HasSubstr("component 'cam2' has no 'state' URI"));
    EXPECT_THAT(FailureText([&] { registry->ResolveComponent("broken"); }), HasSubstr("component 'broken' is not a mapping"));
    EXPECT_THAT(FailureText([&] { registry->ResolveComponent("cam3"); }), HasSubstr("names no component 'cam3'"));
    EXPECT_THAT(FailureText([&] { OpenServiceDiscovery(network::uri("file:/no/such.yaml"))->ListComponents(); }),
                HasSubstr("cannot read the service discovery file /no/such.yaml"));

    std::vector<std::string> reported;
    registry->WatchComponents({"cam1"}, [&](const std::string& identity, const std::optional<ComponentEntry>& entry) {
        reported.push_back(identity + (entry == cam1 ? " as in the file" : " differs"));
    });
    EXPECT_EQ(reported, std::vector<std::string>{"cam1 as in the file"});
}

// A registry of its own for each test, with short leases so that expiry shows within seconds.
class EtcdRegistry : public testing::Test {
protected:
    void SetUp() override {
        if (!EtcdCluster::Available()) {
            GTEST_SKIP() << "etcd and etcdctl are not installed (scripts/installPackages.sh installs them)";
        }
        etcd = std::make_unique<EtcdCluster>(directory.Path());
        registry = OpenServiceDiscovery(network::uri(etcd->Endpoint("ttl=2")));
    }

    ScratchDirectory directory;
    std::unique_ptr<EtcdCluster> etcd;
    std::unique_ptr<ServiceDiscovery> registry;
    const ComponentEntry cam1 = Entry("kvt.rr://127.0.0.1:4001/cam1/", "kvt.ps://127.0.0.1:4002/cam1/state",
                                      {{"publicKey", "key1"}});
    const ComponentEntry cam2 = Entry("kvt.rr://127.0.0.1:4003/cam2/", "kvt.ps://127.0.0.1:4004/cam2/state");
};

// What a watch reported, in order, as "identity entry-or-left".
class WatchLog {
public:
    ServiceDiscovery::WatchCallback Callback() {
        return [this](const std::string& identity, const std::optional<ComponentEntry>& entry) {
            std::lock_guard lock(mutex);
            lines.push_back(identity + " " + (entry ? entry->commands.string() : "left"));
            changed.notify_all();
        };
    }

    // The lines so far, once there are at least `count` (within 10 s).
    std::vector<std::string> Lines(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return lines.size() >= count; });
        return lines;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

TEST_F(EtcdRegistry, ServesOnFreePortsOfTheListenAddress) {
    EXPECT_EQ(registry->GetServingEntry("cam1"), Entry("kvt.rr://127.0.0.1:0/cam1/", "kvt.ps://127.0.0.1:0/cam1/state"));
    const auto elsewhere = OpenServiceDiscovery(network::uri(etcd->Endpoint("listen=fd00::5")));
    EXPECT_EQ(elsewhere->GetServingEntry("cam1").commands.string(), "kvt.rr://[fd00::5]:0/cam1/");
}

TEST_F(EtcdRegistry, RegisteredComponentsResolveAndListUntilTheirRegistrationEnds) {
    auto first = registry->RegisterComponent("cam1", cam1);
    auto second = registry->RegisterComponent("cam2", cam2);
    // Another client of the same cluster sees them.
    const auto reader = OpenServiceDiscovery(network::uri(etcd->Endpoint()));
    EXPECT_EQ(reader->ResolveComponent("cam1"), cam1);
    EXPECT_EQ(reader->ListComponents(), (std::map<std::string, ComponentEntry>{{"cam1", cam1}, {"cam2", cam2}}));

    // Kept alive beyond the lease time.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(reader->ResolveComponent("cam2"), cam2);

    first.reset();  // revoked at once, not at the lease's end
    EXPECT_THAT(FailureText([&] { reader->ResolveComponent("cam1"); }),
                HasSubstr("no component 'cam1' is registered at " + etcd->Endpoint() + ": 'zorixClient -s"));
    EXPECT_EQ(reader->ListComponents().size(), 1u);
}

TEST_F(EtcdRegistry, ASecondComponentOfTheSameIdentityIsRefusedNamingTheFirstsUris) {
    const auto first = registry->RegisterComponent("cam1", cam1);
    EXPECT_THAT(FailureText([&] { registry->RegisterComponent("cam1", cam2); }),
                HasSubstr("component 'cam1' is registered already at " + etcd->Endpoint("ttl=2") +
                          " by the component serving its commands at kvt.rr://127.0.0.1:4001/cam1/ and publishing "
                          "its state at kvt.ps://127.0.0.1:4002/cam1/state"));
    EXPECT_EQ(registry->ResolveComponent("cam1"), cam1);

    // Of several starting at once, exactly one gets the identity.
    std::mutex mutex;
    int registered = 0;
    std::vector<std::unique_ptr<Registration>> winners;
    std::vector<std::thread> racers;
    for (int racer = 0; racer < 4; ++racer) {
        racers.emplace_back([&] {
            try {
                auto registration = registry->RegisterComponent("cam2", cam2);
                std::lock_guard lock(mutex);
                ++registered;
                winners.push_back(std::move(registration));
            } catch (const ZorixException&) {
            }
        });
    }
    for (auto& racer : racers) {
        racer.join();
    }
    EXPECT_EQ(registered, 1);
}

TEST_F(EtcdRegistry, AWatchReportsThePresentComponentsThenEachComingAndLeaving) {
    auto first = registry->RegisterComponent("cam1", cam1);
    WatchLog all;
    WatchLog onlyCam2;
    const auto watchAll = registry->WatchComponents({}, all.Callback());
    const auto watchCam2 = registry->WatchComponents({"cam2"}, onlyCam2.Callback());
    EXPECT_EQ(all.Lines(1), std::vector<std::string>{"cam1 kvt.rr://127.0.0.1:4001/cam1/"});

    auto second = registry->RegisterComponent("cam2", cam2);
    first.reset();
    second.reset();
    const auto moved = Entry("kvt.rr://127.0.0.1:5001/cam2/", "kvt.ps://127.0.0.1:5002/cam2/state");
    second = registry->RegisterComponent("cam2", moved);
    EXPECT_EQ(all.Lines(5), (std::vector<std::string>{"cam1 kvt.rr://127.0.0.1:4001/cam1/",
                                                      "cam2 kvt.rr://127.0.0.1:4003/cam2/", "cam1 left", "cam2 left",
                                                      "cam2 kvt.rr://127.0.0.1:5001/cam2/"}));
    EXPECT_EQ(onlyCam2.Lines(3), (std::vector<std::string>{"cam2 kvt.rr://127.0.0.1:4003/cam2/", "cam2 left",
                                                           "cam2 kvt.rr://127.0.0.1:5001/cam2/"}));
}

TEST_F(EtcdRegistry, AnUnreachableRegistryIsAnErrorNamingItsEndpoint) {
    const std::string endpoint = "etcd://127.0.0.1:" + std::to_string(zorix::testSupport::FreeLoopbackPort());
    const auto absent = OpenServiceDiscovery(network::uri(endpoint));
    const std::string expected = "the service registry " + endpoint + " cannot be reached";
    EXPECT_THAT(FailureText([&] { absent->RegisterComponent("cam1", cam1); }), HasSubstr(expected));
    EXPECT_THAT(FailureText([&] { absent->ResolveComponent("cam1"); }), HasSubstr(expected));
    EXPECT_THAT(FailureText([&] { absent->ListComponents(); }), HasSubstr(expected));
    EXPECT_THAT(FailureText([&] { absent->WatchComponents({}, [](auto&&...) {}); }), HasSubstr(expected));
}

TEST_F(EtcdRegistry, AComponentRegistersAgainWhenTheRegistryReturnsWithoutItsData) {
    zorix::testSupport::LogCapture log(log4cplus::INFO_LOG_LEVEL);
    const auto registration = registry->RegisterComponent("cam1", cam1);
    etcd->Kill(0);
    EXPECT_TRUE(Eventually([&] { return !log.Records().empty(); }));
    EXPECT_THAT(log.Records().front(), HasSubstr("WARN 'cam1' lost its registration"));

    etcd->Restart(0, true);
    EXPECT_TRUE(Eventually([&] { return FailureText([&] { registry->ResolveComponent("cam1"); }) == "no failure"; }));
    EXPECT_EQ(registry->ResolveComponent("cam1"), cam1);
    EXPECT_THAT(log.Records().back(), HasSubstr("INFO 'cam1' is registered again at " + etcd->Endpoint("ttl=2")));
}

// The peer process serving every command interface: a component's command side.
std::unique_ptr<PeerProcess> StartPeer(std::string& uri) {
    auto peer = std::make_unique<PeerProcess>(MESSAGING_PEER, std::vector<std::string>{"serve", "kvt.rr://127.0.0.1:0/peer/"});
    uri = peer->ReadLine();
    return peer;
}

TEST_F(EtcdRegistry, ARequestorMadeFromAnIdentityFollowsItsComponentToNewPorts) {
    EXPECT_THAT(FailureText([&] { CommandRequestor(std::move(registry), "cam1", 1s); }),
                HasSubstr("no component 'cam1' is registered"));
    registry = OpenServiceDiscovery(network::uri(etcd->Endpoint("ttl=2")));

    std::string firstUri;
    auto peer = StartPeer(firstUri);
    auto registration = registry->RegisterComponent("cam1", Entry(firstUri, "kvt.ps://127.0.0.1:1/peer/state"));
    CommandRequestor requestor(OpenServiceDiscovery(network::uri(etcd->Endpoint())), "cam1", 1s);
    EXPECT_EQ(requestor.SendCommandSync("Update", "first"), "Update:first");

    // The component restarts on other ports; once it has registered again, commands reach it.
    registration.reset();
    peer.reset();
    std::string secondUri;
    peer = StartPeer(secondUri);
    ASSERT_NE(secondUri, firstUri);
    registration = registry->RegisterComponent("cam1", Entry(secondUri, "kvt.ps://127.0.0.1:1/peer/state"));
    EXPECT_TRUE(Eventually([&] { return FailureText([&] { requestor.SendCommandSync("GetState", ""); }) == "no failure"; }));
    EXPECT_EQ(requestor.SendCommandSync("Update", "second"), "Update:second");
}

TEST(EtcdCluster, RegistrationAndLookupGoOnWhenOneOfThreeMembersIsKilled) {
    if (!EtcdCluster::Available()) {
        GTEST_SKIP() << "etcd and etcdctl are not installed (scripts/installPackages.sh installs them)";
    }
    ScratchDirectory directory;
    EtcdCluster cluster(directory.Path(), 3);
    const auto registry = OpenServiceDiscovery(network::uri(cluster.Endpoint("ttl=2")));
    const auto before = registry->RegisterComponent("cam1", Entry("kvt.rr://10.0.0.1:1/cam1/", "kvt.ps://10.0.0.1:2/s"));

    // The first member of the endpoint, the one asked first.
    cluster.Kill(0);
    const ComponentEntry cam2 = Entry("kvt.rr://10.0.0.2:1/cam2/", "kvt.ps://10.0.0.2:2/s");
    std::unique_ptr<Registration> after;
    // A new leader may take an election's time.
    EXPECT_TRUE(Eventually([&] {
        return FailureText([&] { after = registry->RegisterComponent("cam2", cam2); }) == "no failure";
    }));
    EXPECT_EQ(registry->ResolveComponent("cam2"), cam2);
    std::this_thread::sleep_for(3s);  // longer than the lease: both kept alive through the other members
    EXPECT_EQ(registry->ListComponents().size(), 2u);
}

}  // namespace
