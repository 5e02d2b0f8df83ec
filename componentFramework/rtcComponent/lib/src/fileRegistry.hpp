// The service registry in a YAML file, written by hand: identity -> {commands: URI, state: URI}.
#pragma once

#include <zorix/componentFramework/serviceDiscovery.hpp>

#include <memory>

namespace zorix::componentFramework::detail {

// For file:/<path>/service_disc.yaml; the file is read at each look-up.
std::unique_ptr<ServiceDiscovery> OpenFileRegistry(const network::uri& endpoint);

}  // namespace zorix::componentFramework::detail
