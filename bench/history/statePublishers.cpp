// Many components' state topics in one process, for the history benchmark: COUNT publishers, each
// registered in the registry under PREFIX<n> as a component is, each publishing RATE state changes a
// second for SECONDS, after a pause that lets a watch subscribe to them all.
//
//   statePublishers REGISTRY COUNT RATE SECONDS [PREFIX [PAUSE_SECONDS]]
//
// Prints "registered COUNT" once every publisher is registered, and "published N" (the states handed to
// the publishers) at the end; the registrations go when it ends.
#include <zorix/componentFramework/serviceDiscovery.hpp>
#include <zorix/componentFramework/statePublisher.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zorix::componentFramework;

namespace {

struct Publisher {
    std::unique_ptr<StatePublisher> publisher;
    std::unique_ptr<Registration> registration;
};

Publisher StartPublisher(ServiceDiscovery& registry, const std::string& name) {
    const ComponentEntry serving = registry.GetServingEntry(name);
    // Nothing subscribes before the registration, so the first sample needs no delay.
    auto publisher = std::make_unique<StatePublisher>(serving.state, name,
                                                      orka::relay::Properties{{"kvt.ps.slowJoinerDelayMs", "0"}});
    publisher->PublishState("Idle");
    // Nobody serves commands here: the watch follows the state topic alone.
    const ComponentEntry bound{serving.commands, publisher->GetUri(), {}};
    return {std::move(publisher), registry.RegisterComponent(name, bound)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "Usage: statePublishers REGISTRY COUNT RATE SECONDS [PREFIX [PAUSE_SECONDS]]\n";
        return 1;
    }
    try {
        const auto registry = OpenServiceDiscovery(network::uri(argv[1]));
        const int count = std::stoi(argv[2]);
        const double rate = std::stod(argv[3]);
        const double seconds = std::stod(argv[4]);
        const std::string prefix = argc > 5 ? argv[5] : "pub";
        const double pause = argc > 6 ? std::stod(argv[6]) : 3.0;

        std::vector<Publisher> publishers;
        for (int index = 0; index < count; ++index) {
            publishers.push_back(StartPublisher(*registry, fmt::format("{}{}", prefix, index)));
        }
        std::cout << "registered " << count << std::endl;
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));

        // One round publishes a state on every topic; rounds are paced against the start, so that a late
        // round is caught up rather than lost.
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / rate));
        const auto rounds = static_cast<std::int64_t>(seconds * rate);
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t published = 0;
        for (std::int64_t round = 0; round < rounds; ++round) {
            std::this_thread::sleep_until(start + round * period);
            const std::string state = fmt::format("S{}", round);
            for (Publisher& publisher : publishers) {
                publisher.publisher->PublishState(state);
                ++published;
            }
        }
        std::cout << "published " << published << std::endl;
        // The last states reach the subscribers before the publishers go.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
