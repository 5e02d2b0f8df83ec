// The kvt request/reply server: a ROUTER socket bound to the server's URI, whose requests wait in a
// bounded queue served in turn across clients.
#pragma once

#include "kvt/audit.hpp"
#include "kvt/connectionGate.hpp"
#include "kvt/mailbox.hpp"
#include "kvt/messages.hpp"
#include "kvt/peerWarnings.hpp"
#include "kvt/requestDeadlines.hpp"
#include "kvt/requestQueue.hpp"
#include "kvt/security.hpp"
#include "kvt/socketMonitor.hpp"
#include "kvt/zapHandler.hpp"

#include <affine/thread.hpp>
#include <orka/relay/rr/server.hpp>

#include <zmq.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace orka::relay::kvt {

class Server final : public rr::Server {
public:
    // Binds at every address of `addresses` at once, so that a URI that cannot be served fails here.
    // `zap` is the context's authentication handler, needed when `security` asks for CURVE.
    Server(std::shared_ptr<zmq::context_t> context, const network::uri& uri, const std::vector<std::string>& addresses,
           const Properties& properties, const ListenerSecurity& security, std::shared_ptr<ZapHandler> zap);
    ~Server() override;

    network::uri getUri() const override { return uri_; }
    Properties getClientProperties() const override;
    void registerService(const std::string& path, std::shared_ptr<rr::Service> service) override;
    void run() override;
    void close() override;

private:
    void receiveRequests();
    void admit(const zmq::message_t& client, const zmq::message_t& message);
    // False when the message is refused without being read: too large, or of an older wire format.
    bool acceptable(const zmq::message_t& client, const zmq::message_t& message, const std::string& address);
    void serveWaiting();
    void dispatch(RequestQueue::Entry& entry);
    // Sends the reply of a request that was in service, which ends its service.
    void finish(const std::string& client, const Reply& reply);
    // Replies wait until the serving thread has written the audit lines of their commands.
    void send(const std::string& client, zmq::const_buffer reply);
    void hold(zmq::message_t client, zmq::message_t reply);
    void sendWaitingReplies();
    // False when the server was closed.
    bool forwardLaterReplies();
    // Hands the socket's connection events to the gate and reports failed handshakes.
    void watchConnections();
    std::shared_ptr<rr::Service> findService(const std::string& path);

    // Declared first: the context ends only once every socket made from it is closed.
    std::shared_ptr<zmq::context_t> context_;
    std::shared_ptr<ZapHandler> zap_;
    std::string zapDomain_;
    std::string publicKey_;
    zmq::socket_t router_;
    std::optional<SocketMonitor> monitor_;
    network::uri uri_;
    std::string newerVersionText_;
    std::vector<zmq::message_t> receivedFrames_;  // kept, so that receiving allocates nothing
    std::vector<zmq::message_t> waitingReplies_;  // each the client's routing id and the reply
    // Kept by the serving thread, so that a command's audit line and reply allocate nothing.
    std::string auditLine_;
    std::string encodedReply_;
    std::optional<audit::HeldLines> heldLines_;   // while run() serves
    // Replies completed on other threads travel through the mailbox to the serving thread.
    std::shared_ptr<Mailbox> mailbox_;
    zmq::socket_t inbox_;
    RequestQueue queue_;
    RequestDeadlines deadlines_;
    std::size_t maxMessageBytes_;
    PeerWarnings warnings_;
    ConnectionGate gate_;
    affine::NumaPolicies servingPolicies_;
    std::mutex servicesMutex_;
    std::map<std::string, std::shared_ptr<rr::Service>> services_;
};

}  // namespace orka::relay::kvt
