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
    DataEvent(double timestamp, std::shared_ptr<const T> sample, bool current = false, std::uint64_t number = 0)
        : timestamp_(timestamp), sample_(std::move(sample)), current_(current), number_(number) {}

    double getTimestamp() const { return timestamp_; }
    const std::shared_ptr<const T>& getSample() const { return sample_; }

    // True for the publisher's last sample, which a subscription receives first when it connects to
    // the publisher (again, after either restarted) and which it may have seen already as a change;
    // false for a sample published while connected.
    bool isCurrent() const { return current_; }

    // The publisher's count of the samples it sent, 1 for its first since it started: a current sample
    // keeps its number. 0 from a publisher of the previous wire format, which numbered none.
    std::uint64_t getNumber() const { return number_; }

private:
    double timestamp_;
    std::shared_ptr<const T> sample_;
    bool current_;
    std::uint64_t number_;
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

// Receives each encoded sample of a topic with its publish time, whether it is the publisher's
// current one and its number (see DataEvent), on the delivery thread.
using SampleHandler =
    std::function<void(double timestamp, bool current, std::uint64_t number, const std::string& encodedSample)>;
// Receives each gap before the sample that revealed it, on the delivery thread.
using GapHandler = std::function<void(const SampleGap&)>;
// Receives false when the subscription loses its publisher (the connection closed, or the publisher
// left kvt.ps.heartbeatMs heartbeats unanswered three times over) or has not reached it within three
// heartbeat intervals of subscribing, and true when it reaches the publisher, on the delivery thread.
// Only changes are reported, the first one being either.
using ReachabilityHandler = std::function<void(bool reachable)>;

// Starts the delivery of a topic's samples, gaps and reachability to handlers; an empty gap or
// reachability handler is not called.
class ORKA_RELAY_API TopicSource {
public:
    virtual ~TopicSource() = default;
    virtual std::unique_ptr<Subscription> subscribe(SampleHandler handler, GapHandler gaps,
                                                    ReachabilityHandler reachability) = 0;
};

template <class T>
class ORKA_RELAY_API Subscriber {
public:
    using Callback = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using GapCallback = std::function<void(Subscriber<T>&, const SampleGap&)>;
    using ReachabilityCallback = std::function<void(Subscriber<T>&, bool reachable)>;

    Subscriber(std::unique_ptr<TopicSource> source, const DataCodec<T>& codec)
        : source_(std::move(source)), codec_(codec) {}

    // Calls `callback` for every event that `filter` accepts, on the middleware's delivery
    // thread, until the subscription is destroyed. Samples that cannot be decoded are dropped.
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Callback callback) {
        return subscribe(filter, std::move(callback), GapCallback());
    }

    // The same, and `gaps` is called on the same thread for each gap before the event that revealed it,
    // and `reachability` when the publisher is reached or lost (see ReachabilityHandler); either may be empty.
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Callback callback, GapCallback gaps,
                                            ReachabilityCallback reachability = {}) {
        GapHandler gapHandler;
        if (gaps) {
            gapHandler = [this, gaps = std::move(gaps)](const SampleGap& gap) { gaps(*this, gap); };
        }
        ReachabilityHandler reachabilityHandler;
        if (reachability) {
            reachabilityHandler = [this, reachability = std::move(reachability)](bool reachable) {
                reachability(*this, reachable);
            };
        }
        return source_->subscribe(
            [this, filter, callback = std::move(callback)](double timestamp, bool current, std::uint64_t number,
                                                           const std::string& bytes) {
                DataEvent<T> event(timestamp, codec_.decode(bytes), current, number);
                if (filter.accepts(event)) {
                    callback(*this, event);
                }
            },
            std::move(gapHandler), std::move(reachabilityHandler));
    }

private:
    std::unique_ptr<TopicSource> source_;
    const DataCodec<T>& codec_;
};

}  // namespace orka::relay::ps
