// The kvt request/reply server: a ROUTER socket bound to the server's URI.
#pragma once

#include "kvt/mailbox.hpp"
#include "kvt/messages.hpp"

#include <orka/relay/rr/server.hpp>

#include <zmq.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace orka::relay::kvt {

class Server final : public rr::Server {
public:
    // Binds at once, so that a URI that cannot be served fails here.
    Server(std::shared_ptr<zmq::context_t> context, const network::uri& uri);
    ~Server() override;

    network::uri getUri() const override { return uri_; }
    void registerService(const std::string& path, std::shared_ptr<rr::Service> service) override;
    void run() override;
    void close() override;

private:
    void receiveRequests();
    // False when the server was closed.
    bool forwardLaterReplies();
    void dispatch(zmq::message_t& client, const Request& request);
    void answer(zmq::message_t& client, const Reply& reply);
    std::shared_ptr<rr::Service> findService(const std::string& path);

    // Declared first: the context ends only once every socket made from it is closed.
    std::shared_ptr<zmq::context_t> context_;
    zmq::socket_t router_;
    network::uri uri_;
    // Replies completed on other threads travel through the mailbox to the serving thread.
    std::shared_ptr<Mailbox> mailbox_;
    zmq::socket_t inbox_;
    std::mutex servicesMutex_;
    std::map<std::string, std::shared_ptr<rr::Service>> services_;
};

}  // namespace orka::relay::kvt
