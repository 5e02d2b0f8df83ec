#include "kvt/endpoint.hpp"

#include <orka/relay/relayException.hpp>

namespace orka::relay::kvt {

Endpoint endpointOf(const network::uri& uri, std::string_view expectedScheme) {
    // Further dotted parts may follow, as in "kvt.rr.v2".
    std::string_view scheme = uri.scheme();
    if (!scheme.starts_with(expectedScheme) || (scheme.size() > expectedScheme.size() && scheme[expectedScheme.size()] != '.')) {
        throw RelayException("The URI '" + uri.string() + "' must have the scheme " + std::string(expectedScheme));
    }
    if (uri.host().empty() || uri.port().empty()) {
        throw RelayException("The URI '" + uri.string() + "' must name a host and a port, as in " +
                             std::string(expectedScheme) + "://127.0.0.1:5000/path");
    }
    std::string host(uri.host());
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    std::string path(uri.path());
    return Endpoint{"tcp://" + host + ":" + std::string(uri.port()), path.empty() ? "/" : path};
}

network::uri withBoundPort(const network::uri& uri, const zmq::socket_t& socket) {
    std::string bound = socket.get(zmq::sockopt::last_endpoint);
    std::string port = bound.substr(bound.rfind(':') + 1);
    std::string text = uri.string();
    std::size_t portBegin = static_cast<std::size_t>(uri.port().data() - uri.string().data());
    text.replace(portBegin, uri.port().size(), port);
    return network::uri(text);
}

void bindTo(zmq::socket_t& socket, const Endpoint& endpoint, const network::uri& uri) {
    try {
        socket.bind(endpoint.tcp);
    } catch (const zmq::error_t& error) {
        throw RelayException("Cannot listen at '" + uri.string() + "' (" + endpoint.tcp + "): " + error.what() +
                             "; choose another host or port");
    }
}

}  // namespace orka::relay::kvt
