/*
 * Picks the registry behind service discovery from the scheme of the endpoint URI, and converts
 * component entries to and from JSON text. An entry is a flat object: the command and state URIs
 * under fixed names, the remaining strings as attributes. Formatting and parsing have to agree on
 * those two names.
 */
#include <zorix/componentFramework/serviceDiscovery.hpp>

#include "etcdRegistry.hpp"
#include "fileRegistry.hpp"

#include <zorix/componentFramework/exceptions.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zorix::componentFramework {

Registration::~Registration() = default;
ComponentWatch::~ComponentWatch() = default;
ServiceDiscovery::~ServiceDiscovery() = default;

std::unique_ptr<ServiceDiscovery> OpenServiceDiscovery(const network::uri& endpoint) {
    const std::string_view scheme = endpoint.scheme();
    if (scheme == "file") {
        return detail::OpenFileRegistry(endpoint);
    }
    if (scheme == "etcd") {
        return detail::OpenEtcdRegistry(endpoint);
    }
    if (scheme == "consul") {
        ZORIX_THROW(fmt::format("no Consul agent is reachable at {}: this component has no Consul client. Use a "
                                "registry it has: -s etcd://HOST:2379 (an etcd cluster) or -s "
                                "file:/<path>/service_disc.yaml (a file)",
                                endpoint.string()));
    }
    ZORIX_THROW(fmt::format("{} names no service registry this component has: use -s etcd://HOST:2379 (an etcd "
                            "cluster) or -s file:/<path>/service_disc.yaml (a file)",
                            endpoint.string()));
}

std::string detail::FormatComponentEntry(const ComponentEntry& entry) {
    nlohmann::json object(entry.attributes);
    // Set after the attributes are copied in, so an attribute named 'commands' or 'state' is
    // overwritten by the URI instead of hiding it.
    object["commands"] = entry.commands.string();
    object["state"] = entry.state.string();
    return object.dump();
}

ComponentEntry detail::ParseComponentEntry(const std::string& text) {
    // With exceptions turned off, malformed text yields a discarded value. That is no object, so
    // the first uri() call below reports it.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    const auto uri = [&](const char* name) {
        if (!object.is_object() || !object.contains(name) || !object.at(name).is_string()) {
            ZORIX_THROW(fmt::format("the registry entry {} has no '{}' URI", text, name));
        }
        try {
            return network::uri(object.at(name).get<std::string>());
        } catch (const network::uri_syntax_error& error) {
            ZORIX_THROW(fmt::format("the registry entry {} has no '{}' URI: {}", text, name, error.what()));
        }
    };
    // Braced initialisers run left to right, so an entry lacking both URIs is reported for
    // 'commands'.
    ComponentEntry entry{uri("commands"), uri("state"), {}};
    for (const auto& [name, value] : object.items()) {
        // Values other than strings are dropped without an error: "zone":"b" next to "slot":3
        // leaves only zone as an attribute.
        if (name != "commands" && name != "state" && value.is_string()) {
            entry.attributes.emplace(name, value.get<std::string>());
        }
    }
    return entry;
}

}  // namespace zorix::componentFramework
