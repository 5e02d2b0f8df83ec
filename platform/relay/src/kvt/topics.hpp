// The kvt topics: a PUB socket bound per publishing endpoint, a SUB socket per subscription.
#pragma once

#include "kvt/endpoint.hpp"
#include "kvt/mailbox.hpp"

#include <orka/relay/ps/publisher.hpp>
#include <orka/relay/ps/subscriber.hpp>

#include <zmq.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace orka::relay::kvt {

// One bound PUB socket, shared by the publishers of all topics at its endpoint.
class PublishingEndpoint {
public:
    PublishingEndpoint(std::shared_ptr<zmq::context_t> context, const network::uri& uri);

    const network::uri& getUri() const { return uri_; }

    // Safe from any thread.
    bool send(const std::string& topic, const std::string& message);

private:
    // Declared first: the context ends only once every socket made from it is closed.
    std::shared_ptr<zmq::context_t> context_;
    std::mutex mutex_;
    zmq::socket_t socket_;
    network::uri uri_;
};

class PublicationChannel final : public ps::PublicationChannel {
public:
    PublicationChannel(std::shared_ptr<PublishingEndpoint> endpoint, const network::uri& topicUri);

    network::uri getUri() const override { return uri_; }
    bool send(const std::string& encodedSample, const std::chrono::milliseconds& timeout) override;

private:
    std::shared_ptr<PublishingEndpoint> endpoint_;
    network::uri uri_;
    std::string topic_;
};

class TopicSource final : public ps::TopicSource {
public:
    TopicSource(std::shared_ptr<zmq::context_t> context, const network::uri& topicUri);

    std::unique_ptr<ps::Subscription> subscribe(ps::SampleHandler handler) override;

private:
    std::shared_ptr<zmq::context_t> context_;
    network::uri uri_;
    Endpoint endpoint_;
};

}  // namespace orka::relay::kvt
