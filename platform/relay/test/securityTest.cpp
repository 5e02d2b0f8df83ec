/*
 * Checks who may talk to whom: key files and their permissions, the choice between CURVE and plain
 * text, and the allow-list of a running server. Keys writes key pairs for a server and two clients
 * to a scratch directory and turns them into the properties that servers, publishers and clients
 * are created with. The lower tests call the file readers and the security functions directly, the
 * upper ones go through real connections and judge by the client's error, the server's log and the
 * calls that reached the service. Log records and allow-list changes may appear with a delay, so
 * tests poll for them up to a limit.
 */
#include "kvt/properties.hpp"
#include "kvt/security.hpp"
#include "relayTestSupport.hpp"

#include <orka/relay/curveKeys.hpp>
#include <orka/relay/errors.hpp>

#include <zorix/testSupport/files.hpp>
#include <zorix/testSupport/logCapture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace orka::relay;
using namespace orka::relay::test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using zorix::testSupport::LogCapture;
using zorix::testSupport::ScratchDirectory;

// Key files of a server and two clients, of which only "operator" is on the server's allow-list.
class Keys {
public:
    // The allow-list is a plain copy of the operator's public key file, as both hold lines of the
    // same format. The stranger has a valid key pair, so only its absence from the list can get it
    // refused.
    Keys() {
        for (const char* name : {"server", "operator", "stranger"}) {
            curve::writeKeyFiles(curve::generateKeyPair(name), directory.Path());
        }
        directory.Write("allowed", zorix::testSupport::ReadFile(directory / "operator.pub"));
    }

    std::string file(const std::string& name) const { return (directory / name).string(); }
    // Reads the key back from its file on each call, so it yields the text that a property such as
    // kvt.curve.serverKey takes.
    std::string publicKey(const std::string& name) const { return curve::readPublicKeyFile(file(name + ".pub")).key; }

    // A listener's properties; warnings are not held back, so that each refusal is logged.
    Properties server() const {
        return {{"kvt.curve.secretKeyFile", file("server.key")},
                {"kvt.curve.allowedClientsFile", file("allowed")},
                {"kvt.warningIntervalMs", "0"}};
    }

    // Naming another key pair in serverKeyOf makes a client that expects the wrong server:
    // client("operator", "stranger") has an allowed key of its own but takes the stranger's public
    // key for the server's.
    Properties client(const std::string& name, const std::string& serverKeyOf = "server") const {
        return {{"kvt.curve.secretKeyFile", file(name + ".key")}, {"kvt.curve.serverKey", publicKey(serverKeyOf)}};
    }

    // Tests rewrite "allowed" in here while a server is using it.
    ScratchDirectory directory;
};

