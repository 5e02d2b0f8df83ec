// Service discovery: where each component serves its commands and publishes its state, found by its identity.
#pragma once

#include <zorix/componentFramework/export.hpp>

#include <network/uri.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorix::componentFramework {

// What the registry holds for one component.
struct ZORIX_API ComponentEntry {
    network::uri commands;  // kvt.rr://HOST:PORT/PATH/, the interface names are appended to it
    network::uri state;     // kvt.ps://HOST:PORT/PATH
    // Further texts of the entry by name: the component's public key "kvt.curve.serverKey" (Z85) when it
    // serves over CURVE, the one of them that clients use (see ClientProperties). Never a secret.
    std::map<std::string, std::string> attributes;

    friend bool operator==(const ComponentEntry&, const ComponentEntry&) = default;
};

// The entry's text of this name, when the component gives one, is the time it registered: UTC in ISO 8601
// to the second ("2026-12-14T10:40:16Z"). The registry itself records no times; zorixClient --list
// shows it as the component's SINCE.
inline constexpr const char* registeredAttribute = "registered";

// A component's presence in the registry: it ends (the entry is removed) when this is destroyed.
class ZORIX_API Registration {
public:
    virtual ~Registration();
};

// A running watch of the registry: the callback is not called any more once this is destroyed.
class ZORIX_API ComponentWatch {
public:
    virtual ~ComponentWatch();
};

// One registry, chosen by the scheme of the endpoint given to OpenServiceDiscovery. Every operation
// may be called from any thread.
class ZORIX_API ServiceDiscovery {
public:
    // Called with an identity and its entry when the component appears or its entry changes, and with
    // no entry when it leaves. Runs on a thread of the watch, one call at a time; a file registry, which
    // does not change, reports its components before WatchComponents returns.
    using WatchCallback = std::function<void(const std::string& identity, const std::optional<ComponentEntry>& entry)>;

    virtual ~ServiceDiscovery();

    // The endpoint the registry was opened with.
    virtual const network::uri& GetEndpoint() const = 0;

    // The URIs a component binds before it registers: those of the file, or free ports on the listen
    // address of the endpoint (port 0). Throws ZorixException when the registry knows no such component
    // or the identity cannot name one.
    virtual ComponentEntry GetServingEntry(const std::string& identity) = 0;

    // Registers `entry` (with the ports actually bound) under `identity` until the registration is
    // destroyed. Throws ZorixException when another live component holds the identity (naming its URIs)
    // or the registry cannot be reached. With etcd, a holder that does not answer at its command URI is
    // waited for until its lease expires, and an entry without a lease is replaced.
    virtual std::unique_ptr<Registration> RegisterComponent(const std::string& identity, const ComponentEntry& entry) = 0;

    // Throws ZorixException when no component of that identity is registered or the registry cannot be
    // reached.
    virtual ComponentEntry ResolveComponent(const std::string& identity) = 0;

    // Every registered component by identity. Throws ZorixException when the registry cannot be reached.
    virtual std::map<std::string, ComponentEntry> ListComponents() = 0;

    // Reports the components of `identities` (every component when empty): first those registered now,
    // then each change until the watch is destroyed. Throws ZorixException when the registry cannot be
    // reached at the start; later losses are logged and the watch catches up when the registry returns.
    virtual std::unique_ptr<ComponentWatch> WatchComponents(const std::vector<std::string>& identities,
                                                            WatchCallback callback) = 0;
};

// Opens the registry that the endpoint's scheme names:
//   file:/<path>/service_disc.yaml                  a YAML file mapping identities to "commands" and "state"
//   etcd://[USER@]HOST:PORT[?endpoints=HOST:PORT,...][&listen=ADDRESS][&ttl=SECONDS]
//          [&tls=1][&cacert=FILE][&cert=FILE&key=FILE][&user=USER&passwordFile=FILE]
//                                                   an etcd cluster (v3 API), its members after the first
//                                                   in "endpoints"; components serve on ADDRESS (default
//                                                   127.0.0.1) and keep their entry alive with a lease
//                                                   of SECONDS (default 5). HTTPS with cacert (the
//                                                   members' authority) and a client certificate; the
//                                                   etcd user's password on the first line of a file
//                                                   that only its owner may read, like the key file (a
//                                                   password in the URI is refused)
// Throws ZorixException for another scheme (saying which exist) or malformed parameters. Nothing is
// contacted yet.
ZORIX_API std::unique_ptr<ServiceDiscovery> OpenServiceDiscovery(const network::uri& endpoint);

// The operator's trust in components' public keys, two properties of a client's own that
// ClientProperties reads and takes out. The known-keys file holds lines "IDENTITY-OR-GLOB PUBLIC-KEY
// [KEY-NAME]" ('#' starts a comment line); the first line whose identity or glob (fnmatch) matches decides. An
// identity no line matches is refused, or with "accept" trusted on first use: its key is appended.
inline constexpr const char* knownKeysFileProperty = "kvt.curve.knownKeysFile";
inline constexpr const char* unknownKeysProperty = "kvt.curve.unknownKeys";  // "refuse" (default) or "accept"

// The middleware properties of a client or subscriber of the component registered as `identity`: the
// client's own (its key pair "kvt.curve.secretKeyFile", and anything else it sets) with the public key
// of the entry, "kvt.curve.serverKey", unless the client names one itself. Nothing else of the entry is
// taken: its other middleware settings are ignored with a warning. Throws ZorixException when the
// entry's key is not a Z85 key, when it disagrees with the known-keys file or the file does not know the
// identity (as above), and when the entry gives no key while the client holds a key pair, which never
// sends in plain text unless its own "kvt.security" is "none".
ZORIX_API std::map<std::string, std::string> ClientProperties(const std::string& identity, const ComponentEntry& entry,
                                                              const std::map<std::string, std::string>& own = {});

// How the operator knows the public key of the component registered as `identity`: the KEY-NAME of the
// known-keys file's line that pins the entry's key, else the key's first 8 characters and "…"; empty
// when the entry gives no key. The name is not checked: a line that pins another key gives none. An
// empty `knownKeysFile` names no file. Throws ZorixException when the file cannot be read or is malformed.
ZORIX_API std::string KeyName(const std::string& identity, const ComponentEntry& entry,
                              const std::string& knownKeysFile);

namespace detail {
// The registry's text of an entry, a JSON object {"commands": URI, "state": URI, further texts}, and
// back; throws ZorixException for a text that is not one.
ZORIX_API std::string FormatComponentEntry(const ComponentEntry& entry);
ZORIX_API ComponentEntry ParseComponentEntry(const std::string& text);
}  // namespace detail

}  // namespace zorix::componentFramework
