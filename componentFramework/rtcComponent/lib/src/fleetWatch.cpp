/*
 * Follows the components of a registry that match a set of patterns and passes on their states and
 * changes of liveness. Registry reports enter through OnRegistryChange, which updates the followed
 * map and replaces the component's StateSubscriber; the subscribers then call back with samples,
 * gaps and reachability. The map is guarded by the mutex, while subscribers are created and
 * destroyed outside it, because their threads take it in OnReachability. A generation number ties
 * each reachability report to the subscription it came from.
 */
#include <zorix/componentFramework/fleetWatch.hpp>

#include <fnmatch.h>

#include <algorithm>
#include <utility>

namespace zorix::componentFramework {

FleetWatch::FleetWatch(ServiceDiscovery& registry, const std::vector<std::string>& patterns, Handlers handlers,
                       std::map<std::string, std::string> clientProperties)
    : patterns(patterns), handlers(std::move(handlers)), clientProperties(std::move(clientProperties)) {
    // Handles the components already registered before the constructor returns, on the calling
    // thread.
    for (const auto& [identity, entry] : registry.ListComponents()) {
        OnRegistryChange(identity, entry);
    }
    // Globs are matched here, so the registry reports every component; those listed above come again
    // unchanged and are passed over.
    registryWatch = registry.WatchComponents(
        {}, [this](const std::string& identity, const std::optional<ComponentEntry>& entry) {
            OnRegistryChange(identity, entry);
        });
}

FleetWatch::~FleetWatch() {
    // The registry watch goes first, so that it adds no subscriber after the map has been emptied
    // below.
    registryWatch.reset();
    std::vector<std::unique_ptr<StateSubscriber>> subscribers;
    {
        const std::lock_guard lock(mutex);
        for (auto& [identity, component] : followed) {
            subscribers.push_back(std::move(component.subscriber));
        }
    }
    // Outside the lock, which the subscribers' last reachability reports may still wait for.
    subscribers.clear();
}

bool FleetWatch::Selected(const std::string& identity) const {
    // The plain comparison lets an identity with glob characters select itself: as a glob, cam[1]
    // matches cam1 but not cam[1]. No patterns select every component.
    return patterns.empty() || std::ranges::any_of(patterns, [&identity](const std::string& pattern) {
               return pattern == identity || fnmatch(pattern.c_str(), identity.c_str(), 0) == 0;
           });
}

// A component that left keeps its subscriber, so that the states it published last still arrive; it
// is subscribed to anew when it registers again, since it was started anew.
void FleetWatch::OnRegistryChange(const std::string& identity, const std::optional<ComponentEntry>& entry) {
    if (!Selected(identity)) {
        return;
    }
    std::unique_ptr<StateSubscriber> replaced;
    std::uint64_t generation = 0;
    {
        const std::lock_guard lock(mutex);
        const auto known = followed.find(identity);
        if (!entry) {
            if (known != followed.end() && known->second.present) {
                known->second.present = false;
                Report(identity, Liveness::Left, known->second.entry);
            }
            return;
        }
        Liveness liveness = Liveness::Registered;
        if (known != followed.end()) {
            // After a leave the same entry still goes on, to be reported as Back and subscribed to
            // anew.
            if (known->second.present && known->second.entry == *entry) {
                return;
            }
            liveness = known->second.present ? Liveness::Moved : Liveness::Back;
            replaced = std::move(known->second.subscriber);
        }
        generation = ++generations;
        // Starts as reachable, so the first report of reachability is passed on only if it is
        // negative. The subscriber stays null until Subscribe has succeeded.
        followed.insert_or_assign(identity, Followed{*entry, true, true, generation, nullptr});
        Report(identity, liveness, *entry);
    }
    // Joins the replaced subscriber's delivery threads outside the lock that their reports take.
    replaced.reset();
    std::unique_ptr<StateSubscriber> subscriber;
    try {
        subscriber = Subscribe(identity, *entry, generation);
    } catch (const std::exception& error) {
        // The component stays in the map without a subscriber; the same entry reported again does
        // not retry, a changed one or a return does.
        if (handlers.refused) {
            handlers.refused(identity, error);
        }
        return;
    }
    const std::lock_guard lock(mutex);
    followed.at(identity).subscriber = std::move(subscriber);
}

std::unique_ptr<StateSubscriber> FleetWatch::Subscribe(const std::string& identity, const ComponentEntry& entry,
                                                      std::uint64_t generation) {
    StateSubscriber::Handlers subscription;
    // The identity is captured by value, as the handlers outlive this call. handlers.states is
    // called without a test, so it must be set.
    subscription.samples = [this, identity](const network::uri&, const StateSubscriber::Sample& sample) {
        handlers.states(identity, sample);
    };
    if (handlers.gaps) {
        subscription.gaps = [this, identity](const network::uri& topic, const orka::relay::ps::SampleGap& gap) {
            handlers.gaps(identity, topic, gap);
        };
    }
    subscription.reachability = [this, identity, generation](const network::uri&, bool reachable) {
        OnReachability(identity, generation, reachable);
    };
    return std::make_unique<StateSubscriber>(std::vector<network::uri>{entry.state}, std::move(subscription),
                                             ClientProperties(identity, entry, clientProperties));
}

void FleetWatch::OnReachability(const std::string& identity, std::uint64_t generation, bool reachable) {
    const std::lock_guard lock(mutex);
    const auto known = followed.find(identity);
    // Drops reports from a replaced subscriber, whose generation is older, and repeats of the
    // known value.
    if (known == followed.end() || known->second.generation != generation || known->second.reachable == reachable) {
        return;
    }
    known->second.reachable = reachable;
    // A component that left is expected not to answer.
    if (known->second.present) {
        Report(identity, reachable ? Liveness::Reachable : Liveness::Unreachable, known->second.entry);
    }
}

void FleetWatch::Report(const std::string& identity, Liveness liveness, const ComponentEntry& entry) {
    // Both callers hold the mutex, so liveness reports come one at a time, in the order of the
    // changes; a slow handler holds up the others.
    if (handlers.liveness) {
        handlers.liveness(identity, liveness, entry);
    }
}

const char* ToString(FleetWatch::Liveness liveness) {
    switch (liveness) {
        case FleetWatch::Liveness::Registered:
            return "registered";
        case FleetWatch::Liveness::Moved:
            return "moved";
        case FleetWatch::Liveness::Left:
            return "left";
        case FleetWatch::Liveness::Back:
            return "back";
        case FleetWatch::Liveness::Unreachable:
            return "unreachable";
        case FleetWatch::Liveness::Reachable:
            return "reachable";
    }
    // Reached only by a value outside the enumerators above.
    return "unknown";
}

}  // namespace zorix::componentFramework
