/*
 * Tests how a client's properties are put together from its own settings and a discovered entry,
 * and when that entry is refused. Entry builds the discovered side, and Refusal turns a thrown
 * refusal into text that matchers can search. The first tests run without a known-keys file; the
 * KnownKeys fixture writes one and Trust points the client's settings at it. That file is state
 * shared by the calls of a test: accepting an unknown identity appends a line that later calls
 * read, so their order matters.
 */
#include <zorix/componentFramework/serviceDiscovery.hpp>

#include <zorix/commonServices/zorixException.hpp>

#include <orka/relay/curveKeys.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace zorix::componentFramework;
using Properties = std::map<std::string, std::string>;
using testing::AllOf;
using testing::HasSubstr;

// Both keys are generated anew in each run, so expected texts are built from these constants and
// not from literal keys.
const std::string cam1Key = orka::relay::curve::generateKeyPair("cam1").publicKey.key;
const std::string cam2Key = orka::relay::curve::generateKeyPair("cam2").publicKey.key;
const std::string ownKeyPair = "/keys/operator.key";

ComponentEntry Entry(Properties attributes) {
    return {network::uri("kvt.rr://127.0.0.1:4001/cam1/"), network::uri("kvt.ps://127.0.0.1:4002/cam1/state"),
            std::move(attributes)};
}

// An accepted entry yields "accepted" rather than a test failure here, so the caller's matcher
// fails and prints that word. An exception of another type passes through.
std::string Refusal(const std::string& identity, const ComponentEntry& entry, const Properties& own) {
    try {
        ClientProperties(identity, entry, own);
    } catch (const ZorixException& error) {
        return error.what();
    }
    return "accepted";
}

TEST(ClientProperties, TakesTheServerKeyAloneFromAnEntry) {
    // Apart from the server key, these attributes would switch off encryption, choose files on the
    // client's machine or change its timing, so none may reach the result.
    const ComponentEntry entry = Entry({{"kvt.curve.serverKey", cam1Key},
                                        {"kvt.security", "none"},
                                        {"kvt.curve.serverKeyFile", "/dev/zero"},
                                        {"kvt.curve.secretKeyFile", "/etc/shadow"},
                                        {"kvt.rr.replyTimeMs", "1"},
                                        {"kvt.unheardOf", "x"},
                                        {"site", "north dome"}});
    EXPECT_EQ(ClientProperties("cam1", entry, {{"kvt.curve.secretKeyFile", ownKeyPair}}),
              (Properties{{"kvt.curve.secretKeyFile", ownKeyPair}, {"kvt.curve.serverKey", cam1Key}}));
    // A server key in the client's own settings wins: the entry offers cam1Key and cam2Key is
    // kept.
    EXPECT_EQ(ClientProperties("cam1", entry, {{"kvt.curve.serverKey", cam2Key}}),
              (Properties{{"kvt.curve.serverKey", cam2Key}}));
}

TEST(ClientProperties, RefusesABadKeyAndPlainTextForAClientWithKeys) {
    EXPECT_THAT(Refusal("cam1", Entry({{"kvt.curve.serverKey", "short"}}), {}),
                AllOf(HasSubstr("'cam1'"), HasSubstr("'short' is not a public key")));
    // The entry asks for plain text and offers no key, while the client has a key pair. Plain text
    // is then possible only if the client's own settings say so, as in the last case below.
    EXPECT_THAT(Refusal("cam1", Entry({{"kvt.security", "none"}}), {{"kvt.curve.secretKeyFile", ownKeyPair}}),
                AllOf(HasSubstr("'cam1'"), HasSubstr("kvt.rr://127.0.0.1:4001/cam1/"),
                      HasSubstr("does not send in plain text")));
    EXPECT_EQ(ClientProperties("cam1", Entry({}), {}), Properties{});
    EXPECT_EQ(ClientProperties("cam1", Entry({}), {{"kvt.curve.secretKeyFile", ownKeyPair}, {"kvt.security", "none"}}),
              (Properties{{"kvt.curve.secretKeyFile", ownKeyPair}, {"kvt.security", "none"}}));
}

class KnownKeys : public testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture do not overwrite each
        // other's file.
        path = std::filesystem::temp_directory_path() /
               ("knownKeys-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::ofstream(path) << "# the operator's cameras\n\ncam1 " << cam1Key << "\n  cam*  " << cam2Key << "  \n";
    }
    void TearDown() override { std::filesystem::remove(path); }

    Properties Trust(const std::string& unknownKeys = "") const {
        Properties own{{"kvt.curve.secretKeyFile", ownKeyPair}, {knownKeysFileProperty, path.string()}};
        // Without an argument the property is left out altogether, which tests the default
        // behaviour.
        if (!unknownKeys.empty()) {
            own[unknownKeysProperty] = unknownKeys;
        }
        return own;
    }

    std::filesystem::path path;
};

