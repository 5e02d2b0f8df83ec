// Where a kvt URI leads: the TCP endpoint of its host and port, the addresses a listener binds, and
// its path.
#pragma once

#include <network/uri.hpp>

#include <zmq.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orka::relay::kvt {

struct Endpoint {
    std::string tcp;   // "tcp://HOST:PORT" to connect to, the host as the URI names it
    std::string path;  // the service or topic, "/" when the URI has none
};

// Throws RelayException unless the URI's scheme starts with `expectedScheme` ("kvt.rr" or "kvt.ps") and it
// names a host and a port.
Endpoint endpointOf(const network::uri& uri, std::string_view expectedScheme);

// The numeric addresses the URI's host stands for: itself for an IP literal, every address of a host
// name. Throws RelayException when the name does not resolve.
std::vector<std::string> addressesOf(const network::uri& uri);

// An IPv4 address as such, also when an IPv6 socket reports it mapped ("::ffff:10.0.0.5").
std::string unmapped(std::string_view address);

// True when every address is a loopback address (127.0.0.0/8, ::1).
bool allLoopback(const std::vector<std::string>& addresses);

// Binds `socket` at every address on the URI's port, or with port 0 on one port of the system's
// choice for all of them, and returns the URI with the bound port. Throws RelayException naming the
// URI on failure.
network::uri bindTo(zmq::socket_t& socket, const std::vector<std::string>& addresses, const network::uri& uri);

}  // namespace orka::relay::kvt
