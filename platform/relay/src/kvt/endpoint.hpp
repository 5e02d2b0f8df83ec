// Where a kvt URI leads: the TCP endpoint of its host and port, and its path.
#pragma once

#include <network/uri.hpp>

#include <zmq.hpp>

#include <string>
#include <string_view>

namespace orka::relay::kvt {

struct Endpoint {
    std::string tcp;   // "tcp://HOST:PORT"
    std::string path;  // the service or topic, "/" when the URI has none
};

// Throws RelayException unless the URI's scheme starts with `expectedScheme` ("kvt.rr" or "kvt.ps") and it
// names a host and a port.
Endpoint endpointOf(const network::uri& uri, std::string_view expectedScheme);

// The URI with the port that `socket` was bound to last (for URIs that asked for port 0).
network::uri withBoundPort(const network::uri& uri, const zmq::socket_t& socket);

// Binds `socket` to the endpoint; throws RelayException naming the URI on failure.
void bindTo(zmq::socket_t& socket, const Endpoint& endpoint, const network::uri& uri);

}  // namespace orka::relay::kvt