TEST_F(KnownKeys, TheFirstMatchingLineDecides) {
    // The known-keys property itself is absent from the result: it steers the decision and is not
    // passed on.
    const Properties expected{{"kvt.curve.secretKeyFile", ownKeyPair}, {"kvt.curve.serverKey", cam1Key}};
    EXPECT_EQ(ClientProperties("cam1", Entry({{"kvt.curve.serverKey", cam1Key}}), Trust()), expected);
    EXPECT_EQ(ClientProperties("cam7", Entry({{"kvt.curve.serverKey", cam2Key}}), Trust())["kvt.curve.serverKey"],
              cam2Key);
    EXPECT_THAT(Refusal("cam1", Entry({{"kvt.curve.serverKey", cam2Key}}), Trust()),
                AllOf(HasSubstr("'cam1'"), HasSubstr("gives the public key " + cam2Key),
                      HasSubstr("line 3 of the known-keys file " + path.string() + " pins it to " + cam1Key)));
    EXPECT_THAT(Refusal("cam1", Entry({}), Trust()), AllOf(HasSubstr("gives no public key"), HasSubstr(cam1Key)));
}

TEST_F(KnownKeys, AnUnknownIdentityIsRefusedUnlessTheOperatorTrustsOnFirstUse) {
    const ComponentEntry entry = Entry({{"kvt.curve.serverKey", cam2Key}});
    EXPECT_THAT(Refusal("lamp", entry, Trust()),
                AllOf(HasSubstr("has no line for it"), HasSubstr("kvt.curve.unknownKeys=accept")));
    EXPECT_EQ(ClientProperties("lamp", entry, Trust("accept"))["kvt.curve.serverKey"], cam2Key);
    EXPECT_THAT(Refusal("lamp", Entry({{"kvt.curve.serverKey", cam1Key}}), Trust()),
                HasSubstr("line 5 of the known-keys file"));  // pinned by the first use
    // Written as it stands, this identity would break its line in two and leave the glob * at the
    // start of the second. It is refused even under "accept", and the message shows the newline
    // escaped.
    EXPECT_THAT(Refusal("lamp\n*", entry, Trust("accept")), HasSubstr("'lamp\\x0a*'"));
    // lamp is pinned to this very key by now, yet the bad setting is still reported.
    EXPECT_THAT(Refusal("lamp", entry, Trust("sometimes")), HasSubstr("give 'refuse' or 'accept'"));
}

TEST_F(KnownKeys, AKeyIsNamedByTheLineThatPinsItElseByItsFirstCharacters) {
    // Opening without the append flag replaces the lines that SetUp wrote.
    std::ofstream(path) << "cam1 " << cam1Key << " lab-2026\ncam* " << cam2Key << "\n";
    const std::string cam2Fingerprint = cam2Key.substr(0, 8) + "…";
    const struct {
        std::string identity;
        ComponentEntry entry;
        std::string file;
        std::string name;
    } cases[] = {
        {"cam1", Entry({{"kvt.curve.serverKey", cam1Key}}), path.string(), "lab-2026"},
        {"cam7", Entry({{"kvt.curve.serverKey", cam2Key}}), path.string(), cam2Fingerprint},  // a line without a name
        {"cam1", Entry({{"kvt.curve.serverKey", cam2Key}}), path.string(), cam2Fingerprint},  // pinned to another key
        {"cam1", Entry({{"kvt.curve.serverKey", cam2Key}}), "", cam2Fingerprint},
        {"cam1", Entry({}), path.string(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyName(c.identity, c.entry, c.file), c.name) << c.identity << " " << c.file;
    }
    // A third field, the key's name, does not disturb the matching of the key.
    EXPECT_EQ(ClientProperties("cam1", Entry({{"kvt.curve.serverKey", cam1Key}}), Trust())["kvt.curve.serverKey"],
              cam1Key);
}

TEST_F(KnownKeys, AMalformedLineNamesItsPlace) {
    std::ofstream(path, std::ios::app) << "cam3\n";
    EXPECT_THAT(Refusal("cam3", Entry({{"kvt.curve.serverKey", cam1Key}}), Trust()),
                HasSubstr("line 5 of the known-keys file " + path.string() +
                          " is not 'IDENTITY-OR-GLOB PUBLIC-KEY [KEY-NAME]'"));
    std::ofstream(path) << "cam3 " << cam1Key << " lab-2026 spare\n";
    EXPECT_THAT(Refusal("cam3", Entry({{"kvt.curve.serverKey", cam1Key}}), Trust()),
                HasSubstr("line 1 of the known-keys file " + path.string() + " is not"));
    // TearDown removes the path again, which is no error for a file that is already gone.
    std::filesystem::remove(path);
    EXPECT_THAT(Refusal("cam1", Entry({{"kvt.curve.serverKey", cam1Key}}), Trust()), HasSubstr("cannot be read"));
}

}  // namespace
