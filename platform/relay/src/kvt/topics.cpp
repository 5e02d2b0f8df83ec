#include "kvt/topics.hpp"

#include "kvt/logger.hpp"
#include "kvt/messages.hpp"
#include "kvt/peerWarnings.hpp"
#include "kvt/polling.hpp"
#include "kvt/properties.hpp"
#include "kvt/socketMonitor.hpp"

#include <orka/relay/wireCodec.hpp>

#include <chronon/chronon.hpp>

#include <zmq_addon.hpp>

#include <fmt/format.h>

#include <array>
#include <random>
#include <unordered_set>

#include <malloc.h>

namespace orka::relay::kvt {

namespace {

// What a subscriber keeps of samples it has not read yet: a burst of that many reaches a subscriber
// whose callback keeps up on average.
constexpr int receiveHighWaterMark = 1'000'000;
constexpr int handshakeFailures =
    ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
constexpr int connectionEvents = handshakeFailures | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED;
// A publisher that answers no heartbeat for this many intervals is taken as lost.
constexpr int heartbeatsUnanswered = 3;
// How long a closed publisher still sends the samples it queued, such as a component's last state.
constexpr std::chrono::milliseconds closingLinger(1'000);

// From the system's entropy, so that a publisher started anew in the same place differs.
std::uint64_t drawInstance() {
    std::random_device device;
    return std::uniform_int_distribution<std::uint64_t>(1)(device);
}

double secondsNow() {
    return std::chrono::duration<double>(chronon::Chronon::now().time_since_epoch()).count();
}

int queueLength(const Properties& properties) {
    return static_cast<int>(std::min<std::size_t>(property::count(properties, property::subscriberQueueLength),
                                                  std::numeric_limits<int>::max()));
}

// Receives the samples of one topic on its own thread, the middleware's delivery thread, and counts
// the samples it missed by the gaps in their sequence numbers. The publisher's current sample arrives
// first and again at every reconnection, also to the subscribers that have it already: those drop it.
// ZeroMQ's heartbeats tell a publisher that stopped answering (a frozen process, a cut network) from
// a quiet one.
class Delivery {
public:
    Delivery(std::shared_ptr<zmq::context_t> context, const Endpoint& endpoint, const network::uri& uri,
             const Properties& properties, const ConnectorSecurity& security, ps::SampleHandler handler,
             ps::GapHandler gaps, ps::ReachabilityHandler reachability)
        : context_(context),
          subscriber_(*context, zmq::socket_type::sub),
          topic_(endpoint.path),
          uri_(uri),
          curve_(security.keys.has_value()),
          handler_(std::move(handler)),
          gaps_(std::move(gaps)),
          reachability_(std::move(reachability)),
          mailbox_(std::make_shared<Mailbox>(context)),
          reportInterval_(property::milliseconds(properties, property::warningInterval)),
          heartbeat_(property::milliseconds(properties, property::heartbeat)),
          warnings_(reportInterval_),
          placement_(property::deliveryThreadPolicies(properties)) {
        property::checkPlacement(placement_, "The subscription to '" + uri.string() +
                                                 "' cannot place its delivery thread as " + property::deliveryCpus +
                                                 " and " + property::deliveryPriority + " ask");
        subscriber_.set(zmq::sockopt::linger, 0);
        subscriber_.set(zmq::sockopt::rcvhwm, receiveHighWaterMark);
        applySocketLimits(subscriber_, properties);
        secure(subscriber_, security);
        subscriber_.set(zmq::sockopt::subscribe, topic_);
        if (heartbeat_.count() > 0) {
            subscriber_.set(zmq::sockopt::heartbeat_ivl, static_cast<int>(heartbeat_.count()));
            subscriber_.set(zmq::sockopt::heartbeat_timeout, static_cast<int>(heartbeatsUnanswered * heartbeat_.count()));
            reachDeadline_ = std::chrono::steady_clock::now() + heartbeatsUnanswered * heartbeat_;
        }
        monitor_.emplace(*context, subscriber_, connectionEvents);
        subscriber_.connect(endpoint.tcp);
        inbox_ = mailbox_->makeInbox();
    }

    const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

    // Delivers every sample that arrived since the last wake-up before it waits again.
    void run() {
        affine::PlaceCurrentThread("kvt delivery", placement_);
        // Each socket may have news at first.
        std::array<pollfd, 3> news{{{subscriber_.get(zmq::sockopt::fd), POLLIN, POLLIN},
                                    {inbox_.get(zmq::sockopt::fd), POLLIN, POLLIN},
                                    {monitor_->socket().get(zmq::sockopt::fd), POLLIN, POLLIN}}};
        for (;;) {
            if ((news[1].revents & POLLIN) && Mailbox::takeStop(inbox_)) {
                return;
            }
            if (news[0].revents & POLLIN) {
                receiveSamples();
            }
            if (news[2].revents & POLLIN) {
                followConnection();
            }
            if (reachDeadline_ && std::chrono::steady_clock::now() >= *reachDeadline_) {
                setReachable(false);
            }
            reportMissedSamples();
            awaitNews(news, pollTimeout());
        }
    }

private:
    // Reads until no sample is left, as awaitNews() requires.
    void receiveSamples() {
        while (subscriber_.recv(topicFrame_, zmq::recv_flags::dontwait)) {
            // The other frames of a message arrive with its first; a third one or more are dropped.
            std::size_t frames = 1;
            for (bool more = topicFrame_.more(); more && subscriber_.recv(sampleFrame_, zmq::recv_flags::dontwait);
                 more = sampleFrame_.more()) {
                ++frames;
            }
            // The SUB filter matches prefixes: "/state" also lets "/states" through.
            if (topicFrame_.to_string_view() != topic_) {
                continue;
            }
            if (frames == 2) {
                deliver(sampleFrame_.to_string_view());
            } else {
                warnings_.warn(uri_.string(),
                               fmt::format("Dropped a sample of {} frames on '{}'", frames, uri_.string()));
            }
        }
    }

    std::chrono::milliseconds pollTimeout() const {
        auto timeout = missed_ == 0 ? std::chrono::milliseconds(-1) : reportInterval_;
        if (reachDeadline_) {
            const auto untilDeadline = std::chrono::ceil<std::chrono::milliseconds>(
                std::max(*reachDeadline_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration()));
            timeout = timeout.count() < 0 ? untilDeadline : std::min(timeout, untilDeadline);
        }
        return timeout;
    }

    void deliver(std::string_view message) {
        try {
            const Sample sample = decodeSample(message);
            if (!follow(sample)) {
                return;
            }
            payload_.assign(sample.payload);
            handler_(sample.timestamp, sample.current, sample.sequence, payload_);
        } catch (const MalformedMessage& error) {
            warnings_.warn(uri_.string(), fmt::format("Dropped a sample on '{}': {}", uri_.string(), error.what()));
        } catch (const std::exception& error) {
            LOG4CPLUS_ERROR(logger(), fmt::format("Delivering a sample on '{}' failed: {}", uri_.string(), error.what()));
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), fmt::format("Delivering a sample on '{}' failed with an exception of unknown type",
                                                  uri_.string()));
        }
    }