TEST(CurveKeys, FilesHoldWhatZorixKeysWritesAndRefuseWhatIsUnsafeOrMalformed) {
    ScratchDirectory directory;
    const curve::KeyPair pair = curve::generateKeyPair("cam1");
    curve::writeKeyFiles(pair, directory.Path());
    const curve::KeyPair read = curve::readSecretKeyFile(directory / "cam1.key");
    EXPECT_EQ(read.secretKey, pair.secretKey);
    EXPECT_EQ(read.publicKey.key, pair.publicKey.key);
    EXPECT_EQ(read.publicKey.name, "cam1");
    EXPECT_EQ(curve::readPublicKeyFile(directory / "cam1.pub").key, pair.publicKey.key);
    // Masked with perms::all to compare just the nine permission bits, which must be exactly 0600.
    EXPECT_EQ(std::filesystem::status(directory / "cam1.key").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The files of the first call are still there, so writing the same pair again must fail.
    EXPECT_THAT(failureOf<RelayException>([&] { curve::writeKeyFiles(pair, directory.Path()); }),
                HasSubstr("never overwritten"));
    // A space separates key and name on a line of a key file, so a name that contains one could
    // not be read back.
    EXPECT_THAT(failureOf<RelayException>([&] { curve::generateKeyPair("two words"); }), HasSubstr("'two words'"));

    // Turns 0600 into 0640; group access alone must be enough for a refusal.
    std::filesystem::permissions(directory / "cam1.key", std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    EXPECT_THAT(failureOf<RelayException>([&] { curve::readSecretKeyFile(directory / "cam1.key"); }),
                HasSubstr("chmod 600"));

    struct Case {
        const char* content;
        const char* failure;
    };
    const Case cases[] = {
        {"# a comment\n\nshort cam2\n", "line 3"},
        {"secret rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7 cam1\n", "'KEY NAME'"},
        {"rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7 no/slash\n", "'no/slash'"},
    };
    for (const Case& c : cases) {
        directory.Write("list", c.content);
        EXPECT_THAT(failureOf<RelayException>([&] { curve::readPublicKeys(directory / "list"); }), HasSubstr(c.failure))
            << c.content;
    }
    // The same key twice still counts as two, so the check is on the number of entries and not on
    // distinct keys.
    directory.Write("list", curve::publicKeyLine(pair.publicKey) + "\n" + curve::publicKeyLine(pair.publicKey) + "\n");
    EXPECT_THAT(failureOf<RelayException>([&] { curve::readPublicKeyFile(directory / "list"); }),
                HasSubstr("must hold one key, not 2"));
}

TEST(CurveKeys, BadFilesAreRefusedWithoutShowingASecretKey) {
    ScratchDirectory directory;
    const curve::KeyPair pair = curve::generateKeyPair("cam1");
    const std::string& secret = pair.secretKey;
    const std::string allowLine = curve::publicKeyLine(pair.publicKey) + "\n";
    // Sets the mode after writing and replaces it entirely, so the process's umask has no
    // influence on the cases.
    const auto withMode = [&](const std::string& name, const std::string& content, std::filesystem::perms mode) {
        const std::filesystem::path path = directory.Write(name, content);
        std::filesystem::permissions(path, mode);
        return path;
    };
    using std::filesystem::perms;
    // These are 0600 and 0644: what a secret key file needs, and what is still acceptable for an
    // allow-list.
    const perms ownerOnly = perms::owner_read | perms::owner_write;
    const perms readable = ownerOnly | perms::group_read | perms::others_read;

    struct Case {
        const char* what;
        std::filesystem::path path;
        bool secretKeyFile;
        const char* failure;
    };
    // Each case should fail for one reason only. The huge list is 2097152 bytes against a limit of
    // 1048576 but has an acceptable mode; the long secret key file starts with a valid line and
    // only its 70000 extra bytes exceed 65536. The last key but one keeps its 40 characters, the
    // final one being a quote, which Z85 does not use. A device such as /dev/zero would never end
    // if it were read.
    const Case cases[] = {
        {"a device", "/dev/zero", false, "is not a regular file"},
        {"a device as secret key", "/dev/zero", true, "is not a regular file"},
        {"a directory", directory.Path(), false, "is not a regular file"},
        {"an allow-list too large", withMode("huge", std::string(2 * 1024 * 1024, '#'), readable), false,
         "larger than 1048576 bytes"},
        {"an allow-list anyone may change", withMode("open", allowLine, perms::all & ~perms::owner_exec &
                                                                             ~perms::group_exec & ~perms::others_exec),
         false, "chmod go-w"},
        {"an allow-list its group may change", withMode("group", allowLine, readable | perms::group_write), false,
         "chmod go-w"},
        {"a secret key others may read", withMode("shared.key", "secret " + secret + " cam1\n", readable), true,
         "chmod 600"},
        {"a truncated secret key", withMode("short.key", "secret " + secret.substr(0, 30) + " cam1\n", ownerOnly),
         true, "must be a CURVE key of 40 Z85 characters"},
        {"a secret key not in Z85", withMode("quote.key", "secret " + secret.substr(0, 39) + "\" cam1\n", ownerOnly),
         true, "must be a CURVE key of 40 Z85 characters"},
        {"a secret key file too large",
         withMode("long.key", "secret " + secret + " cam1\n" + std::string(70'000, '#'), ownerOnly), true,
         "larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        const std::string failure = failureOf<RelayException>([&] {
            if (c.secretKeyFile) {
                curve::readSecretKeyFile(c.path);
            } else {
                curve::readPublicKeys(c.path);
            }
        });
        EXPECT_THAT(failure, HasSubstr(c.failure)) << c.what;
        // Looks for the first 20 characters instead of the whole key, since two files hold only
        // its first 30 or 39 characters. A message that quoted those would slip past a search for
        // all 40.
        EXPECT_THAT(failure, testing::Not(HasSubstr(secret.substr(0, 20)))) << c.what;
    }
}

TEST(Security, PlainTextIsRefusedOffLoopbackUnlessAllowedAndKeysMustBeComplete) {
    Keys keys;
    const network::uri uri("kvt.rr://0.0.0.0:5000/");
    // Applies the given properties on top of the defaults and asks for the resulting security
    // directly. No socket is opened, so the non-loopback URI serves only for the message, and
    // loopbackOnly is chosen freely.
    const auto listener = [&](const Properties& given, bool loopbackOnly) {
        return kvt::listenerSecurity(kvt::property::merge(kvt::property::defaults(), given), uri, loopbackOnly,
                                     "command");
    };
    // Without keys, plain text is accepted on loopback; off loopback it takes an explicit "none".
    // A complete set of keys turns encryption on without kvt.security being set.
    EXPECT_FALSE(listener({}, true).keys);
    EXPECT_FALSE(listener({{"kvt.security", "none"}}, false).keys);
    EXPECT_TRUE(listener(keys.server(), false).keys);
    // The message has to name both ways out: generating keys, or allowing plain text explicitly.
    const std::string refusal = failureOf<RelayException>([&] { listener({}, false); });
    EXPECT_THAT(refusal, HasSubstr("Refusing to serve 'kvt.rr://0.0.0.0:5000/' in plain text"));
    EXPECT_THAT(refusal, HasSubstr("zorixKeys generate NAME"));
    EXPECT_THAT(refusal, HasSubstr("kvt.security=none"));

    struct Case {
        Properties properties;
        const char* failure;
    };
    // These run with loopbackOnly true, where plain text would be accepted, so each failure comes
    // from the properties themselves. The third case passes a public key file as the secret one
    // and is refused for its permissions.
    const Case listenerCases[] = {
        {{{"kvt.security", "curve"}}, "needs both kvt.curve.secretKeyFile and kvt.curve.allowedClientsFile"},
        {{{"kvt.curve.secretKeyFile", keys.file("server.key")}}, "needs both"},
        {{{"kvt.curve.secretKeyFile", keys.file("server.pub")}, {"kvt.curve.allowedClientsFile", keys.file("allowed")}},
         "can be read by other users"},
        {{{"kvt.security", "maybe"}}, "must be auto, curve or none"},
    };
    for (const Case& c : listenerCases) {
        EXPECT_THAT(failureOf<RelayException>([&] { listener(c.properties, true); }), HasSubstr(c.failure));
    }
    // A client needs its own key pair and the server's public key; giving the latter both as text
    // and as a file is refused even though the two agree. In the last case only the letter case is
    // wrong, so property names are case-sensitive.
    const Case clientCases[] = {
        {{{"kvt.curve.serverKey", keys.publicKey("server")}}, "needs a key pair of its own"},
        {{{"kvt.security", "curve"}}, "needs the server's public key"},
        {{{"kvt.curve.serverKey", "not a key"}, {"kvt.curve.secretKeyFile", keys.file("operator.key")}}, "40 Z85"},
        {{{"kvt.curve.serverKey", keys.publicKey("server")}, {"kvt.curve.serverKeyFile", keys.file("server.pub")}},
         "once"},
        {{{"kvt.curve.secretkeyfile", "x"}}, "Unknown property 'kvt.curve.secretkeyfile'"},
    };
    for (const Case& c : clientCases) {
        // The merge is inside the action as well, so a refusal counts whether it comes from there
        // or from connectorSecurity.
        EXPECT_THAT(failureOf<RelayException>([&] {
                        kvt::connectorSecurity(kvt::property::merge(kvt::property::defaults(), c.properties));
                    }),
                    HasSubstr(c.failure));
    }

    // The same refusal must be reached through the public interface, for servers as well as for
    // publishers.
    auto relay = loadRelay("kvt", {});
    EXPECT_THAT(failureOf<RelayException>([&] { relay->createServer(uri, {}, {}); }), HasSubstr("Refusing to serve"));
    EXPECT_THAT(failureOf<RelayException>(
                    [&] { relay->createPublicationChannel(network::uri("kvt.ps://0.0.0.0:5000/t"), {}, {}); }),
                HasSubstr("could read the states of it"));
}

TEST(Security, TheEnvironmentSetsTheDefaultsOfEveryObject) {
    struct Case {
        const char* value;
        const char* failure;
    };
    // An empty failure marks the value that must be accepted. It has spaces around names and
    // values, an empty entry between two semicolons and one at the end, and yields just two
    // settings.
    const Case cases[] = {
        {" kvt.rr.replyTimeMs = 1234 ;; kvt.security=none;", ""},
        {"kvt.rr.replyTimeMs", "name=value entries separated by ';'"},
        {"kvt.unknown=1", "Unknown property 'kvt.unknown' in ORKA_RELAY_PROPERTIES"},
    };
    for (const Case& c : cases) {
        // The last argument makes each case replace the value of the one before.
        setenv("ORKA_RELAY_PROPERTIES", c.value, 1);
        if (*c.failure == '\0') {
            const Properties defaults = loadRelay("kvt", {})->getDefaultProperties();
            EXPECT_EQ(defaults.at("kvt.rr.replyTimeMs"), "1234");
            EXPECT_EQ(defaults.at("kvt.security"), "none");
            // Not mentioned in the variable, so it must keep its built-in default.
            EXPECT_EQ(defaults.at("kvt.maxMessageBytes"), "1048576");
        } else {
            EXPECT_THAT(failureOf<RelayException>([] { loadRelay("kvt", {}); }), HasSubstr(c.failure)) << c.value;
        }
    }
    unsetenv("ORKA_RELAY_PROPERTIES");
}

TEST(CurveSecurity, OnlyClientsWithAnAllowedKeyAreServedAndRefusalsAreClearOnBothSides) {
    Keys keys;
    // Both captures are in place before the server exists, so nothing it logs is missed.
    LogCapture log(log4cplus::INFO_LOG_LEVEL, "orka.relay");
    LogCapture auditLog(log4cplus::INFO_LOG_LEVEL, "orka.relay.audit");
    TestServer server("kvt.rr://127.0.0.1:0/", keys.server());
    server.start();
    // What a server publishes for its clients must be its public key and nothing else, above all
    // not the path of its secret key. An ASSERT, because the last part of the test connects with
    // it.
    const Properties published = server.server->getClientProperties();
    ASSERT_EQ(published, (Properties{{"kvt.curve.serverKey", keys.publicKey("server")}}));

    struct Case {
        const char* name;
        Properties properties;
        const char* clientError;
        std::string serverLog;
    };
    // The three cases fail at different points: the client offers no keys, it expects another
    // server key, or it has everything right but is not on the list.
    const Case cases[] = {
        // The server sees the mismatch, or the client's end of the connection first.
        {"no keys", {}, "asks for CURVE: give this client a key pair", "A client failed the security handshake"},
        {"wrong server key", keys.client("operator", "stranger"), "is not its public key",
         "does not hold this server's public key"},
        {"key not allowed", keys.client("stranger"), "which is not on its allow-list",
         "Refused the key " + keys.publicKey("stranger") + " from 127.0.0.1"},
    };
    for (const Case& c : cases) {
        // A middleware instance of its own: a connection of its own.
        auto clientRelay = loadRelay("kvt", {});
        // The reply time of 20 s is deliberately longer than the 10 s allowed below, so a refusal
        // that merely waited for the timeout would fail the test.
        auto client = clientOf(*clientRelay, server.serviceUri(), {std::make_shared<rr::qos::ReplyTime>(20s)}, c.properties);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THAT(failureOf<AccessRefused>([&] { client->call("echo", "let me in").get(); }), HasSubstr(c.clientError))
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
        bool logged = false;
        // The client may learn of the refusal before the server has logged it, so the log is
        // searched again for about a second.
        for (int attempt = 0; attempt < 100 && !logged; ++attempt) {
            for (const std::string& record : log.Records()) {
                logged = logged || record.find(c.serverLog) != std::string::npos;
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(logged) << c.name;
    }
    // A refused client must not get as far as the service, not even with a call whose reply is
    // then withheld.
    EXPECT_EQ(server.service->callsOf("echo"), 0);

    Properties allowed = keys.client("operator");
    // merge keeps entries that already exist, so without this erase the published key would be
    // ignored and the test would prove nothing about it.
    allowed.erase("kvt.curve.serverKey");
    allowed.merge(Properties(published));
    auto clientRelay = loadRelay("kvt", {});
    EXPECT_EQ(clientOf(*clientRelay, server.serviceUri(), {}, allowed)->call("echo", "operator").get(), "operator");
    bool audited = false;
    for (const std::string& record : auditLog.Records()) {
        // Comparing with 0 requires the record to begin with this text, not just to contain it.
        audited = audited || record.find("INFO 'operator' from 127.0.0.1 calls echo of /test") == 0;
    }
    EXPECT_TRUE(audited);
}

TEST(CurveSecurity, AnEncryptedTopicReachesAllowedSubscribersOnly) {
    Keys keys;
    auto relay = loadRelay("kvt", {});
    Properties properties = keys.server();
    properties["kvt.ps.slowJoinerDelayMs"] = "0";
    auto publisher = relay->createPublicationChannel(network::uri("kvt.ps://127.0.0.1:0/state"), {}, properties);
    ASSERT_EQ(publisher->getSubscriberProperties(), (Properties{{"kvt.curve.serverKey", keys.publicKey("server")}}));

    // The callbacks use the mutex and the map, so both are declared before the subscriptions and
    // destroyed after them.
    std::mutex mutex;
    std::map<std::string, int> received;
    std::vector<std::unique_ptr<ps::Subscription>> subscriptions;
    std::vector<std::unique_ptr<ps::TopicSource>> sources;
    // Three subscribers to one topic: one with an allowed key, one with no keys and one with a
    // valid key that is not on the list.
    for (const auto& [name, given] : {std::pair{"operator", keys.client("operator")}, std::pair{"anyone", Properties{}},
                                      std::pair{"stranger", keys.client("stranger")}}) {
        sources.push_back(relay->createTopicSource(publisher->getUri(), {}, given));
        // The name is copied into the callback because the loop variable is gone by the time
        // samples arrive.
        subscriptions.push_back(sources.back()->subscribe([&, name = std::string(name)](double, bool, std::uint64_t,
                                                                                         const std::string&) {
            std::lock_guard lock(mutex);
            ++received[name];
        }, {}, {}));
    }
    // Sends for about 3 s at most. Stopping only after more than 20 samples for the operator gives
    // the other two the same time to receive something they should not.
    for (int attempt = 0; attempt < 300; ++attempt) {
        publisher->send("state", 0ms);
        std::this_thread::sleep_for(10ms);
        // Taken after the sleep and released at the end of each round; holding it while sleeping
        // would block the callbacks that count.
        std::lock_guard lock(mutex);
        if (received["operator"] > 20) {
            break;
        }
    }
    // Declared last, so it is released before the subscriptions are destroyed and no callback is
    // left waiting for it.
    std::lock_guard lock(mutex);
    EXPECT_GT(received["operator"], 20);
    EXPECT_EQ(received["anyone"], 0);
    EXPECT_EQ(received["stranger"], 0);
}

}  // namespace

namespace {

// Calls "echo" until the server answers or `limit` passes; the refusals before are expected.
bool servedWithin(rr::RequestChannel& client, std::chrono::seconds limit) {
    // Only checked between calls, so a call begun just before the end can run past it by its own
    // reply time.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        try {
            // The first answer decides, even a wrong one. Only AccessRefused leads to another
            // attempt; other failures, such as a timeout, go to the caller.
            return client.call("echo", "in").get() == "in";
        } catch (const AccessRefused&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    return false;
}

bool anyRecordHas(const LogCapture& log, const std::string& text) {
    // Works on the records present at this moment, so callers that wait for one have to call it
    // again.
    const std::vector<std::string> records = log.Records();
    return std::any_of(records.begin(), records.end(),
                       [&](const std::string& record) { return record.find(text) != std::string::npos; });
}

TEST(CurveSecurity, AChangedAllowListIsInForceWithoutRestartAndABadOneKeepsThePreviousKeys) {
    Keys keys;
    LogCapture log(log4cplus::INFO_LOG_LEVEL, "orka.relay");
    TestServer server("kvt.rr://127.0.0.1:0/", keys.server());
    server.start();
    auto clientRelay = loadRelay("kvt", {});
    // This same client is used before and after the list changes, so it has to recover from a
    // refusal without being created anew.
    auto stranger = clientOf(*clientRelay, server.serviceUri(), {std::make_shared<rr::qos::ReplyTime>(5s)},
                             keys.client("stranger"));
    EXPECT_THROW(stranger->call("echo", "in").get(), AccessRefused);

    // Kept for the end of the test, where the list shrinks back to this line.
    const std::string operatorLine = zorix::testSupport::ReadFile(keys.directory / "operator.pub");
    keys.directory.Write("allowed", operatorLine + zorix::testSupport::ReadFile(keys.directory / "stranger.pub"));
    // The server notices the new file on its own, after a delay, so the first attempts may still
    // be refused.
    EXPECT_TRUE(servedWithin(*stranger, 10s));
    EXPECT_TRUE(anyRecordHas(log, "changed: added 'stranger'; removed none")) << testing::PrintToString(log.Records());

    // Writable by anyone now: refused, and the keys read before stay.
    std::filesystem::permissions(keys.directory / "allowed", std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    // Waits up to 5 s for the complaint. The content of the file is unchanged; its mode alone
    // makes it unacceptable.
    for (int attempt = 0; attempt < 100 && !anyRecordHas(log, "chmod go-w"); ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(anyRecordHas(log, "ERROR The allow-list " + keys.file("allowed")));
    EXPECT_TRUE(anyRecordHas(log, "the keys read before stay in force"));
    // The stranger is in the list read last, so it must still be served while the file is refused.
    EXPECT_EQ(stranger->call("echo", "still in").get(), "still in");

    // Done before the new content is written, as a file that others may still write to would be
    // refused again.
    std::filesystem::permissions(keys.directory / "allowed", std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    keys.directory.Write("allowed", operatorLine);
    for (int attempt = 0; attempt < 100 && !anyRecordHas(log, "added none; removed 'stranger'"); ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(anyRecordHas(log, "added none; removed 'stranger'"));
    // A new middleware instance makes a new connection, which has to pass the handshake against
    // the shortened list. What happens to the stranger's existing connection is not checked here.
    auto otherRelay = loadRelay("kvt", {});
    auto strangerAgain = clientOf(*otherRelay, server.serviceUri(), {std::make_shared<rr::qos::ReplyTime>(5s)},
                                  keys.client("stranger"));
    EXPECT_THROW(strangerAgain->call("echo", "in").get(), AccessRefused);
}

}  // namespace
