// What a client takes from a component's registry entry, and the operator's pinned public keys.
//
// An entry is written by whoever can write to the registry, so it is data, never settings: a client
// takes from it the URIs and the component's public key alone. Everything that decides how securely
// the client connects comes from the client's own properties.
#include <zorix/componentFramework/serviceDiscovery.hpp>

#include <zorix/commonServices/escape.hpp>
#include <zorix/componentFramework/exceptions.hpp>
#include <zorix/logging/logging.hpp>

#include <orka/relay/curveKeys.hpp>
#include <orka/relay/errors.hpp>

#include <fmt/format.h>
#include <log4cplus/loggingmacros.h>

#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace zorix::componentFramework {

namespace {

constexpr const char* serverKey = "kvt.curve.serverKey";
constexpr const char* serverKeyFile = "kvt.curve.serverKeyFile";
constexpr const char* secretKeyFile = "kvt.curve.secretKeyFile";
constexpr const char* security = "kvt.security";

std::string Quoted(const std::string& text) { return fmt::format("'{}'", EscapeControlCharacters(text)); }

// The component's public key from its entry, checked to be 40 characters of Z85; none when the entry
// has none. Every other middleware setting in the entry is ignored, with one warning naming them.
std::optional<std::string> EntryServerKey(const std::string& identity, const ComponentEntry& entry) {
    std::vector<std::string> ignored;
    for (const auto& [name, value] : entry.attributes) {
        // Even kvt.curve.serverKeyFile is only named in the warning, since a path taken from an
        // entry would choose a file on the client. Attributes without the kvt. prefix are passed
        // over silently.
        if (name.starts_with("kvt.") && name != serverKey) {
            ignored.push_back(EscapeControlCharacters(name));
        }
    }
    if (!ignored.empty()) {
        LOG4CPLUS_WARN(GetLogger("zorix"), "Ignoring " << fmt::format("{}", fmt::join(ignored, ", "))
                                                       << " in the registry entry of " << Quoted(identity)
                                                       << ": a client takes its settings from its operator, "
                                                          "never from the registry");
    }
    const auto found = entry.attributes.find(serverKey);
    if (found == entry.attributes.end()) {
        return std::nullopt;
    }
    try {
        orka::relay::curve::checkKey(found->second, serverKey);
    } catch (const orka::relay::RelayException&) {
        ZORIX_THROW(fmt::format("refusing the registry entry of {}: its kvt.curve.serverKey {} is not a public key "
                                "(40 characters of Z85). Whoever wrote the entry is not the component: check the "
                                "registry",
                                Quoted(identity), Quoted(found->second)));
    }
    return found->second;
}

// One entry of the known-keys file; line counts from 1 and includes blank and comment lines, so
// that messages point at the right place.
struct KnownKey {
    std::string pattern;
    std::string key;
    std::string name;  // how the operator calls the key, empty when the line gives no name
    int line;
};

// Reads the file afresh on each call and checks all of it, so an edit counts from the next lookup,
// and one malformed line fails the lookup of every identity, even one matched further up.
std::vector<KnownKey> ReadKnownKeys(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        ZORIX_THROW(fmt::format("the known-keys file {} cannot be read", path));
    }
    std::vector<KnownKey> keys;
    std::string text;
    for (int line = 1; std::getline(file, text); ++line) {
        std::istringstream words(text);
        KnownKey known{{}, {}, {}, line};
        std::string extra;
        if (!(words >> known.pattern) || known.pattern.starts_with('#')) {
            continue;
        }
        // Two or three words pass, a fourth fails. A # starts a comment only at the front of a
        // line, so "cam/1 KEY # front" fails: # is read as the name and front as the extra word.
        if (!(words >> known.key) || (words >> known.name && words >> extra)) {
            ZORIX_THROW(fmt::format("line {} of the known-keys file {} is not 'IDENTITY-OR-GLOB PUBLIC-KEY [KEY-NAME]'",
                                    line, path));
        }
        try {
            orka::relay::curve::checkKey(known.key, fmt::format("line {} of the known-keys file {}", line, path));
        } catch (const orka::relay::RelayException& error) {
            ZORIX_THROW(error.what());
        }
        keys.push_back(std::move(known));
    }
    return keys;
}

// The first line of the file that matches the identity.
std::optional<KnownKey> FindKnownKey(const std::string& path, const std::string& identity) {
    for (KnownKey& known : ReadKnownKeys(path)) {
        // With flags 0 a * matches slashes too, so cam* covers cam/left. A line for a single
        // identity has to stand above a glob that also covers it, or the glob's key decides.
        if (fnmatch(known.pattern.c_str(), identity.c_str(), 0) == 0) {
            return std::move(known);
        }
    }
    return std::nullopt;
}

// An identity written into the known-keys file must read back as one word that matches only itself.
bool CanBePinned(const std::string& identity) {
    // Whitespace would split the identity into several words, * or ? would make it a glob and a
    // leading # a comment, so cam/left-1 passes while "cam 1" and cam* do not.
    return !identity.empty() && std::ranges::all_of(identity, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._-@/:+").find(c) != std::string_view::npos;
    });
}