    // Whether the sample is news; reports the gap it reveals first. A publisher of the previous wire
    // format (instance 0) that started anew shows only by a sequence number that does not grow.
    bool follow(const Sample& sample) {
        const bool known = lastSequence_ != 0;
        const bool sameInstance = known && sample.instance == instance_;
        if (sameInstance && sample.current && sample.sequence <= lastSequence_) {
            return false;
        }
        ps::SampleGap gap;
        if (!sameInstance || sample.sequence <= lastSequence_) {
            // What a new publisher sent before this subscription reached it was never due.
            gap.publisherRestarted = known;
        } else {
            gap.missed = sample.sequence - lastSequence_ - 1;
        }
        instance_ = sample.instance;
        lastSequence_ = sample.sequence;
        missed_ += gap.missed;
        if ((gap.missed != 0 || gap.publisherRestarted) && gaps_) {
            gaps_(gap);
        }
        return true;
    }

    void reportMissedSamples() {
        const auto now = std::chrono::steady_clock::now();
        if (missed_ == 0 || now - lastReport_ < reportInterval_) {
            return;
        }
        LOG4CPLUS_WARN(logger(), fmt::format("Missed {} samples on '{}' since the last report: they were dropped "
                                             "because this subscriber did not read them in time",
                                             missed_, uri_.string()));
        missed_ = 0;
        lastReport_ = now;
    }

    void setReachable(bool reachable) {
        reachDeadline_.reset();
        if (reachable_ == reachable) {
            return;
        }
        reachable_ = reachable;
        if (!reachability_) {
            return;
        }
        try {
            reachability_(reachable);
        } catch (const std::exception& error) {
            LOG4CPLUS_ERROR(logger(), fmt::format("Reporting the reachability of '{}' failed: {}", uri_.string(),
                                                  error.what()));
        }
    }

