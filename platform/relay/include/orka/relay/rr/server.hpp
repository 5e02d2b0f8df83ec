// A request/reply server: serves the services registered on it at their paths.
#pragma once

#include <orka/relay/export.hpp>

#include <orka/relay/properties.hpp>
#include <orka/relay/rr/service.hpp>
#include <orka/relay/typeRegistry.hpp>

#include <network/uri.hpp>

#include <memory>
#include <string>
#include <type_traits>

namespace orka::relay::rr {

class ORKA_RELAY_API Server {
public:
    virtual ~Server() = default;

    // The URI clients reach the server at; a port 0 given at creation is replaced by the bound one.
    virtual network::uri getUri() const = 0;

    // What a client needs besides the URI to reach the server, public knowledge only: with kvt
    // and CURVE, the server's public key as "kvt.curve.serverKey". A service registry publishes
    // these with the URI; a client adds them to its own properties.
    virtual Properties getClientProperties() const = 0;

    // Serves `service` for requests addressed to `path` (for example "/comp/StdCmds"); may be called
    // while the server runs. Throws RelayException when the path already has a service.
    virtual void registerService(const std::string& path, std::shared_ptr<Service> service) = 0;

    // Serves an implementation of interface I, registered as RelayTypeTraits<I>; I is given
    // explicitly: server.registerService<coreif::StdCmds>("/comp/StdCmds", implementation).
    template <class I>
    void registerService(const std::string& path, std::shared_ptr<std::type_identity_t<I>> implementation) {
        const auto& makeService = TypeRegistry::instance().find<ServiceMaker<I>>(
            RelayTypeTraits<I>::libraryName, RelayTypeTraits<I>::name);
        registerService(path, makeService(std::move(implementation)));
    }

    // Serves on the calling thread until close() is called from another thread. Replies completed
    // later, on any thread, still reach their clients while the server runs.
    virtual void run() = 0;

    // Makes run() return, or a later run() return at once. Safe from any thread.
    virtual void close() = 0;
};

}  // namespace orka::relay::rr
