/*
 * Sends a component's state to subscribers, each sample pairing the name given at construction
 * with the state text. The underlying publisher is created once, from the URI; a std::exception on
 * the way is turned into a construction failure.
 */
#include <zorix/componentFramework/statePublisher.hpp>

#include <zorix/componentFramework/exceptions.hpp>

namespace zorix::componentFramework {

StatePublisher::StatePublisher(const network::uri& uri, const std::string& name)
    : StatePublisher(uri, name, orka::relay::Properties()) {}

StatePublisher::StatePublisher(const network::uri& uri, const std::string& publisherName,
                               const orka::relay::Properties& givenProperties) try {
    orka::relay::ps::qos::QoSList qos = orka::relay::ps::qos::QoS::DEFAULT;
    orka::relay::Properties properties = givenProperties;
    orka::relay::PaxFactory& factory = orka::relay::loadRelayForUri(uri.string(), properties);
    // Only fills in a value that is not there yet, so a delay given by the caller is kept. It
    // changes the local copy, not the caller's properties.
    properties.try_emplace("kvt.ps.slowJoinerDelayMs", "500");
    publisher = factory.getPublisher<coreif::State>(uri.string(), qos, properties);
    name = publisherName;
} catch (const std::exception&) {
    ZORIX_THROW_CONSTRUCTION_FAILED(StatePublisher);
}

StatePublisher::~StatePublisher() = default;

void StatePublisher::PublishState(const std::string& state) {
    publisher->publish(coreif::State(name, state), std::chrono::milliseconds(0));
}

network::uri StatePublisher::GetUri() const { return publisher->getUri(); }

orka::relay::Properties StatePublisher::GetSubscriberProperties() const { return publisher->getSubscriberProperties(); }

}  // namespace zorix::componentFramework
