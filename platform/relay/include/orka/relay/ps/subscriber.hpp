// A subscriber to the samples of data type T on one topic.
#pragma once

#include <orka/relay/export.hpp>

#include <orka/relay/properties.hpp>
#include <orka/relay/ps/qos.hpp>
#include <orka/relay/typeRegistry.hpp>

#include <network/uri.hpp>

#include <functional>
#include <memory>
#include <string>

namespace orka::relay::ps {

// One delivered sample with the time it was published (seconds of the publisher's TAI clock).
template <class T>
class ORKA_RELAY_API DataEvent {
public:
    DataEvent(double timestamp, std::shared_ptr<const T> sample) : timestamp_(timestamp), sample_(std::move(sample)) {}

    double getTimestamp() const { return timestamp_; }
    const std::shared_ptr<const T>& getSample() const { return sample_; }

private:
    double timestamp_;
    std::shared_ptr<const T> sample_;
};

// Selects the events a subscription delivers; the default one delivers all.
template <class T>
class ORKA_RELAY_API DataEventFilter {
public:
    DataEventFilter() = default;
    explicit DataEventFilter(std::function<bool(const DataEvent<T>&)> accept) : accept_(std::move(accept)) {}

    bool accepts(const DataEvent<T>& event) const { return !accept_ || accept_(event); }

private:
    std::function<bool(const DataEvent<T>&)> accept_;
};

// A running delivery; destroying it stops the delivery and waits for a callback in progress.
class ORKA_RELAY_API Subscription {
public:
    virtual ~Subscription() = default;
};

// Receives each encoded sample of a topic with its publish time, on the delivery thread.
using SampleHandler = std::function<void(double timestamp, const std::string& encodedSample)>;

// Starts the delivery of a topic's samples to a handler.
class ORKA_RELAY_API TopicSource {
public:
    virtual ~TopicSource() = default;
    virtual std::unique_ptr<Subscription> subscribe(SampleHandler handler) = 0;
};

template <class T>
class ORKA_RELAY_API Subscriber {
public:
    using Callback = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;

    Subscriber(std::unique_ptr<TopicSource> source, const DataCodec<T>& codec)
        : source_(std::move(source)), codec_(codec) {}

    // Calls `callback` for every event that `filter` accepts, on the middleware's delivery
    // thread, until the subscription is destroyed. Samples that cannot be decoded are dropped.
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Callback callback) {
        return source_->subscribe([this, filter, callback = std::move(callback)](double timestamp, const std::string& bytes) {
            DataEvent<T> event(timestamp, codec_.decode(bytes));
            if (filter.accepts(event)) {
                callback(*this, event);
            }
        });
    }

private:
    std::unique_ptr<TopicSource> source_;
    const DataCodec<T>& codec_;
};

}  // namespace orka::relay::ps
