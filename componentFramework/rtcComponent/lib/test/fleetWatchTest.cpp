/*
 * The test drives a fleet watch with an in-memory registry and local state publishers, then
 * compares the texts of its reports in order. A registry change calls the stored watch callback
 * directly, whereas state samples may arrive later, so Reports collects both under a mutex and
 * Take waits for the wanted number. Each step that causes reports takes them before the next step
 * begins, otherwise a leftover would shift the later comparisons.
 */
#include <zorix/componentFramework/fleetWatch.hpp>
#include <zorix/componentFramework/statePublisher.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace zorix::componentFramework;
using namespace std::chrono_literals;

// A registry held in memory whose changes the test makes; they reach the watch before Change returns.
class MemoryRegistry final : public ServiceDiscovery {
public:
    // An empty entry removes the identity. The map is updated before the callback runs, so a
    // callback that reads the registry already sees the new content.
    void Change(const std::string& identity, const std::optional<ComponentEntry>& entry) {
        if (entry) {
            components.insert_or_assign(identity, *entry);
        } else {
            components.erase(identity);
        }
        // Changes made before a watch exists are only stored, as there is no callback yet.
        if (callback) {
            callback(identity, entry);
        }
    }

    const network::uri& GetEndpoint() const override { return endpoint; }
    ComponentEntry GetServingEntry(const std::string&) override { throw std::logic_error("not served here"); }
    std::unique_ptr<Registration> RegisterComponent(const std::string&, const ComponentEntry&) override {
        throw std::logic_error("not served here");
    }
    ComponentEntry ResolveComponent(const std::string& identity) override { return components.at(identity); }
    std::map<std::string, ComponentEntry> ListComponents() override { return components; }
    // The selection patterns are ignored and stored entries are not replayed. There is one
    // callback slot, and the returned object does not control it, so a later Change still calls
    // the callback.
    std::unique_ptr<ComponentWatch> WatchComponents(const std::vector<std::string>&, WatchCallback watch) override {
        callback = std::move(watch);
        return std::make_unique<ComponentWatch>();
    }

private:
    network::uri endpoint{"memory:/"};
    std::map<std::string, ComponentEntry> components;
    WatchCallback callback;
};

// What the watch reported, as "cam1 registered" or "cam1 Idle (current)", in order.
class Reports {
public:
    // The handlers capture this object, so it has to outlive the watch that holds them; the test
    // declares it before the watch for that order of destruction.
    FleetWatch::Handlers Handlers() {
        return {[this](const std::string& identity, const StateSubscriber::Sample& sample) {
                    Add(identity + " " + sample.state + (sample.current ? " (current)" : ""));
                },
                {},
                [this](const std::string& identity, FleetWatch::Liveness liveness, const ComponentEntry&) {
                    Add(identity + " " + ToString(liveness));
                },
                [this](const std::string& identity, const std::exception&) { Add(identity + " refused"); }};
    }

    // The next `count` reports, waiting up to 10 s for them.
    std::vector<std::string> Take(std::size_t count) {
        // On a timeout the result is shorter than asked, so a comparison fails showing what did
        // arrive. Surplus reports stay queued: with three waiting, Take(2) leaves the third for
        // the next call.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return reports.size() >= count; });
        std::vector<std::string> taken(reports.begin(), reports.begin() + std::min(count, reports.size()));
        reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(taken.size()));
        return taken;
    }

private:
    void Add(const std::string& report) {
        const std::lock_guard lock(mutex);
        reports.push_back(report);
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> reports;
};

struct Component {
    // Port 0 lets the system pick a free port, so two components of the same identity get
    // different addresses. The first state is published before anyone subscribes and therefore
    // arrives marked as current.
    explicit Component(const std::string& identity)
        : publisher(network::uri("kvt.ps://127.0.0.1:0/" + identity + "/state"), identity) {
        publisher.PublishState("NotReady");
    }
    ComponentEntry Entry() const { return {network::uri("kvt.rr://127.0.0.1:1/x/"), publisher.GetUri(), {}}; }

    StatePublisher publisher;
};

TEST(FleetWatch, FollowsTheSelectedComponentsAsTheyRegisterMoveLeaveAndComeBack) {
    MemoryRegistry registry;
    Component cam1("cam1");
    // This one does not match "cam*"; a report about it would turn up among those taken below.
    Component other("other");
    registry.Change("cam1", cam1.Entry());
    registry.Change("other", other.Entry());
    Reports reports;
    FleetWatch watch(registry, {"cam*"}, reports.Handlers());
    EXPECT_EQ(reports.Take(2), (std::vector<std::string>{"cam1 registered", "cam1 NotReady (current)"}));

    cam1.publisher.PublishState("Idle");
    EXPECT_EQ(reports.Take(1), std::vector<std::string>{"cam1 Idle"});
    registry.Change("cam1", cam1.Entry());  // reported again unchanged: nothing happens

    // Same identity but another publisher address, which is what makes the change a move. A report
    // wrongly made for the unchanged entry above would come first in the next Take.
    Component moved("cam1");
    registry.Change("cam1", moved.Entry());
    EXPECT_EQ(reports.Take(2), (std::vector<std::string>{"cam1 moved", "cam1 NotReady (current)"}));
    registry.Change("cam1", std::nullopt);
    EXPECT_EQ(reports.Take(1), std::vector<std::string>{"cam1 left"});
    // The entry equals the one that left, and since the identity was seen before, the report says
    // "back" instead of "registered".
    registry.Change("cam1", moved.Entry());
    EXPECT_EQ(reports.Take(2), (std::vector<std::string>{"cam1 back", "cam1 NotReady (current)"}));

    ComponentEntry forged = cam1.Entry();
    // This text cannot serve as a key. The registration is still reported first, and the failure
    // follows as a report of its own through the last handler.
    forged.attributes["kvt.curve.serverKey"] = "not a key";
    registry.Change("cam2", forged);
    EXPECT_EQ(reports.Take(2), (std::vector<std::string>{"cam2 registered", "cam2 refused"}));
}

}  // namespace
