#include "kvt/relay.hpp"

#include "kvt/endpoint.hpp"
#include "kvt/server.hpp"

#include <charconv>
#include <thread>

namespace orka::relay::kvt {

namespace {

std::chrono::milliseconds millisecondsProperty(const Properties& properties, const std::string& name) {
    const std::string& text = properties.at(name);
    std::chrono::milliseconds::rep value = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        throw RelayException("The property '" + name + "' must be a count of milliseconds, not '" + text + "'");
    }
    return std::chrono::milliseconds(value);
}

// The last ReplyTime of the list wins; without one, the reply-time property applies.
std::chrono::milliseconds replyTimeOf(const rr::qos::QoSList& qos, const Properties& properties) {
    for (auto entry = qos.rbegin(); entry != qos.rend(); ++entry) {
        if (const auto* replyTime = dynamic_cast<const rr::qos::ReplyTime*>(entry->get())) {
            return replyTime->getDuration();
        }
    }
    return millisecondsProperty(properties, replyTimeProperty);
}

class RequestChannel final : public rr::RequestChannel {
public:
    RequestChannel(std::shared_ptr<ClientConnection> connection, std::string path, std::chrono::milliseconds replyTime,
                   rr::ErrorFactory makeInterfaceError)
        : connection_(std::move(connection)),
          path_(std::move(path)),
          replyTime_(replyTime),
          makeInterfaceError_(std::move(makeInterfaceError)) {}

    boost::future<std::string> call(const std::string& operation, const std::string& argument) override {
        return connection_->call(Request{0, path_, operation, argument}, replyTime_, makeInterfaceError_);
    }

private:
    std::shared_ptr<ClientConnection> connection_;
    std::string path_;
    std::chrono::milliseconds replyTime_;
    rr::ErrorFactory makeInterfaceError_;
};

}  // namespace

Relay::Relay() : context_(std::make_shared<zmq::context_t>()) {}

Relay::~Relay() = default;

Properties Relay::getDefaultProperties() const {
    return {{replyTimeProperty, "30000"}, {slowJoinerDelayProperty, "0"}};
}

std::unique_ptr<rr::Server> Relay::createServer(const network::uri& uri, const rr::qos::QoSList&, const Properties&) {
    return std::make_unique<Server>(context_, uri);
}

std::unique_ptr<rr::RequestChannel> Relay::createRequestChannel(const network::uri& serviceUri,
                                                                const rr::qos::QoSList& qos,
                                                                const Properties& properties,
                                                                rr::ErrorFactory makeInterfaceError) {
    Endpoint endpoint = endpointOf(serviceUri, "kvt.rr");
    return std::make_unique<RequestChannel>(connectionTo(endpoint.tcp), endpoint.path, replyTimeOf(qos, properties),
                                            std::move(makeInterfaceError));
}

std::unique_ptr<ps::PublicationChannel> Relay::createPublicationChannel(const network::uri& topicUri,
                                                                        const ps::qos::QoSList&,
                                                                        const Properties& properties) {
    auto slowJoinerDelay = millisecondsProperty(properties, slowJoinerDelayProperty);
    auto [endpoint, newlyBound] = publishingEndpointFor(topicUri);
    if (newlyBound) {
        // Subscribers that connect now would miss the first samples while their connection is made.
        std::this_thread::sleep_for(slowJoinerDelay);
    }
    return std::make_unique<PublicationChannel>(std::move(endpoint), topicUri);
}

std::unique_ptr<ps::TopicSource> Relay::createTopicSource(const network::uri& topicUri, const ps::qos::QoSList&,
                                                          const Properties&) {
    return std::make_unique<TopicSource>(context_, topicUri);
}

std::shared_ptr<ClientConnection> Relay::connectionTo(const std::string& tcpEndpoint) {
    const std::lock_guard lock(mutex_);
    std::shared_ptr<ClientConnection> connection = connections_[tcpEndpoint].lock();
    if (!connection) {
        connection = std::make_shared<ClientConnection>(context_, tcpEndpoint);
        connections_[tcpEndpoint] = connection;
    }
    return connection;
}

std::pair<std::shared_ptr<PublishingEndpoint>, bool> Relay::publishingEndpointFor(const network::uri& topicUri) {
    const std::lock_guard lock(mutex_);
    auto found = publishingEndpoints_.find(endpointOf(topicUri, "kvt.ps").tcp);
    if (found != publishingEndpoints_.end()) {
        if (auto endpoint = found->second.lock()) {
            return {endpoint, false};
        }
    }
    auto endpoint = std::make_shared<PublishingEndpoint>(context_, topicUri);
    // Filed under the bound port, which differs from the URI's when that asked for port 0.
    publishingEndpoints_[endpointOf(endpoint->getUri(), "kvt.ps").tcp] = endpoint;
    return {endpoint, true};
}

}  // namespace orka::relay::kvt
