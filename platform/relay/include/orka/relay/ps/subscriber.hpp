// A subscriber to the samples of data type T on one topic.
#pragma once

#include <orka/relay/export.hpp>

#include <orka/relay/properties.hpp>
#include <orka/relay/ps/qos.hpp>
#include <orka/relay/typeRegistry.hpp>

#include <network/uri.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orka::relay::ps {

// One delivered sample with the time it was published (seconds of the publisher's TAI clock).
template <class T>
class ORKA_RELAY_API DataEvent {
public:
    DataEvent(double timestamp, std::shared_ptr<const T> sample, bool current = false)
        : timestamp_(timestamp), sample_(std::move(sample)), current_(current) {}

    double getTimestamp() const { return timestamp_; }
    const std::shared_ptr<const T>& getSample() const { return sample_; }

    // True for the publisher's last sample, which a subscription receives first when it connects to
    // the publisher (again, after either restarted) and which it may have seen already as a change;
    // false for a sample published while connected.
    bool isCurrent() const { return current_; }

private:
    double timestamp_;
    std::shared_ptr<const T> sample_;
    bool current_;
};

// Samples a subscription did not receive: `missed` published ones were dropped for it (it did not read
// them in time) or published before it reconnected; with `publisherRestarted` the publisher started
// anew, and what it published before is gone.
struct SampleGap {
    std::uint64_t missed = 0;
    bool publisherRestarted = false;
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

// Receives each encoded sample of a topic with its publish time and whether it is the publisher's
// current one (see DataEvent), on the delivery thread.
using SampleHandler = std::function<void(double timestamp, bool current, const std::string& encodedSample)>;
// Receives each gap before the sample that revealed it, on the delivery thread.
using GapHandler = std::function<void(const SampleGap&)>;

// Starts the delivery of a topic's samples and gaps to handlers; an empty gap handler is not called.
class ORKA_RELAY_API TopicSource {
public:
    virtual ~TopicSource() = default;
    virtual std::unique_ptr<Subscription> subscribe(SampleHandler handler, GapHandler gaps) = 0;
};

template <class T>
class ORKA_RELAY_API Subscriber {
public:
    using Callback = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using GapCallback = std::function<void(Subscriber<T>&, const SampleGap&)>;

    Subscriber(std::unique_ptr<TopicSource> source, const DataCodec<T>& codec)
        : source_(std::move(source)), codec_(codec) {}

    // Calls `callback` for every event that `filter` accepts, on the middleware's delivery
    // thread, until the subscription is destroyed. Samples that cannot be decoded are dropped.
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Callback callback) {
        return subscribe(filter, std::move(callback), GapCallback());
    }

    // The same, and `gaps` is called on the same thread for each gap before the event that revealed it.
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Callback callback, GapCallback gaps) {
        GapHandler gapHandler;
        if (gaps) {
            gapHandler = [this, gaps = std::move(gaps)](const SampleGap& gap) { gaps(*this, gap); };
        }
        return source_->subscribe(
            [this, filter, callback = std::move(callback)](double timestamp, bool current, const std::string& bytes) {
                DataEvent<T> event(timestamp, codec_.decode(bytes), current);
                if (filter.accepts(event)) {
                    callback(*this, event);
                }
            },
            std::move(gapHandler));
    }

private:
    std::unique_ptr<TopicSource> source_;
    const DataCodec<T>& codec_;
};

}  // namespace orka::relay::ps
