// Publishes a component's state texts on its state topic.
#pragma once

#include <zorix/componentFramework/export.hpp>

#include <coreif/coreif.hpp>
#include <network/uri.hpp>
#include <orka/relay/relay.hpp>

#include <memory>
#include <string>

namespace zorix::componentFramework {

class ZORIX_API StatePublisher {
public:
    // Publishes on the topic `uri` as `name`; the first publisher of an endpoint waits 500 ms
    // after binding so that subscribers connecting at once get the first state. Throws
    // ZorixException "StatePublisher construction failed" with the cause nested.
    StatePublisher(const network::uri& uri, const std::string& name);

    // The same with middleware properties, for example the keys of a CURVE publisher; a
    // "kvt.ps.slowJoinerDelayMs" among them replaces the 500 ms.
    StatePublisher(const network::uri& uri, const std::string& name, const orka::relay::Properties& properties);
    virtual ~StatePublisher();

    StatePublisher(const StatePublisher&) = delete;
    StatePublisher& operator=(const StatePublisher&) = delete;

    // Publishes without waiting; a state the middleware cannot queue is not reported.
    void PublishState(const std::string& state);

    // The topic URI subscribers reach, with the bound port when `uri` asked for port 0.
    network::uri GetUri() const;

    // What a subscriber needs besides the URI, public knowledge only: with CURVE the publisher's public
    // key ("kvt.curve.serverKey"). A service registry entry carries it to the subscribers.
    orka::relay::Properties GetSubscriberProperties() const;

private:
    std::unique_ptr<orka::relay::ps::Publisher<coreif::State>> publisher;
    std::string name;
};

}  // namespace zorix::componentFramework
