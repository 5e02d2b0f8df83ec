/*
 * Turns the URIs of the relay into ZeroMQ TCP addresses and binds sockets to them. A URI is either
 * checked and split into address and path, or its host is resolved to numeric addresses, which can
 * be tested for loopback and bound together on one port. Binding gives back the URI with the port
 * really in use, which matters when port 0 left the choice to the system.
 */
#include "kvt/endpoint.hpp"

#include <orka/relay/relayException.hpp>

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <memory>

namespace orka::relay::kvt {

namespace {

std::string tcpAddress(const std::string& host, const std::string& port) {
    return "tcp://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// NI_NUMERICHOST prevents a reverse name lookup. A failure gives an empty text, which addressesOf
// skips.
std::string numeric(const sockaddr* address, socklen_t length) {
    char text[NI_MAXHOST];
    if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return text;
}

network::uri withPort(const network::uri& uri, const std::string& port) {
    std::string text = uri.string();
    // The port is replaced by position, not by searching for its text, since a port such as "0"
    // may also occur in the host or the path.
    const auto portBegin = static_cast<std::size_t>(uri.port().data() - uri.string().data());
    text.replace(portBegin, uri.port().size(), port);
    return network::uri(text);
}

// Binds the socket at every address on `port`; unbinds what it bound and throws zmq::error_t when one fails.
void bindAll(zmq::socket_t& socket, const std::vector<std::string>& addresses, std::string& port) {
    std::vector<std::string> bound;
    try {
        for (const std::string& address : addresses) {
            socket.bind(tcpAddress(address, port));
            // The endpoint is asked back from ZeroMQ because with port 0 it differs from the
            // address passed to bind, and unbind needs the real one.
            bound.push_back(socket.get(zmq::sockopt::last_endpoint));
            port = bound.back().substr(bound.back().rfind(':') + 1);
        }
    } catch (const zmq::error_t&) {
        for (const std::string& endpoint : bound) {
            socket.unbind(endpoint);
        }
        throw;
    }
}

}  // namespace

Endpoint endpointOf(const network::uri& uri, std::string_view expectedScheme) {
    // Further dotted parts may follow, as in "kvt.rr.v2".
    std::string_view scheme = uri.scheme();
    // For the expected scheme "kvt.rr", "kvt.rr.v2" passes and "kvt.rrx" does not. The size is
    // compared first, so that the index stays inside the text.
    if (!scheme.starts_with(expectedScheme) || (scheme.size() > expectedScheme.size() && scheme[expectedScheme.size()] != '.')) {
        throw RelayException("The URI '" + uri.string() + "' must have the scheme " + std::string(expectedScheme));
    }
    if (uri.host().empty() || uri.port().empty()) {
        throw RelayException("The URI '" + uri.string() + "' must name a host and a port, as in " +
                             std::string(expectedScheme) + "://127.0.0.1:5000/path");
    }
    std::string path(uri.path());
    return Endpoint{tcpAddress(std::string(uri.host()), std::string(uri.port())), path.empty() ? "/" : path};
}

std::vector<std::string> addressesOf(const network::uri& uri) {
    const std::string host(uri.host());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0) {
        throw RelayException("Cannot resolve the host '" + host + "' of '" + uri.string() + "': " + gai_strerror(error));
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        std::string address = numeric(entry->ai_addr, entry->ai_addrlen);
        // Keeps the resolver's order and drops repeats, as binding one address twice on the same
        // port would fail.
        if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

std::string unmapped(std::string_view address) {
    constexpr std::string_view mapped = "::ffff:";
    return std::string(address.starts_with(mapped) && address.find('.') != std::string_view::npos
                           ? address.substr(mapped.size())
                           : address);
}

bool allLoopback(const std::vector<std::string>& addresses) {
    // all_of is true for an empty list, so that case is excluded: no addresses do not count as
    // loopback.
    return !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [](const std::string& address) {
        in_addr ipv4{};
        in6_addr ipv6{};
        if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1) {
            return (ntohl(ipv4.s_addr) >> 24) == 127;
        }
        return inet_pton(AF_INET6, address.c_str(), &ipv6) == 1 && IN6_IS_ADDR_LOOPBACK(&ipv6);
    });
}

network::uri bindTo(zmq::socket_t& socket, const std::vector<std::string>& addresses, const network::uri& uri) {
    const std::string requestedPort(uri.port());
    // A port of the system's choice on the first address may be taken on another: try a few.
    const int attempts = requestedPort == "0" && addresses.size() > 1 ? 10 : 1;
    for (int attempt = 1;; ++attempt) {
        // Each attempt starts again from the requested port, since bindAll has overwritten the
        // last copy; with "0" the system then chooses afresh.
        std::string port = requestedPort;
        try {
            bindAll(socket, addresses, port);
            return withPort(uri, port);
        } catch (const zmq::error_t& error) {
            // Another round is possible because bindAll has released what it bound. A fixed port
            // or a single address gets one attempt, and the last failure is reported with all
            // addresses and the port it was tried on.
            if (attempt >= attempts) {
                std::string tried;
                for (const std::string& address : addresses) {
                    tried += (tried.empty() ? "" : ", ") + tcpAddress(address, port);
                }
                throw RelayException("Cannot listen at '" + uri.string() + "' (" + tried + "): " + error.what() +
                                     "; choose another host or port");
            }
        }
    }
}

}  // namespace orka::relay::kvt
