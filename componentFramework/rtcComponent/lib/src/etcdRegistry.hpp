// The service registry on an etcd cluster: entries under /zorix/components/, kept alive by leases.
#pragma once

#include <zorix/componentFramework/serviceDiscovery.hpp>

#include <memory>

namespace zorix::componentFramework::detail {

// For etcd://HOST:PORT[?endpoints=HOST:PORT,...][&listen=ADDRESS][&ttl=SECONDS] and the access
// parameters tls, cacert, cert, key, user and passwordFile; reads the password file. Throws
// ZorixException for a malformed parameter, a password in the URI or a key or password file that others
// may read.
std::unique_ptr<ServiceDiscovery> OpenEtcdRegistry(const network::uri& endpoint);

}  // namespace zorix::componentFramework::detail
