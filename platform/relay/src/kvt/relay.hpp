// The kvt implementation of the middleware: request/reply and topics over ZeroMQ on TCP.
#pragma once

#include "kvt/clientConnection.hpp"
#include "kvt/topics.hpp"
#include "kvt/zapHandler.hpp"

#include <orka/relay/relay.hpp>

#include <zmq.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace orka::relay::kvt {

class Relay final : public relay::Relay {
public:
    // Raises the process's soft limit of open descriptors to its hard limit, once per process, so
    // that many idle connections do not lock new clients out. Throws RelayException for a malformed
    // ORKA_RELAY_PROPERTIES.
    Relay();
    ~Relay() override;

    std::string getName() const override { return "kvt"; }
    Properties getDefaultProperties() const override { return defaults_; }

    std::unique_ptr<rr::Server> createServer(const network::uri& uri, const rr::qos::QoSList& qos,
                                             const Properties& properties) override;
    std::unique_ptr<rr::RequestChannel> createRequestChannel(const network::uri& serviceUri,
                                                             const rr::qos::QoSList& qos, const Properties& properties,
                                                             rr::ErrorFactory makeInterfaceError) override;
    std::unique_ptr<ps::PublicationChannel> createPublicationChannel(const network::uri& topicUri,
                                                                     const ps::qos::QoSList& qos,
                                                                     const Properties& properties) override;
    std::unique_ptr<ps::TopicSource> createTopicSource(const network::uri& topicUri, const ps::qos::QoSList& qos,
                                                       const Properties& properties) override;

private:
    std::shared_ptr<ClientConnection> connectionTo(const std::string& tcpEndpoint, const Properties& properties);
    // The endpoint, and whether it was bound just now.
    std::pair<std::shared_ptr<PublishingEndpoint>, bool> publishingEndpointFor(const network::uri& topicUri,
                                                                               const Properties& properties);
    // The context's authentication handler when `security` asks for CURVE, otherwise none.
    std::shared_ptr<ZapHandler> zapHandlerFor(const ListenerSecurity& security, const Properties& properties);

    Properties defaults_;
    std::shared_ptr<zmq::context_t> context_;
    std::mutex mutex_;
    // Kept alive by the CURVE servers and publishers that rely on it.
    std::mutex zapMutex_;
    std::weak_ptr<ZapHandler> zapHandler_;
    // Shared while in use: one connection per server endpoint and credentials, one PUB socket per topic endpoint.
    std::map<std::string, std::weak_ptr<ClientConnection>> connections_;
    std::map<std::string, std::weak_ptr<PublishingEndpoint>> publishingEndpoints_;
};

}  // namespace orka::relay::kvt