// Trusts an unknown identity's key on first use: it is pinned from now on.
void Pin(const std::string& path, const std::string& identity, const std::string& key) {
    if (!CanBePinned(identity)) {
        ZORIX_THROW(fmt::format("refusing the registry entry of {}: its identity cannot be written into the "
                                "known-keys file {}, so its key cannot be trusted on first use",
                                Quoted(identity), path));
    }
    // Appending keeps the operator's lines. CheckPinnedKey gets here only after FindKnownKey has
    // read the file without a match, so a file that does not exist has already failed, and the new
    // line is the first to match this identity.
    std::ofstream file(path, std::ios::app);
    file << identity << ' ' << key << '\n';
    // Flushing here brings out a failed open or write, which the destructor would swallow; the
    // throw keeps the client from using a key that was not recorded.
    if (!file.flush()) {
        ZORIX_THROW(fmt::format("the known-keys file {} cannot be written to trust the key of {} on first use", path,
                                Quoted(identity)));
    }
    LOG4CPLUS_WARN(GetLogger("zorix"), "Trusting the public key " << key << " of " << Quoted(identity)
                                                                  << " on first use: pinned in " << path);
}

// Checks the entry's key against the operator's known-keys file: the first line whose identity or glob
// matches decides. Takes out the two trust settings, which are not the middleware's.
void CheckPinnedKey(const std::string& identity, const std::optional<std::string>& entryKey,
                    std::map<std::string, std::string>& properties) {
    // Both settings are extracted before the first return, so they are gone from the properties
    // even when no file is set. The policy is also checked before the file, so a misspelt value
    // fails without one too.
    const auto file = properties.extract(knownKeysFileProperty);
    const auto policy = properties.extract(unknownKeysProperty);
    const std::string unknownKeys = policy ? policy.mapped() : "refuse";
    if (unknownKeys != "refuse" && unknownKeys != "accept") {
        ZORIX_THROW(fmt::format("{} is {}: give 'refuse' or 'accept'", unknownKeysProperty, Quoted(unknownKeys)));
    }
    if (!file) {
        return;
    }
    const std::string& path = file.mapped();
    if (const std::optional<KnownKey> known = FindKnownKey(path, identity)) {
        // A pinned identity must give its key: passing over a missing one would let
        // ClientProperties go on without any key from the entry.
        if (!entryKey) {
            ZORIX_THROW(fmt::format("refusing the registry entry of {}: it gives no public key, but line {} of the "
                                    "known-keys file {} pins it to {}. Whoever wrote the entry is not the component: "
                                    "check the registry",
                                    Quoted(identity), known->line, path, known->key));
        }
        if (*entryKey != known->key) {
            ZORIX_THROW(fmt::format("refusing the registry entry of {}: it gives the public key {}, but line {} of "
                                    "the known-keys file {} pins it to {}. If the component has new keys, correct "
                                    "that line; else the registry holds a forged entry",
                                    Quoted(identity), *entryKey, known->line, path, known->key));
        }
        return;
    }
    if (unknownKeys == "refuse") {
        ZORIX_THROW(fmt::format("refusing the registry entry of {}: the known-keys file {} has no line for it. Add "
                                "'{} KEY' with the component's public key (zorixKeys show NAME.pub), or set {}=accept "
                                "to trust new components on first use",
                                Quoted(identity), path, EscapeControlCharacters(identity), unknownKeysProperty));
    }
    // With accept, an entry without a key leaves nothing to pin, and ClientProperties then decides
    // whether plain text will do.
    if (entryKey) {
        Pin(path, identity, *entryKey);
    }
}

}  // namespace

// Gives a short label for the entry's key: the operator's name for it, or else its first 8
// characters and an ellipsis, so a key beginning with abcdefgh shows as "abcdefgh…". Empty when
// the entry has no key. Throws when a known-keys file is given but is unreadable or malformed.
std::string KeyName(const std::string& identity, const ComponentEntry& entry, const std::string& knownKeysFile) {
    const auto key = entry.attributes.find(serverKey);
    if (key == entry.attributes.end()) {
        return {};
    }
    if (!knownKeysFile.empty()) {
        const std::optional<KnownKey> known = FindKnownKey(knownKeysFile, identity);
        // The name belongs to the pinned key, so an entry with a different key shows its first
        // characters instead of the operator's name.
        if (known && known->key == key->second && !known->name.empty()) {
            return known->name;
        }
    }
    constexpr std::size_t fingerprintLength = 8;
    return key->second.substr(0, fingerprintLength) + "…";
}

// Works on a copy of the client's own properties. CommandRequestor calls this for the entry it
// resolves first and again when its watch reports a changed one; a throw from the later call makes
// its sends fail until an acceptable entry arrives.
std::map<std::string, std::string> ClientProperties(const std::string& identity, const ComponentEntry& entry,
                                                   const std::map<std::string, std::string>& own) {
    const std::optional<std::string> entryKey = EntryServerKey(identity, entry);
    std::map<std::string, std::string> properties = own;
    // The pin check comes before the client's own server key is considered, so an entry that
    // contradicts the known-keys file is refused even when its key would not be used.
    CheckPinnedKey(identity, entryKey, properties);
    const bool ownServerKey = properties.contains(serverKey) || properties.contains(serverKeyFile);
    if (ownServerKey) {
        return properties;
    }
    if (entryKey) {
        properties[serverKey] = *entryKey;
        return properties;
    }
    // Reached only when neither side gives a server key. A client with a secret key file must then
    // have kvt.security set to "none" to go on; a client without one goes on with its properties
    // as they are.
    const auto mode = properties.find(security);
    const bool plainTextAllowed = mode != properties.end() && mode->second == "none";
    if (properties.contains(secretKeyFile) && !plainTextAllowed) {
        ZORIX_THROW(fmt::format("refusing the registry entry of {}: it gives no public key, so the component at {} "
                                "would be reached in plain text, but this client holds a key pair and does not send "
                                "in plain text. A CURVE component registers its key itself: check who wrote the "
                                "entry",
                                Quoted(identity), EscapeControlCharacters(entry.commands.string())));
    }
    return properties;
}

}  // namespace zorix::componentFramework
