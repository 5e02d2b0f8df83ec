// How a kvt socket is secured, plain text or CURVE, as its properties decide.
#pragma once

#include <orka/relay/curveKeys.hpp>
#include <orka/relay/properties.hpp>

#include <network/uri.hpp>

#include <zmq.hpp>

#include <map>
#include <optional>
#include <string>

namespace orka::relay::kvt {

// The security of a socket that listens: a server or a publisher.
struct ListenerSecurity {
    // Empty for plain text.
    std::optional<curve::KeyPair> keys;
    // The allowed public keys with their names, and the file they came from.
    std::map<std::string, std::string> allowed;
    std::string allowListFile;
};

// The security of a socket that connects: a client or a subscriber.
struct ConnectorSecurity {
    // Empty for plain text.
    std::optional<curve::KeyPair> keys;
    std::string serverKey;

    // Tells apart connections to one endpoint made with other credentials.
    std::string fingerprint() const;
};

// Decides from the properties (merged with the defaults) how a listener at `uri` is secured; `role`
// names what a stranger could do there ("command", "read the states of"). Throws RelayException for
// incomplete or unreadable keys, and for plain text on an address other than loopback unless
// kvt.security is "none": the text says how to make keys or to allow plain text.
ListenerSecurity listenerSecurity(const Properties& properties, const network::uri& uri, bool loopbackOnly,
                                  const std::string& role);

// Decides how a client or subscriber is secured: CURVE when it is given the server's key. Throws
// RelayException for incomplete or unreadable keys.
ConnectorSecurity connectorSecurity(const Properties& properties);

void secure(zmq::socket_t& socket, const ListenerSecurity& security, const std::string& zapDomain);
void secure(zmq::socket_t& socket, const ConnectorSecurity& security);

// The message size limit, the handshake time-out and IPv6, which every kvt socket takes from the
// properties.
void applySocketLimits(zmq::socket_t& socket, const Properties& properties);

}  // namespace orka::relay::kvt
