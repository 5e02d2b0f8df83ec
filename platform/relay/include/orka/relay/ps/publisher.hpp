// A publisher of samples of data type T on one topic.
#pragma once

#include <orka/relay/export.hpp>

#include <orka/relay/properties.hpp>
#include <orka/relay/typeRegistry.hpp>

#include <network/uri.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace orka::relay::ps {

// The transport of one publisher: sends encoded samples on its topic, stamped with the time.
class ORKA_RELAY_API PublicationChannel {
public:
    virtual ~PublicationChannel() = default;

    // The topic URI subscribers reach; a port 0 given at creation is replaced by the bound one.
    virtual network::uri getUri() const = 0;

    // What a subscriber needs besides the URI, public knowledge only (see rr::Server).
    virtual Properties getSubscriberProperties() const = 0;

    // False when the sample could not be queued within `timeout` (zero: without waiting).
    virtual bool send(const std::string& encodedSample, const std::chrono::milliseconds& timeout) = 0;
};

template <class T>
class ORKA_RELAY_API Publisher {
public:
    Publisher(std::unique_ptr<PublicationChannel> channel, const DataCodec<T>& codec)
        : channel_(std::move(channel)), codec_(codec) {}

    network::uri getUri() const { return channel_->getUri(); }
    Properties getSubscriberProperties() const { return channel_->getSubscriberProperties(); }

    // A new, empty sample to fill and publish.
    std::shared_ptr<T> createDataEntity() const { return codec_.create(); }

    // Publishes `sample` with the current time; false when it could not be queued within `timeout`.
    bool publish(const T& sample, const std::chrono::milliseconds& timeout) {
        // One buffer per thread, so that publishing allocates nothing once the buffer has grown.
        thread_local std::string encoded;
        codec_.encode(sample, encoded);
        return channel_->send(encoded, timeout);
    }

private:
    std::unique_ptr<PublicationChannel> channel_;
    const DataCodec<T>& codec_;
};

}  // namespace orka::relay::ps