    void followConnection() {
        for (const SocketEvent& event : monitor_->read()) {
            if (event.event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                setReachable(true);
                continue;
            }
            if (event.event == ZMQ_EVENT_DISCONNECTED) {
                // A heartbeat interval to come back, so that a publisher restarting in place, or one that
                // ends after it left the registry, is not reported lost at once.
                if (reachable_ == true) {
                    reachDeadline_ = std::chrono::steady_clock::now() + heartbeat_;
                }
                continue;
            }
            if (event.event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && !curve_) {
                continue;
            }
            const std::string problem =
                event.event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH
                    ? "this subscriber's key is not on the publisher's allow-list"
                : event.value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH
                    ? (curve_ ? "the publisher serves plain text, and this subscriber asks for CURVE"
                              : "the publisher asks for CURVE: give this subscriber a key pair the publisher allows "
                                "(kvt.curve.secretKeyFile) and its public key (kvt.curve.serverKey)")
                    : "kvt.curve.serverKey is not the publisher's public key, or it does not use CURVE";
            warnings_.warn("handshake", fmt::format("The publisher at '{}' refused this subscriber: {}", uri_.string(),
                                                    problem));
        }
    }

    std::shared_ptr<zmq::context_t> context_;
    zmq::socket_t subscriber_;
    std::optional<SocketMonitor> monitor_;
    std::string topic_;
    network::uri uri_;
    bool curve_;
    ps::SampleHandler handler_;
    ps::GapHandler gaps_;
    ps::ReachabilityHandler reachability_;
    std::shared_ptr<Mailbox> mailbox_;
    zmq::socket_t inbox_;
    // Kept from sample to sample, so that their memory is reused: the frames being received, and the
    // payload handed to the handler.
    zmq::message_t topicFrame_;
    zmq::message_t sampleFrame_;
    std::string payload_;
    std::chrono::milliseconds reportInterval_;
    std::chrono::milliseconds heartbeat_;
    PeerWarnings warnings_;
    affine::NumaPolicies placement_;
    std::uint64_t instance_ = 0;
    std::uint64_t lastSequence_ = 0;
    std::uint64_t missed_ = 0;
    std::chrono::steady_clock::time_point lastReport_{};
    std::optional<bool> reachable_;
    // Until when the publisher may take to be reached first; none once it was, or without heartbeats.
    std::optional<std::chrono::steady_clock::time_point> reachDeadline_;
};

class Subscription final : public ps::Subscription {
public:
    explicit Subscription(std::shared_ptr<Delivery> delivery)
        : mailbox_(delivery->mailbox()), thread_([delivery] { delivery->run(); }) {}

    ~Subscription() override {
        mailbox_->postStop();
        // Destroyed from its own callback: the thread ends by itself once the callback returns.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

private:
    std::shared_ptr<Mailbox> mailbox_;
    std::thread thread_;
};

}  // namespace

PublishingEndpoint::PublishingEndpoint(std::shared_ptr<zmq::context_t> context, const network::uri& uri,
                                       const std::vector<std::string>& addresses, const Properties& properties,
                                       const ListenerSecurity& security, std::shared_ptr<ZapHandler> zap)
    : context_(std::move(context)),
      zap_(std::move(zap)),
      socket_(*context_, zmq::socket_type::xpub),
      uri_(uri),
      queueLength_(static_cast<std::size_t>(queueLength(properties))),
      queueBytes_(property::count(properties, property::publisherQueueBytes)),
      gate_({property::count(properties, property::connectionsPerSecond),
             property::count(properties, property::maxSubscribers)},
            property::milliseconds(properties, property::warningInterval)),
      mailbox_(context_) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::sndhwm, static_cast<int>(queueLength_));
    // Every subscription, also one to a topic others subscribe to already, asks for the current sample.
    socket_.set(zmq::sockopt::xpub_verbose, 1);
    applySocketLimits(socket_, properties);
    if (security.keys) {
        zapDomain_ = zap_->admit(security.allowed, uri.string(), security.allowListFile);
        publicKey_ = security.keys->publicKey.key;
    }
    secure(socket_, security, zapDomain_);
    monitor_.emplace(*context_, socket_, ConnectionGate::events);
    uri_ = bindTo(socket_, addresses, uri);
    gate_.describe(uri_.string());
    if (!zapDomain_.empty()) {
        zap_->describe(zapDomain_, uri_.string());
    }
    inbox_ = mailbox_.makeInbox();
    // The socket belongs to the publishing threads: the watching thread polls only its descriptor,
    // which tells that ZeroMQ has news for it, such as a subscription.
    watching_ = std::thread([this, news = socket_.get(zmq::sockopt::fd)] { watchSubscribers(news); });
}

