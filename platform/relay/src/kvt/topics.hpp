// The kvt topics: a PUB socket bound per publishing endpoint, a SUB socket per subscription.
#pragma once

#include "kvt/connectionGate.hpp"
#include "kvt/endpoint.hpp"
#include "kvt/mailbox.hpp"
#include "kvt/messages.hpp"
#include "kvt/security.hpp"
#include "kvt/socketMonitor.hpp"
#include "kvt/zapHandler.hpp"

#include <orka/relay/ps/publisher.hpp>
#include <orka/relay/ps/subscriber.hpp>

#include <zmq.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace orka::relay::kvt {

// One bound PUB socket, shared by the publishers of all topics at its endpoint; the first publisher's
// properties decide its security and limits. It keeps at most kvt.ps.subscriberQueueLength samples
// for each subscriber, and at most kvt.ps.queueBytes for all of them, shared equally: further
// samples are dropped for a subscriber that does not read. A thread of its own watches subscribers
// come and go. It keeps the last sample of each topic and sends it again, marked current, when a
// subscription to the topic arrives (to all subscribers of the topic: those that have it drop it).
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

    // The last encoded sample of a topic (empty before the first), and how many publishers of this
    // process send it.
    struct CurrentSample {
        std::string message;
        int streams = 0;
    };

    // One publisher's samples of a topic. They are stamped and numbered under the endpoint's lock, so
    // that their numbers and times follow the order in which they are sent.
    struct Stream {
        std::string topic;
        std::uint64_t instance = 0;
        std::uint64_t sequence = 0;
        // The topic's entry in currentSamples_, set by attach().
        CurrentSample* current = nullptr;
    };

    // Makes `stream` one of the publishers of its topic.
    void attach(Stream& stream);
    // Safe from any thread. The sample becomes the topic's current one.
    bool send(Stream& stream, std::string_view payload);
    // Drops the topic's current sample once its last publisher has gone.
    void forget(const Stream& stream);

private:
    // `news`: the socket's descriptor that ZeroMQ makes readable when the socket has news.
    void watchSubscribers(zmq::fd_t news);
    void countSubscriber(int descriptor);
    // Sends the current sample of each topic subscribed to since the last call; under mutex_.
    void answerSubscriptions();
    // Under mutex_, after every use of the socket by a publishing thread: see subscriptionsReadAt_.
    void followUse();
    // Until the socket is due to be read for subscriptions that a use may have taken in: 0 when due, -1
    // when the socket has not been used for an interval; under mutex_.
    std::chrono::milliseconds untilSubscriptionsDue();
    // Gives each subscriber its share of kvt.ps.queueBytes; under mutex_.
    void shareQueue();
    // Under mutex_, on every send.
    void releaseLeftQueues();

    // Declared first: the context ends only once every socket made from it is closed.
    std::shared_ptr<zmq::context_t> context_;
    std::shared_ptr<ZapHandler> zap_;
    std::string zapDomain_;
    std::string publicKey_;
    std::mutex mutex_;
    zmq::socket_t socket_;
    network::uri uri_;
    std::size_t queueLength_;
    std::size_t queueBytes_;
    // Under mutex_: what one queued sample costs at most, by the largest sent so far.
    std::size_t sampleCost_ = 0;
    std::size_t subscribers_ = 0;
    // Under mutex_: the current sample of each topic.
    std::unordered_map<std::string, CurrentSample> currentSamples_;
    bool shareDue_ = false;
    std::chrono::steady_clock::time_point shareAt_;
    enum class Trim { none, afterNextSend, due } trim_ = Trim::none;
    std::chrono::steady_clock::time_point trimAt_;
    // Under mutex_. A subscription wakes the watching thread through the socket's descriptor, unless a
    // use of the socket by another thread took in ZeroMQ's news of it first: then only reading the socket
    // finds it. Reading after every send would cost two system calls a sample, so the watching thread
    // reads once per interval while the socket is being used.
    std::chrono::steady_clock::time_point subscriptionsReadAt_;
    bool usedSinceRead_ = false;
    // Whether the watching thread waits without a time-out, and needs waking to read in time.
    bool watcherWaitsForNews_ = true;

    // Only on the watching thread: the descriptors of the subscribers counted.
    std::unordered_set<int> counted_;
    ConnectionGate gate_;
    std::optional<SocketMonitor> monitor_;
    Mailbox mailbox_;
    zmq::socket_t inbox_;
    std::thread watching_;
};

class PublicationChannel final : public ps::PublicationChannel {
public:
    PublicationChannel(std::shared_ptr<PublishingEndpoint> endpoint, const network::uri& topicUri);
    ~PublicationChannel() override;

    PublicationChannel(const PublicationChannel&) = delete;
    PublicationChannel& operator=(const PublicationChannel&) = delete;

    network::uri getUri() const override { return uri_; }
    Properties getSubscriberProperties() const override { return endpoint_->getSubscriberProperties(); }
    bool send(const std::string& encodedSample, const std::chrono::milliseconds& timeout) override;

private:
    std::shared_ptr<PublishingEndpoint> endpoint_;
    network::uri uri_;
    PublishingEndpoint::Stream stream_;
};

class TopicSource final : public ps::TopicSource {
public:
    // `properties` merged with the defaults.
    TopicSource(std::shared_ptr<zmq::context_t> context, const network::uri& topicUri, const Properties& properties);

    std::unique_ptr<ps::Subscription> subscribe(ps::SampleHandler handler, ps::GapHandler gaps,
                                                ps::ReachabilityHandler reachability) override;

private:
    std::shared_ptr<zmq::context_t> context_;
    network::uri uri_;
    Endpoint endpoint_;
    Properties properties_;
    ConnectorSecurity security_;
};

}  // namespace orka::relay::kvt
