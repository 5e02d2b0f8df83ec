/*
 * Subscribes to component states at a list of URIs and passes each sample to the given handlers.
 * The constructors delegate to one another, wrapping simpler callbacks on the way, until the one
 * taking Handlers does the work. It keeps a subscriber and a subscription per URI, which the
 * destructor releases.
 */
#include <zorix/componentFramework/stateSubscriber.hpp>

#include <zorix/componentFramework/exceptions.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zorix::componentFramework {

namespace {

using TimePoint = StateSubscriber::TimePoint;

// Seconds to whole nanoseconds, truncated toward zero. A time beyond the nanosecond range (about
// 292 years from the epoch) cannot be converted and fails the delivery of its sample.
TimePoint ToTimePoint(double seconds) {
    // A time of 1.5 s becomes 1500000000 ns.
    const double nanoseconds = std::trunc(seconds * 1e9);
    constexpr double limit = 9.2e18;
    // Written as a negated comparison so that NaN, for which the comparison is false, is refused
    // too. The limit lies just below the largest int64 value, about 9.22e18, so the cast cannot
    // overflow.
    if (!(std::abs(nanoseconds) < limit)) {
        throw std::out_of_range("A state's publish time of " + std::to_string(seconds) +
                                " s is outside the range of the clock");
    }
    return TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

}  // namespace

StateSubscriber::StateSubscriber(const std::vector<network::uri>& uris, Callback callback)
    : StateSubscriber(uris, std::move(callback), orka::relay::Properties()) {}

StateSubscriber::StateSubscriber(const std::vector<network::uri>& uris, Callback callback,
                                 const orka::relay::Properties& properties)
    : StateSubscriber(
          uris,
          [callback = std::move(callback)](TimePoint time, const std::string& name, const std::string& state, bool) {
              // Drops the flag telling whether the sample is current; callers that need it use the
              // overload taking a StateCallback.
              callback(time, name, state);
          },
          GapCallback(), properties) {}

StateSubscriber::StateSubscriber(const std::vector<network::uri>& uris, StateCallback callback, GapCallback gaps,
                                 const orka::relay::Properties& properties)
    : StateSubscriber(uris,
                      Handlers{[callback = std::move(callback)](const network::uri&, const Sample& sample) {
                                   // The URI and the event number are not passed on here, and the
                                   // reachability handler stays empty; the Handlers overload
                                   // offers all of them.
                                   callback(sample.time, sample.publisher, sample.state, sample.current);
                               },
                               std::move(gaps), {}},
                      properties) {}

StateSubscriber::StateSubscriber(const std::vector<network::uri>& uris, Handlers handlers,
                                 const orka::relay::Properties& properties) try {
    using Subscriber = orka::relay::ps::Subscriber<coreif::State>;
    const orka::relay::ps::qos::QoSList qos = orka::relay::ps::qos::QoS::DEFAULT;
    for (const network::uri& uri : uris) {
        orka::relay::PaxFactory& factory = orka::relay::loadRelayForUri(uri.string(), properties);
        auto subscriber = factory.getSubscriber<coreif::State>(uri.string(), qos, properties);
        Subscriber::GapCallback gapCallback;
        // A handler that was not given leaves the library's callback empty; wrapping it anyway
        // would produce a callback that throws std::bad_function_call when invoked.
        if (handlers.gaps) {
            gapCallback = [gaps = handlers.gaps, uri](Subscriber&, const orka::relay::ps::SampleGap& gap) {
                gaps(uri, gap);
            };
        }
        Subscriber::ReachabilityCallback reachabilityCallback;
        if (handlers.reachability) {
            reachabilityCallback = [reachability = handlers.reachability, uri](Subscriber&, bool reachable) {
                reachability(uri, reachable);
            };
        }
        // The samples handler has no such check and must be set. The URI is copied into the lambda
        // because the loop variable refers to the caller's vector, which may be gone when a sample
        // arrives.
        auto subscription = subscriber->subscribe(
            orka::relay::ps::DataEventFilter<coreif::State>(),
            [samples = handlers.samples, uri](Subscriber&, const orka::relay::ps::DataEvent<coreif::State>& event) {
                const auto& sample = event.getSample();
                samples(uri, Sample{ToTimePoint(event.getTimestamp()), sample->getName(), sample->getState(),
                                    event.isCurrent(), event.getNumber()});
            },
            std::move(gapCallback), std::move(reachabilityCallback));
        subscribers.push_back(std::move(subscriber));
        subscriptions.push_back(std::move(subscription));
    }
} catch (const std::exception&) {
    ZORIX_THROW_CONSTRUCTION_FAILED(StateSubscriber);
}

StateSubscriber::StateSubscriber(const network::uri& uri, Callback callback)
    : StateSubscriber(std::vector<network::uri>{uri}, std::move(callback)) {}

StateSubscriber::~StateSubscriber() {
    // Subscriptions go first, so that each is released while the subscriber it came from is still
    // held.
    for (auto& subscription : subscriptions) {
        subscription.reset();
    }
    for (auto& subscriber : subscribers) {
        subscriber.reset();
    }
}

}  // namespace zorix::componentFramework
