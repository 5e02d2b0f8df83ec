// The kvt implementation of the middleware: request/reply and topics over ZeroMQ on TCP.
#pragma once

#include "kvt/clientConnection.hpp"
#include "kvt/topics.hpp"

#include <orka/relay/relay.hpp>

#include <zmq.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace orka::relay::kvt {

// Properties of kvt, with their defaults in getDefaultProperties().
inline constexpr const char* replyTimeProperty = "kvt.rr.replyTimeMs";
inline constexpr const char* slowJoinerDelayProperty = "kvt.ps.slowJoinerDelayMs";

class Relay final : public relay::Relay {
public:
    Relay();
    ~Relay() override;

    std::string getName() const override { return "kvt"; }
    Properties getDefaultProperties() const override;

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
    std::shared_ptr<ClientConnection> connectionTo(const std::string& tcpEndpoint);
    // The endpoint, and whether it was bound just now.
    std::pair<std::shared_ptr<PublishingEndpoint>, bool> publishingEndpointFor(const network::uri& topicUri);

    std::shared_ptr<zmq::context_t> context_;
    std::mutex mutex_;
    // Shared while in use: one connection per server endpoint, one PUB socket per topic endpoint.
    std::map<std::string, std::weak_ptr<ClientConnection>> connections_;
    std::map<std::string, std::weak_ptr<PublishingEndpoint>> publishingEndpoints_;
};

}  // namespace orka::relay::kvt
