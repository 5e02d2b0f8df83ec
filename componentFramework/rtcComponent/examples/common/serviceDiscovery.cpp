/*
 * Turns a component's name into its command and state URIs by reading a YAML file, afresh on each
 * call. DiscoverComponent finds the component's map in the file and ReadUri takes one URI from it,
 * so an absent component or key ends in an error that names the file.
 */
#include "serviceDiscovery.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace zorix::examples {
namespace {

// A key that holds a list, a map or null is reported just like an absent one.
network::uri ReadUri(const YAML::Node& component, const char* key, const std::string& componentName,
                     const std::string& file) {
    const YAML::Node value = component[key];
    if (!value || !value.IsScalar()) {
        throw std::runtime_error(fmt::format("{}: component '{}' has no '{}' URI", file, componentName, key));
    }
    return network::uri(value.as<std::string>());
}

}  // namespace

ComponentEndpoints DiscoverComponent(const network::uri& endpoint, const std::string& componentName) {
    if (endpoint.scheme() != "file") {
        throw std::runtime_error(fmt::format(
            "no Consul agent is reachable at {}: this component has no Consul client. Give the component "
            "URIs in a file instead: -s file:/<path>/service_disc.yaml",
            endpoint.string()));
    }
    const std::string file(endpoint.path());
    YAML::Node components;
    try {
        components = YAML::LoadFile(file);
    } catch (const YAML::Exception& error) {
        // Covers both a file that cannot be opened and one that is not valid YAML.
        throw std::runtime_error(fmt::format("cannot read the service discovery file {}: {}", file, error.what()));
    }
    const YAML::Node component = components[componentName];
    if (!component || !component.IsMap()) {
        throw std::runtime_error(fmt::format("{} names no component '{}'", file, componentName));
    }
    return {ReadUri(component, "commands", componentName, file), ReadUri(component, "state", componentName, file)};
}

}  // namespace zorix::examples
