// Receives the states that components publish on their state topics.
#pragma once

#include <zorix/componentFramework/export.hpp>

#include <chronon/chronon.hpp>
#include <coreif/coreif.hpp>
#include <network/uri.hpp>
#include <orka/relay/relay.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorix::componentFramework {

class ZORIX_API StateSubscriber {
public:
    using TimePoint = std::chrono::time_point<chronon::Chronon, std::chrono::nanoseconds>;
    // Called with the publish time, the publisher's name and the state text.
    using Callback = std::function<void(TimePoint, const std::string&, const std::string&)>;
    // The same, and whether the state is the publisher's current one: each topic delivers that first,
    // when the subscription connects and again when it reconnects to a publisher that restarted; the
    // others are changes published since (see orka::relay::ps::DataEvent::isCurrent).
    using StateCallback = std::function<void(TimePoint, const std::string& name, const std::string& state, bool current)>;
    // Called with the topic's URI for the states of that topic that did not arrive, before the state
    // that revealed them: a subscriber learns of a gap only when the next state arrives.
    using GapCallback = std::function<void(const network::uri&, const orka::relay::ps::SampleGap&)>;

    // A state as it arrived, with what the subscriber knows of it.
    struct Sample {
        TimePoint time;
        std::string publisher;  // the publisher's name
        std::string state;
        bool current = false;      // the publisher's current state rather than a change, as for StateCallback
        std::uint64_t number = 0;  // the publisher's count of its samples (orka::relay::ps::DataEvent::getNumber)
    };
    struct Handlers {
        std::function<void(const network::uri& topic, const Sample& sample)> samples;
        GapCallback gaps;  // may be empty
        // Called with false when a topic's publisher is lost or not reached in time, and with true when it
        // is reached (see orka::relay::ps::ReachabilityHandler); may be empty.
        std::function<void(const network::uri& topic, bool reachable)> reachability;
    };

    // Subscribes to every topic of the list; `callback` runs on the middleware's delivery threads,
    // concurrently for different topics. Throws ZorixException "StateSubscriber construction
    // failed" with the cause nested, having released the subscriptions made before.
    StateSubscriber(const std::vector<network::uri>& uris, Callback callback);
    StateSubscriber(const network::uri& uri, Callback callback);

    // The same with middleware properties for every topic, for example a CURVE subscriber's keys
    // ("kvt.curve.secretKeyFile") and the publisher's public key ("kvt.curve.serverKey").
    StateSubscriber(const std::vector<network::uri>& uris, Callback callback,
                    const orka::relay::Properties& properties);

    // Tells current states from changes and reports the gaps; `gaps` may be empty.
    StateSubscriber(const std::vector<network::uri>& uris, StateCallback callback, GapCallback gaps,
                    const orka::relay::Properties& properties);

    // Delivers the samples with their numbers and reports gaps and reachability, each with its topic.
    StateSubscriber(const std::vector<network::uri>& uris, Handlers handlers, const orka::relay::Properties& properties);

    // Ends every subscription, in list order, before releasing the subscribers.
    virtual ~StateSubscriber();

    StateSubscriber(const StateSubscriber&) = delete;
    StateSubscriber& operator=(const StateSubscriber&) = delete;

private:
    std::vector<std::unique_ptr<orka::relay::ps::Subscriber<coreif::State>>> subscribers;
    std::vector<std::unique_ptr<orka::relay::ps::Subscription>> subscriptions;
};

}  // namespace zorix::componentFramework
