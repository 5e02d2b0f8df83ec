// Finds where a component serves its commands and publishes its state.
#pragma once

#include <string>

#include <network/uri.hpp>

namespace zorix::examples {

struct ComponentEndpoints {
    network::uri commands;  // kvt.rr://HOST:PORT/PATH/, the interface names are appended to it
    network::uri state;     // kvt.ps://HOST:PORT/PATH
};

// Looks the component up at the service discovery endpoint. A file:/<path>.yaml endpoint names a
// YAML file that maps each component identity to its "commands" and "state" URIs. Throws
// std::runtime_error that says what is missing, and how to give a file instead of a Consul agent.
ComponentEndpoints DiscoverComponent(const network::uri& endpoint, const std::string& componentName);

}  // namespace zorix::examples
