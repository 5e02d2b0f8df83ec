#include "kvt/topics.hpp"

#include "kvt/logger.hpp"
#include "kvt/messages.hpp"

#include <orka/relay/wireCodec.hpp>

#include <chronon/chronon.hpp>

#include <zmq_addon.hpp>

#include <fmt/format.h>

#include <array>

namespace orka::relay::kvt {

namespace {

// Deep enough for a burst of samples to a subscriber that keeps up.
constexpr int highWaterMark = 1'000'000;
const std::string stopOrder = "stop";

double secondsNow() {
    return std::chrono::duration<double>(chronon::Chronon::now().time_since_epoch()).count();
}

// Receives the samples of one topic on its own thread, the middleware's delivery thread.
class Delivery {
public:
    Delivery(std::shared_ptr<zmq::context_t> context, const Endpoint& endpoint, const network::uri& uri,
             ps::SampleHandler handler)
        : context_(context),
          subscriber_(*context, zmq::socket_type::sub),
          topic_(endpoint.path),
          uri_(uri),
          handler_(std::move(handler)),
          mailbox_(std::make_shared<Mailbox>(context)) {
        subscriber_.set(zmq::sockopt::linger, 0);
        subscriber_.set(zmq::sockopt::rcvhwm, highWaterMark);
        subscriber_.set(zmq::sockopt::subscribe, topic_);
        subscriber_.connect(endpoint.tcp);
        inbox_ = mailbox_->makeInbox();
    }

    const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

    void run() {
        std::array<zmq::pollitem_t, 2> items{
            {{subscriber_.handle(), 0, ZMQ_POLLIN, 0}, {inbox_.handle(), 0, ZMQ_POLLIN, 0}}};
        for (;;) {
            zmq::poll(items.data(), items.size(), std::chrono::milliseconds(-1));
            if (items[1].revents & ZMQ_POLLIN) {
                return;
            }
            if (items[0].revents & ZMQ_POLLIN) {
                receiveSamples();
            }
        }
    }

private:
    void receiveSamples() {
        std::vector<zmq::message_t> frames;
        while (zmq::recv_multipart(subscriber_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
            // The SUB filter matches prefixes: "/state" also lets "/states" through.
            if (frames.size() == 2 && frames[0].to_string_view() == topic_) {
                deliver(frames[1].to_string_view());
            } else if (frames[0].to_string_view() == topic_) {
                LOG4CPLUS_WARN(logger(), fmt::format("Dropped a sample of {} frames on '{}'", frames.size(), uri_.string()));
            }
            frames.clear();
        }
    }

    void deliver(std::string_view message) {
        try {
            Sample sample = decodeSample(message);
            handler_(sample.timestamp, sample.payload);
        } catch (const MalformedMessage& error) {
            LOG4CPLUS_WARN(logger(), fmt::format("Dropped a sample on '{}': {}", uri_.string(), error.what()));
        } catch (const std::exception& error) {
            LOG4CPLUS_ERROR(logger(), fmt::format("Delivering a sample on '{}' failed: {}", uri_.string(), error.what()));
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), fmt::format("Delivering a sample on '{}' failed with an exception of unknown type",
                                                  uri_.string()));
        }
    }

    std::shared_ptr<zmq::context_t> context_;
    zmq::socket_t subscriber_;
    std::string topic_;
    network::uri uri_;
    ps::SampleHandler handler_;
    std::shared_ptr<Mailbox> mailbox_;
    zmq::socket_t inbox_;
};

class Subscription final : public ps::Subscription {
public:
    explicit Subscription(std::shared_ptr<Delivery> delivery)
        : mailbox_(delivery->mailbox()), thread_([delivery] { delivery->run(); }) {}

    ~Subscription() override {
        std::vector<zmq::message_t> frames;
        frames.emplace_back(stopOrder);
        mailbox_->post(std::move(frames));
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

PublishingEndpoint::PublishingEndpoint(std::shared_ptr<zmq::context_t> context, const network::uri& uri)
    : context_(std::move(context)), socket_(*context_, zmq::socket_type::pub), uri_(uri) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::sndhwm, highWaterMark);
    bindTo(socket_, endpointOf(uri, "kvt.ps"), uri);
    uri_ = withBoundPort(uri, socket_);
}

bool PublishingEndpoint::send(const std::string& topic, const std::string& message) {
    std::array<zmq::const_buffer, 2> frames{zmq::buffer(topic), zmq::buffer(message)};
    const std::lock_guard lock(mutex_);
    return zmq::send_multipart(socket_, frames, zmq::send_flags::dontwait).has_value();
}

PublicationChannel::PublicationChannel(std::shared_ptr<PublishingEndpoint> endpoint, const network::uri& topicUri)
    : endpoint_(std::move(endpoint)), uri_(topicUri), topic_(endpointOf(topicUri, "kvt.ps").path) {
    std::string bound = endpoint_->getUri().string();
    uri_ = network::uri(bound.substr(0, bound.size() - endpoint_->getUri().path().size()) + topic_);
}

// A PUB socket never blocks: past its high-water mark it drops, so the time-out has nothing to bound.
bool PublicationChannel::send(const std::string& encodedSample, const std::chrono::milliseconds&) {
    return endpoint_->send(topic_, encode(Sample{secondsNow(), encodedSample}));
}

TopicSource::TopicSource(std::shared_ptr<zmq::context_t> context, const network::uri& topicUri)
    : context_(std::move(context)), uri_(topicUri), endpoint_(endpointOf(topicUri, "kvt.ps")) {}

std::unique_ptr<ps::Subscription> TopicSource::subscribe(ps::SampleHandler handler) {
    return std::make_unique<Subscription>(std::make_shared<Delivery>(context_, endpoint_, uri_, std::move(handler)));
}

}  // namespace orka::relay::kvt
