#include <orka/relay/relay.hpp>

#include "kvt/relay.hpp"

#include <functional>

namespace orka::relay {

namespace rr::qos {
QoS::~QoS() = default;
const QoSList QoS::DEFAULT{};
}  // namespace rr::qos

namespace ps::qos {
QoS::~QoS() = default;
const QoSList QoS::DEFAULT{};
}  // namespace ps::qos

Relay::~Relay() = default;

TypeRegistry& TypeRegistry::instance() {
    // Never destroyed: interface libraries may still look types up during static destruction.
    static auto* const registry = new TypeRegistry();
    return *registry;
}

std::shared_ptr<Relay> loadRelay(const std::string& name, const Properties&) {
    static const std::map<std::string, std::function<std::shared_ptr<Relay>()>> implementations{
        {"kvt", [] { return std::make_shared<kvt::Relay>(); }},
    };
    auto found = implementations.find(name);
    if (found == implementations.end()) {
        throw RelayException("No middleware implementation is called '" + name + "'; the available one is 'kvt'");
    }
    return found->second();
}

std::shared_ptr<Relay> PaxFactory::getRelay(const std::string& uri) {
    network::uri parsed(uri);
    std::string_view scheme = parsed.scheme();
    // Without a dot, find gives npos and the whole scheme becomes the name.
    std::string name(scheme.substr(0, scheme.find('.')));
    if (name.empty()) {
        throw RelayException("The URI '" + uri + "' has no scheme naming a middleware implementation, as in kvt.rr://");
    }
    const std::lock_guard lock(mutex_);
    std::shared_ptr<Relay>& relay = relays_[name];
    // If loadRelay throws, the empty entry stays and the next call for this name tries again.
    if (!relay) {
        relay = loadRelay(name, {});
    }
    return relay;
}

Properties PaxFactory::withDefaults(const Relay& relay, const Properties& properties) {
    Properties merged = relay.getDefaultProperties();
    for (const auto& [name, value] : properties) {
        // A given value replaces the default of the same name; the other defaults stay.
        merged[name] = value;
    }
    return merged;
}

PaxFactory& loadRelayForUri(const std::string& uri, const Properties&) {
    // Never destroyed: its objects may outlive static destruction in other libraries.
    static auto* const factory = new PaxFactory();
    // The returned relay is not needed: the call fills the cache and makes an unusable URI throw
    // here.
    factory->getRelay(uri);
    return *factory;
}

}  // namespace orka::relay
