// Hosts a component's command server, serving the component's command URI on a thread of its own.
#pragma once

#include <zorix/componentFramework/export.hpp>

#include <network/uri.hpp>
#include <orka/relay/relay.hpp>

#include <memory>
#include <thread>

namespace zorix::componentFramework {

class ZORIX_API CommandReplier {
public:
    // Loads the middleware that the URI's scheme names (its text before the first "."), creates
    // a server for the URI and serves it until destruction. Throws ZorixException
    // "CommandReplier construction failed" with the cause nested.
    explicit CommandReplier(const network::uri& uri);

    // The same with middleware properties, for example the keys of a CURVE server
    // ("kvt.curve.secretKeyFile", "kvt.curve.allowedClientsFile"; see docs/middleware.md).
    CommandReplier(const network::uri& uri, const orka::relay::Properties& properties);

    // Closes the server and waits for the serving thread to end.
    virtual ~CommandReplier();

    CommandReplier(const CommandReplier&) = delete;
    CommandReplier& operator=(const CommandReplier&) = delete;

    // The server on which the component registers its command services, for example
    // GetServer().registerService<coreif::StdCmds>("/comp/StdCmds", implementation).
    orka::relay::rr::Server& GetServer() const { return *server; }

private:
    std::shared_ptr<orka::relay::Relay> relay;
    std::unique_ptr<orka::relay::rr::Server> server;
    std::thread servingThread;
};

}  // namespace zorix::componentFramework
