// The kvt topics: a PUB socket bound per publishing endpoint, a SUB socket per subscription.
#pragma once

#include "kvt/endpoint.hpp"
#include "kvt/mailbox.hpp"
#include "kvt/security.hpp"
#include "kvt/zapHandler.hpp"

#include <orka/relay/ps/publisher.hpp>
#include <orka/relay/ps/subscriber.hpp>

#include <zmq.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace orka::relay::kvt {

// One bound PUB socket, shared by the publishers of all topics at its endpoint; the first publisher's
// properties decide its security and limits. It keeps at most kvt.ps.subscriberQueueLength samples
// for each subscriber and drops further ones for a subscriber that does not read.
class PublishingEndpoint {
public:
    PublishingEndpoint(std::shared_ptr<zmq::context_t> context, const network::uri& uri,
                       const std::vector<std::string>& addresses, const Properties& properties,
                       const ListenerSecurity& security, std::shared_ptr<ZapHandler> zap);
    ~PublishingEndpoint();

    PublishingEndpoint(const PublishingEndpoint&) = delete;
    PublishingEndpoint& operator=(const PublishingEndpoint&) = delete;

    const network::uri& getUri() const { return uri_; }
    Properties getSubscriberProperties() const;

    // Safe from any thread.
    bool send(const std::string& topic, const std::string& message);

private:
    // Declared first: the context ends only once every socket made from it is closed.
    std::shared_ptr<zmq::context_t> context_;
    std::shared_ptr<ZapHandler> zap_;
    std::string zapDomain_;
    std::string publicKey_;
    std::mutex mutex_;
    zmq::socket_t socket_;
    network::uri uri_;
};

class PublicationChannel final : public ps::PublicationChannel {
public:
    PublicationChannel(std::shared_ptr<PublishingEndpoint> endpoint, const network::uri& topicUri);

    network::uri getUri() const override { return uri_; }
    Properties getSubscriberProperties() const override { return endpoint_->getSubscriberProperties(); }
    bool send(const std::string& encodedSample, const std::chrono::milliseconds& timeout) override;

private:
    std::shared_ptr<PublishingEndpoint> endpoint_;
    network::uri uri_;
    std::string topic_;
    // Numbers the samples in the order they are sent, also when several threads publish.
    std::mutex mutex_;
    std::uint64_t sequence_ = 0;
};

class TopicSource final : public ps::TopicSource {
public:
    // `properties` merged with the defaults.
    TopicSource(std::shared_ptr<zmq::context_t> context, const network::uri& topicUri, const Properties& properties);

    std::unique_ptr<ps::Subscription> subscribe(ps::SampleHandler handler) override;

private:
    std::shared_ptr<zmq::context_t> context_;
    network::uri uri_;
    Endpoint endpoint_;
    Properties properties_;
    ConnectorSecurity security_;
};

}  // namespace orka::relay::kvt