PublishingEndpoint::~PublishingEndpoint() {
    mailbox_.postStop();
    watching_.join();
    socket_.set(zmq::sockopt::linger, static_cast<int>(closingLinger.count()));
    if (!zapDomain_.empty()) {
        zap_->forget(zapDomain_);
    }
}

void PublishingEndpoint::watchSubscribers(zmq::fd_t news) {
    std::array<zmq::pollitem_t, 3> items{{{monitor_->socket().handle(), 0, ZMQ_POLLIN, 0},
                                          {inbox_.handle(), 0, ZMQ_POLLIN, 0},
                                          {nullptr, news, ZMQ_POLLIN, 0}}};
    std::chrono::milliseconds timeout(-1);
    for (;;) {
        pollSockets(items, timeout);
        if ((items[1].revents & ZMQ_POLLIN) && Mailbox::takeStop(inbox_)) {
            return;
        }
        std::chrono::milliseconds untilSubscriptions;
        {
            const std::lock_guard lock(mutex_);
            if (items[2].revents & ZMQ_POLLIN) {
                answerSubscriptions();
            }
            untilSubscriptions = untilSubscriptionsDue();
            if (untilSubscriptions.count() == 0) {
                answerSubscriptions();
                untilSubscriptions = untilSubscriptionsDue();
            }
            watcherWaitsForNews_ = untilSubscriptions.count() < 0;
        }
        for (const SocketEvent& event : monitor_->read()) {
            gate_.handle(event);
            if (event.event == ZMQ_EVENT_ACCEPTED) {
                countSubscriber(event.value);
            } else if (event.event == ZMQ_EVENT_DISCONNECTED && counted_.erase(event.value) != 0) {
                const std::lock_guard lock(mutex_);
                // The others keep their shares until the next one joins: ZeroMQ must not be told of
                // new limits while it takes down a connection's queue.
                --subscribers_;
                trim_ = Trim::afterNextSend;
            }
        }
        timeout = gate_.releaseDue().value_or(std::chrono::milliseconds(-1));
        if (untilSubscriptions.count() >= 0) {
            timeout = timeout.count() < 0 ? untilSubscriptions : std::min(timeout, untilSubscriptions);
        }
    }
}

void PublishingEndpoint::countSubscriber(int descriptor) {
    // The connection's queue exists once its handshake is done and a send has attached it.
    constexpr std::chrono::milliseconds attaching(100);
    const std::lock_guard lock(mutex_);
    ++subscribers_;
    counted_.insert(descriptor);
    shareAt_ = std::chrono::steady_clock::now() + attaching;
    shareDue_ = true;
}

// The queues of subscribers that left are freed once the socket has handled ZeroMQ's commands about
// them, which it does when it sends, and ZeroMQ's I/O thread has then dropped their samples; only
// then can the heap hand the memory back to the system, which it would otherwise keep.
void PublishingEndpoint::releaseLeftQueues() {
    constexpr std::chrono::milliseconds trimDelay(200);
    if (trim_ == Trim::afterNextSend) {
        trim_ = Trim::due;
        trimAt_ = std::chrono::steady_clock::now() + trimDelay;
    } else if (trim_ == Trim::due && std::chrono::steady_clock::now() >= trimAt_) {
        trim_ = Trim::none;
        malloc_trim(0);
    }
}

void PublishingEndpoint::shareQueue() {
    if (sampleCost_ == 0) {
        return;
    }
    const std::size_t share = queueBytes_ / std::max<std::size_t>(subscribers_, 1) / sampleCost_;
    socket_.set(zmq::sockopt::sndhwm, static_cast<int>(std::clamp<std::size_t>(share, 1, queueLength_)));
}

Properties PublishingEndpoint::getSubscriberProperties() const {
    return publicKey_.empty() ? Properties{} : Properties{{property::serverKey, publicKey_}};
}

void PublishingEndpoint::attach(Stream& stream) {
    const std::lock_guard lock(mutex_);
    // The map's elements stay in place when it grows.
    stream.current = &currentSamples_[stream.topic];
    ++stream.current->streams;
}

