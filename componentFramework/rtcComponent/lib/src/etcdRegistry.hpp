// The service registry on an etcd cluster: entries under /zorix/components/, kept alive by leases.
#pragma once

#include <zorix/componentFramework/serviceDiscovery.hpp>

#include <memory>

namespace zorix::componentFramework::detail {

// For etcd://HOST:PORT[?endpoints=HOST:PORT,...][&listen=ADDRESS][&ttl=SECONDS]; throws ZorixException
// for a malformed parameter.
std::unique_ptr<ServiceDiscovery> OpenEtcdRegistry(const network::uri& endpoint);

}  // namespace zorix::componentFramework::detail
