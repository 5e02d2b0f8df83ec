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

TEST(ServiceDiscovery, CredentialsOfAnEtcdEndpointComeFromPrivateFilesOnly) {
    ScratchDirectory directory;
    const auto privateFile = directory.Write("private", "s3cret\n");
    std::filesystem::permissions(privateFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto sharedFile = directory.Write("shared", "s3cret\n");
    std::filesystem::permissions(sharedFile, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    const auto emptyFile = directory.Write("empty", "");
    std::filesystem::permissions(emptyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string base = "etcd://127.0.0.1:2379?";
    struct Case {
        std::string endpoint;
        std::string message;
    };
    const Case cases[] = {
        {"etcd://cam1:s3cret@127.0.0.1:2379", "carries a password, which every process listing and log would show"},
        {base + "user=cam1", "a user but no password file"},
        {base + "passwordFile=" + privateFile.string(), "a password file but no user"},
        {base + "user=cam1&passwordFile=" + sharedFile.string(), "can be read by other users; make it private: chmod 600"},
        {base + "user=cam1&passwordFile=" + emptyFile.string(), "is empty"},
        {base + "user=cam1&passwordFile=" + (directory / "absent").string(), "cannot be read"},
        {base + "cert=" + privateFile.string(), "only one of cert= and key="},
        {base + "cert=a.crt&key=" + sharedFile.string(), "can be read by other users"},
        {base + "tls=yes", "unknown parameter 'tls=yes'"},
    };
    for (const Case& c : cases) {
        const std::string failure = FailureText([&] { OpenServiceDiscovery(network::uri(c.endpoint)); });
        EXPECT_THAT(failure, HasSubstr(c.message)) << c.endpoint;
        EXPECT_THAT(failure, testing::Not(HasSubstr("s3cret"))) << c.endpoint;
    }
    EXPECT_THAT(FailureText([&] { OpenServiceDiscovery(network::uri(cases[0].endpoint)); }),
                HasSubstr("give user=cam1&passwordFile=FILE"));
    EXPECT_EQ(FailureText([&] {
                  OpenServiceDiscovery(network::uri("etcd://cam1@127.0.0.1:2379?tls=1&passwordFile=" + privateFile.string()));
              }),
              "no failure");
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

// What someone else than the component writes under its key, with etcdctl.
const std::string forgedEntry = R"({"commands":"kvt.rr://10.9.9.9:1/forged/","state":"kvt.ps://10.9.9.9:2/forged"})";

TEST_F(EtcdRegistry, AnEntryChangedOrDeletedBySomeoneElseIsReportedAndPutBack) {
    zorix::testSupport::LogCapture log(log4cplus::WARN_LOG_LEVEL);
    const auto registration = registry->RegisterComponent("cam1", cam1);
    const auto errors = [&] {
        std::vector<std::string> found;
        for (const std::string& record : log.Records()) {
            if (record.starts_with("ERROR")) {
                found.push_back(record);
            }
        }
        return found;
    };

    ASSERT_EQ(etcd->Control({"put", "/zorix/components/cam1", forgedEntry}).exitCode, 0);
    ASSERT_TRUE(Eventually([&] { return errors().size() == 1; }));
    EXPECT_THAT(errors()[0], HasSubstr("ERROR The entry of 'cam1' at " + etcd->Endpoint("ttl=2") +
                                       " was replaced by someone else with " + forgedEntry + " (no lease)"));
    EXPECT_TRUE(Eventually([&] { return registry->ResolveComponent("cam1") == cam1; }));

    ASSERT_EQ(etcd->Control({"del", "/zorix/components/cam1"}).exitCode, 0);
    ASSERT_TRUE(Eventually([&] { return errors().size() == 2; }));
    EXPECT_THAT(errors()[1], HasSubstr("was deleted by someone else; putting it back"));
    EXPECT_TRUE(Eventually([&] { return registry->ListComponents().contains("cam1"); }));
    // Put back with its lease: it still goes with the registration.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(registry->ResolveComponent("cam1"), cam1);
    EXPECT_EQ(errors().size(), 2u);
}

TEST_F(EtcdRegistry, AHolderThatDoesNotAnswerIsWaitedForAndOneWithoutALeaseIsReplaced) {
    zorix::testSupport::LogCapture log(log4cplus::WARN_LOG_LEVEL);
    // A forged entry without a lease: nothing would ever remove it.
    ASSERT_EQ(etcd->Control({"put", "/zorix/components/cam1", forgedEntry}).exitCode, 0);
    auto registration = registry->RegisterComponent("cam1", cam1);
    EXPECT_EQ(registry->ResolveComponent("cam1"), cam1);
    EXPECT_THAT(log.Records().at(0), HasSubstr("WARN 'cam1' replaced an entry without a lease at " +
                                               etcd->Endpoint("ttl=2") + ", which no component keeps alive: " +
                                               forgedEntry));

    // A component killed while registered: its lease lives on, nothing listens at its command URI.
    const std::string deadUri = "kvt.rr://127.0.0.1:" + std::to_string(zorix::testSupport::FreeLoopbackPort()) + "/cam2/";
    const auto grant = etcd->Control({"lease", "grant", "3"});  // "lease ID granted with TTL(3s)"
    const std::string lease = grant.out.substr(6, grant.out.find(' ', 6) - 6);
    const std::string orphan = R"({"commands":")" + deadUri + R"(","state":"kvt.ps://127.0.0.1:1/cam2/state"})";
    ASSERT_EQ(etcd->Control({"put", "/zorix/components/cam2", orphan, "--lease=" + lease}).exitCode, 0) << grant.out;
    const auto start = std::chrono::steady_clock::now();
    auto restarted = registry->RegisterComponent("cam2", cam2);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(registry->ResolveComponent("cam2"), cam2);
    EXPECT_THAT(log.Records().at(1), HasSubstr("WARN 'cam2' is registered at " + etcd->Endpoint("ttl=2") +
                                               " by a component that does not answer at " + deadUri +
                                               ": waiting "));

    // A holder that answers at its command URI is alive: refused at once.
    std::string liveUri;
    const auto peer = StartPeer(liveUri);
    const auto live = registry->RegisterComponent("cam3", Entry(liveUri, "kvt.ps://127.0.0.1:1/peer/state"));
    const auto refusedAt = std::chrono::steady_clock::now();
    EXPECT_THAT(FailureText([&] { registry->RegisterComponent("cam3", cam2); }),
                HasSubstr("component 'cam3' is registered already at"));
    EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, 2s);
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

// A cluster protected as scripts/protectEtcd.sh sets it up: TLS with client certificates of its own
// authority, users cam1 and cam2 (components) and operator (a reader), auth enabled.
class ProtectedEtcd : public testing::Test {
protected:
    void SetUp() override {
        if (!EtcdCluster::Available()) {
            GTEST_SKIP() << "etcd and etcdctl are not installed (scripts/installPackages.sh installs them)";
        }
        const auto made = zorix::testSupport::RunProgram(
            PROTECT_ETCD_SCRIPT, {"certificates", certificates.string(), "127.0.0.1", "cam1,cam2,operator,stranger"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        etcd = std::make_unique<EtcdCluster>(directory.Path(), 1, certificates);
        const auto users = zorix::testSupport::RunProgram(
            PROTECT_ETCD_SCRIPT, {"users", certificates.string(), etcd->ClientAddress(0), "cam1,cam2", "operator"});
        ASSERT_EQ(users.exitCode, 0) << users.err;
    }

    // The endpoint of `user` with its certificate, `certificateOf` another one's, none when empty.
    std::string Endpoint(const std::string& user, const std::string& certificateOf) const {
        std::string parameters = "ttl=2&cacert=" + (certificates / "ca.crt").string();
        if (!certificateOf.empty()) {
            parameters += "&cert=" + (certificates / (certificateOf + ".crt")).string() +
                          "&key=" + (certificates / (certificateOf + ".key")).string();
        }
        if (!user.empty()) {
            parameters += "&user=" + user + "&passwordFile=" + (certificates / (user + ".password")).string();
        }
        return etcd->Endpoint(parameters);
    }

    std::unique_ptr<ServiceDiscovery> Open(const std::string& user) const {
        return OpenServiceDiscovery(network::uri(Endpoint(user, user)));
    }

    ScratchDirectory directory;
    const std::filesystem::path certificates = directory / "certificates";
    std::unique_ptr<EtcdCluster> etcd;
    const ComponentEntry cam1 = Entry("kvt.rr://127.0.0.1:4001/cam1/", "kvt.ps://127.0.0.1:4002/cam1/state");
    const ComponentEntry cam2 = Entry("kvt.rr://127.0.0.1:4003/cam2/", "kvt.ps://127.0.0.1:4004/cam2/state");
};

TEST_F(ProtectedEtcd, ComponentsWriteTheirOwnEntryOnlyAndReadersReadThemAll) {
    const auto cam1Registry = Open("cam1");
    const auto cam2Registry = Open("cam2");
    const auto operatorRegistry = Open("operator");
    const auto first = cam1Registry->RegisterComponent("cam1", cam1);
    const auto second = cam2Registry->RegisterComponent("cam2", cam2);
    EXPECT_EQ(operatorRegistry->ListComponents(), (std::map<std::string, ComponentEntry>{{"cam1", cam1}, {"cam2", cam2}}));
    WatchLog watch;
    const auto watching = operatorRegistry->WatchComponents({}, watch.Callback());
    EXPECT_EQ(watch.Lines(2).size(), 2u);

    // etcd refuses a component's user another's key, and a reader's user any.
    EXPECT_THAT(FailureText([&] { cam1Registry->RegisterComponent("cam2", cam1); }), HasSubstr("permission denied"));
    EXPECT_THAT(FailureText([&] { operatorRegistry->RegisterComponent("cam3", cam1); }), HasSubstr("permission denied"));
    EXPECT_EQ(operatorRegistry->ResolveComponent("cam2"), cam2);

    // Disabling auth drops every token: each user logs in again by itself, and the leases live on.
    ASSERT_EQ(etcd->Control({"auth", "disable"}).exitCode, 0);
    ASSERT_EQ(etcd->Control({"auth", "enable"}).exitCode, 0);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(operatorRegistry->ResolveComponent("cam1"), cam1);
    EXPECT_EQ(cam1Registry->ResolveComponent("cam2"), cam2);
}

TEST_F(ProtectedEtcd, OutsidersReadAndWriteNothing) {
    struct Case {
        std::string endpoint;
        std::string message;
    };
    const std::string wrongPassword = (directory / "wrong.password").string();
    zorix::testSupport::WriteFile(wrongPassword, "not-the-password\n");
    std::filesystem::permissions(wrongPassword, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const Case cases[] = {
        {etcd->Endpoint(), "cannot be reached"},                     // plain HTTP
        {Endpoint("operator", ""), "give the endpoint cert=FILE&key=FILE"},  // no client certificate
        {Endpoint("", "stranger"), "lets in its users only: give the endpoint user=NAME&passwordFile=FILE"},
        {Endpoint("", "stranger") + "&user=operator&passwordFile=" + wrongPassword, "refused the user 'operator'"},
    };
    for (const Case& c : cases) {
        const auto outsider = OpenServiceDiscovery(network::uri(c.endpoint));
        EXPECT_THAT(FailureText([&] { outsider->ListComponents(); }), HasSubstr(c.message)) << c.endpoint;
        const std::string refused = FailureText([&] { outsider->RegisterComponent("cam1", cam1); });
        EXPECT_THAT(refused, HasSubstr(c.message)) << c.endpoint;
        EXPECT_THAT(refused, testing::Not(HasSubstr("not-the-password")));
    }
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