bool PublishingEndpoint::send(Stream& stream, std::string_view payload) {
    const std::lock_guard lock(mutex_);
    std::string& message = stream.current->message;
    encode(Sample{secondsNow(), stream.instance, ++stream.sequence, false, payload}, message);
    const std::string& topic = stream.topic;
    std::array<zmq::const_buffer, 2> frames{zmq::buffer(topic), zmq::buffer(message)};
    // A queued sample is two ZeroMQ messages of 64 bytes, and the bytes of those too large to be kept
    // inside them with their heap block's header.
    constexpr std::size_t queuedOverhead = 2 * sizeof(zmq_msg_t) + 2 * 48;
    releaseLeftQueues();
    if (const std::size_t cost = topic.size() + message.size() + queuedOverhead; cost > sampleCost_) {
        sampleCost_ = cost;
        shareDue_ = true;
    }
    // A subscriber's queue takes the socket's limit only when it is set after the queue exists.
    if (shareDue_ && trim_ == Trim::none && std::chrono::steady_clock::now() >= shareAt_) {
        shareDue_ = false;
        // Handles ZeroMQ's pending commands, which attach the queues of new subscribers.
        (void)socket_.get(zmq::sockopt::events);
        shareQueue();
    }
    const bool sent = zmq::send_multipart(socket_, frames, zmq::send_flags::dontwait).has_value();
    followUse();
    return sent;
}

void PublishingEndpoint::followUse() {
    usedSinceRead_ = true;
    if (watcherWaitsForNews_) {
        watcherWaitsForNews_ = false;
        mailbox_.postWake();
    }
}

std::chrono::milliseconds PublishingEndpoint::untilSubscriptionsDue() {
    // How late a subscription that a use took in may be answered.
    constexpr std::chrono::milliseconds readInterval(5);
    const auto untilDue = subscriptionsReadAt_ + readInterval - std::chrono::steady_clock::now();
    // Once an interval has passed without use; until then the watching thread keeps its time-out, so
    // that a stream of samples need not wake it.
    if (!usedSinceRead_ && untilDue.count() <= 0) {
        return std::chrono::milliseconds(-1);
    }
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(untilDue), std::chrono::milliseconds(0));
}

void PublishingEndpoint::forget(const Stream& stream) {
    const std::lock_guard lock(mutex_);
    if (--stream.current->streams == 0) {
        currentSamples_.erase(stream.topic);
    }
}

void PublishingEndpoint::answerSubscriptions() {
    constexpr char subscribe = 1;
    // Sending the answers uses the socket too: read again until no subscription is left.
    for (bool answered = true; answered;) {
        subscriptionsReadAt_ = std::chrono::steady_clock::now();
        usedSinceRead_ = false;
        // Subscriptions that arrive together get one current sample per topic.
        std::unordered_set<std::string> topics;
        zmq::message_t subscription;
        while (socket_.recv(subscription, zmq::recv_flags::dontwait)) {
            if (const std::string_view bytes = subscription.to_string_view(); bytes.starts_with(subscribe)) {
                topics.emplace(bytes.substr(1));
            }
        }
        answered = false;
        for (const std::string& topic : topics) {
            const auto found = currentSamples_.find(topic);
            if (found == currentSamples_.end() || found->second.message.empty()) {
                continue;
            }
            std::string message = found->second.message;
            markCurrent(message);
            std::array<zmq::const_buffer, 2> frames{zmq::buffer(topic), zmq::buffer(message)};
            zmq::send_multipart(socket_, frames, zmq::send_flags::dontwait);
            answered = true;
        }
    }
}

PublicationChannel::PublicationChannel(std::shared_ptr<PublishingEndpoint> endpoint, const network::uri& topicUri)
    : endpoint_(std::move(endpoint)), uri_(topicUri) {
    stream_.topic = endpointOf(topicUri, "kvt.ps").path;
    stream_.instance = drawInstance();
    std::string bound = endpoint_->getUri().string();
    uri_ = network::uri(bound.substr(0, bound.size() - endpoint_->getUri().path().size()) + stream_.topic);
    endpoint_->attach(stream_);
}

PublicationChannel::~PublicationChannel() { endpoint_->forget(stream_); }

// A PUB socket never blocks: past its high-water mark it drops, so the time-out has nothing to bound.
bool PublicationChannel::send(const std::string& encodedSample, const std::chrono::milliseconds&) {
    return endpoint_->send(stream_, encodedSample);
}

TopicSource::TopicSource(std::shared_ptr<zmq::context_t> context, const network::uri& topicUri,
                         const Properties& properties)
    : context_(std::move(context)),
      uri_(topicUri),
      endpoint_(endpointOf(topicUri, "kvt.ps")),
      properties_(properties),
      security_(connectorSecurity(properties)) {}

std::unique_ptr<ps::Subscription> TopicSource::subscribe(ps::SampleHandler handler, ps::GapHandler gaps,
                                                       ps::ReachabilityHandler reachability) {
    return std::make_unique<Subscription>(std::make_shared<Delivery>(context_, endpoint_, uri_, properties_, security_,
                                                                     std::move(handler), std::move(gaps),
                                                                     std::move(reachability)));
}

}  // namespace orka::relay::kvt
