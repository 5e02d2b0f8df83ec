/*
 * Decides from the properties whether a socket uses plain text or CURVE, and applies the decision
 * to it. listenerSecurity() and connectorSecurity() read the key files and throw on an incomplete
 * set, so a filled `keys` means that the rest is there too; the secure() overloads rely on that
 * and leave a socket without keys untouched. ZeroMQ applies these options to later binds and
 * connects, so they must be set before either.
 */
#include "kvt/security.hpp"

#include "kvt/properties.hpp"

#include <orka/relay/relayException.hpp>

namespace orka::relay::kvt {

namespace {

// In automatic mode the keys decide: a listener uses CURVE when it has a secret key file, a
// connector when it has the server's key.
enum class Mode { automatic, curve, none };

Mode modeOf(const Properties& properties) {
    const std::string mode = property::text(properties, property::security);
    if (mode == "auto") {
        return Mode::automatic;
    }
    if (mode == "curve") {
        return Mode::curve;
    }
    if (mode == "none") {
        return Mode::none;
    }
    throw RelayException(std::string("The property '") + property::security + "' must be auto, curve or none, not '" +
                         mode + "'");
}

// Shared by both refusals of listenerSecurity(), which put it after a colon, hence the lower-case
// start.
const char* const makingKeys =
    "make a key pair with 'zorixKeys generate NAME' and set kvt.curve.secretKeyFile to NAME.key and "
    "kvt.curve.allowedClientsFile to a file of the .pub lines of the allowed clients (for every program of a "
    "process: ORKA_RELAY_PROPERTIES=\"kvt.curve.secretKeyFile=...;kvt.curve.allowedClientsFile=...\", see "
    "docs/middleware.md)";

}  // namespace

ListenerSecurity listenerSecurity(const Properties& properties, const network::uri& uri, bool loopbackOnly,
                                  const std::string& role) {
    const Mode mode = modeOf(properties);
    const std::string secretKeyFile = property::text(properties, property::secretKeyFile);
    ListenerSecurity security;
    // Mode none wins over any key files given. In automatic mode without a secret key file, a
    // loopback listener gets plain text and any other is refused.
    if (mode == Mode::none || (mode == Mode::automatic && secretKeyFile.empty())) {
        if (mode == Mode::automatic && !loopbackOnly) {
            throw RelayException("Refusing to serve '" + uri.string() +
                                 "' in plain text on an address other than loopback, where anyone who reaches it "
                                 "could " + role + " it. Give it keys: " + makingKeys +
                                 ". Or allow plain text explicitly with kvt.security=none");
        }
        return security;
    }
    security.allowListFile = property::text(properties, property::allowedClientsFile);
    // Reached in curve mode, or in automatic mode with a secret key file. A missing allow list is
    // an error and is not taken to mean that everyone may connect.
    if (secretKeyFile.empty() || security.allowListFile.empty()) {
        throw RelayException("Serving '" + uri.string() + "' with CURVE needs both kvt.curve.secretKeyFile and "
                             "kvt.curve.allowedClientsFile: " + makingKeys);
    }
    security.keys = curve::readSecretKeyFile(secretKeyFile);
    for (const curve::PublicKey& allowed : curve::readPublicKeys(security.allowListFile)) {
        // A key listed twice is kept once, under the name that comes last.
        security.allowed[allowed.key] = allowed.name;
    }
    return security;
}

ConnectorSecurity connectorSecurity(const Properties& properties) {
    const Mode mode = modeOf(properties);
    ConnectorSecurity security;
    if (mode == Mode::none) {
        return security;
    }
    security.serverKey = property::text(properties, property::serverKey);
    const std::string serverKeyFile = property::text(properties, property::serverKeyFile);
    // Both at once are refused even if they agree, so that there is no question which one counts.
    if (!security.serverKey.empty() && !serverKeyFile.empty()) {
        throw RelayException("Give the server's public key once: kvt.curve.serverKey or kvt.curve.serverKeyFile");
    }
    if (!serverKeyFile.empty()) {
        security.serverKey = curve::readPublicKeyFile(serverKeyFile).key;
    }
    if (security.serverKey.empty()) {
        // Without a server key, curve mode fails, while automatic mode falls back to plain text
        // even when a secret key file is set.
        if (mode == Mode::curve) {
            throw RelayException("A CURVE client needs the server's public key: set kvt.curve.serverKey (its Z85 "
                                 "text, as the server's service registry entry gives it) or kvt.curve.serverKeyFile "
                                 "(its .pub file)");
        }
        return security;
    }
    // Checks the key from either source, since one read from a file has been copied into serverKey
    // by now.
    curve::checkKey(security.serverKey, "kvt.curve.serverKey");
    const std::string secretKeyFile = property::text(properties, property::secretKeyFile);
    if (secretKeyFile.empty()) {
        throw RelayException("A CURVE client needs a key pair of its own, which the server allows: make one with "
                             "'zorixKeys generate NAME' and set kvt.curve.secretKeyFile to NAME.key");
    }
    security.keys = curve::readSecretKeyFile(secretKeyFile);
    return security;
}

// Made of public keys, so the secret key does not end up in the map key that Relay builds from it.
// Two clients with different key pairs, or expecting different server keys, get separate
// connections.
std::string ConnectorSecurity::fingerprint() const {
    return keys ? "curve " + keys->publicKey.key + " " + serverKey : "plain";
}

void secure(zmq::socket_t& socket, const ListenerSecurity& security, const std::string& zapDomain) {
    if (!security.keys) {
        return;
    }
    socket.set(zmq::sockopt::curve_server, 1);
    socket.set(zmq::sockopt::curve_secretkey, security.keys->secretKey);
    // The domain goes along with each authentication request, which lets one handler tell the
    // allow lists of several listeners apart.
    socket.set(zmq::sockopt::zap_domain, zapDomain);
}

void secure(zmq::socket_t& socket, const ConnectorSecurity& security) {
    if (!security.keys) {
        return;
    }
    // A connecting socket needs all three: the server's key to know whom it talks to, and its own
    // pair to prove who it is.
    socket.set(zmq::sockopt::curve_serverkey, security.serverKey);
    socket.set(zmq::sockopt::curve_publickey, security.keys->publicKey.key);
    socket.set(zmq::sockopt::curve_secretkey, security.keys->secretKey);
}

void applySocketLimits(zmq::socket_t& socket, const Properties& properties) {
    // ZeroMQ checks the size of an option's value, so the casts must match: 64 bits for the
    // message size, an int for the handshake time.
    socket.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(property::count(properties, property::maxMessageBytes)));
    socket.set(zmq::sockopt::handshake_ivl,
               static_cast<int>(property::milliseconds(properties, property::handshakeTimeout).count()));
    // With IPv6 on, a socket handles IPv4 peers as well.
    socket.set(zmq::sockopt::ipv6, 1);
}

}  // namespace orka::relay::kvt
