// Follows components by identity through a registry: their coming and going, whether they answer, and
// the states they publish.
#pragma once

#include <zorix/componentFramework/export.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>
#include <zorix/componentFramework/stateSubscriber.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorix::componentFramework {

class ZORIX_API FleetWatch {
public:
    // What became of a followed component, as its registry entry and its state topic tell.
    enum class Liveness {
        Registered,   // its entry appeared, or was there when the watch started
        Moved,        // its entry changed (other URIs or another key): it is subscribed to anew
        Left,         // its entry was removed: it ended, or its lease expired
        Back,         // it registered again after it had left
        Unreachable,  // still registered, but its state topic lost its connection or never got one
        Reachable     // an unreachable component answers again
    };

    struct Handlers {
        // Each state with the identity of the component whose topic delivered it.
        std::function<void(const std::string& identity, const StateSubscriber::Sample& sample)> states;
        // May be empty.
        std::function<void(const std::string& identity, const network::uri& topic, const orka::relay::ps::SampleGap& gap)>
            gaps;
        // The entry is the component's new one, or for Left, Unreachable and Reachable the last one known.
        // May be empty.
        std::function<void(const std::string& identity, Liveness liveness, const ComponentEntry& entry)> liveness;
        // A registered component that cannot be subscribed to, such as one whose key the operator's
        // known-keys file refuses; it is tried again when its entry changes. May be empty.
        std::function<void(const std::string& identity, const std::exception& error)> refused;
    };

    // Follows the components whose identity `patterns` name, each an identity or a glob ("cam*", as
    // fnmatch reads it), every component when there are none. The components registered now are
    // reported (Registered) and subscribed to before this returns; `clientProperties` are the
    // subscribers' own (see ClientProperties). The handlers run on the registry watch's and the
    // middleware's threads, liveness events one at a time and in order; they must not destroy the watch.
    // Throws ZorixException when the registry cannot be reached. `registry` must outlive the watch.
    FleetWatch(ServiceDiscovery& registry, const std::vector<std::string>& patterns, Handlers handlers,
               std::map<std::string, std::string> clientProperties = {});

    // Ends the registry watch first, then every subscription.
    ~FleetWatch();

    FleetWatch(const FleetWatch&) = delete;
    FleetWatch& operator=(const FleetWatch&) = delete;

private:
    struct Followed {
        ComponentEntry entry;
        bool present = true;
        bool reachable = true;
        // Tells the reachability reports of the current subscriber from those of one it replaced.
        std::uint64_t generation = 0;
        std::unique_ptr<StateSubscriber> subscriber;
    };

    bool Selected(const std::string& identity) const;
    void OnRegistryChange(const std::string& identity, const std::optional<ComponentEntry>& entry);
    std::unique_ptr<StateSubscriber> Subscribe(const std::string& identity, const ComponentEntry& entry,
                                               std::uint64_t generation);
    void OnReachability(const std::string& identity, std::uint64_t generation, bool reachable);
    // Called with the lock held, so that liveness events are reported one at a time and in order.
    void Report(const std::string& identity, Liveness liveness, const ComponentEntry& entry);

    std::vector<std::string> patterns;
    Handlers handlers;
    std::map<std::string, std::string> clientProperties;
    std::mutex mutex;
    std::map<std::string, Followed> followed;
    std::uint64_t generations = 0;
    std::unique_ptr<ComponentWatch> registryWatch;
};

// The lower-case name of a liveness event, as a watch prints it: "registered", "unreachable", and so on.
ZORIX_API const char* ToString(FleetWatch::Liveness liveness);

}  // namespace zorix::componentFramework
