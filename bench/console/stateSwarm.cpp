// A swarm of state publishers for the console's benchmark: COUNT publishers in one process, listed in a
// registry file as components swarm000, swarm001, ..., each changing its state RATE times a second,
// in turn, for SECONDS. Nothing answers at their command URIs: the console only watches them here.
//
//   stateSwarm COUNT RATE SECONDS REGISTRY_FILE
#include <zorix/componentFramework/statePublisher.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zorix::componentFramework::StatePublisher;

std::string Identity(int number) { return fmt::format("swarm{:03}", number); }

// Made at once on threads of their own: each publisher waits a moment after binding for its subscribers.
std::vector<std::unique_ptr<StatePublisher>> MakePublishers(int count) {
    std::vector<std::future<std::unique_ptr<StatePublisher>>> made;
    for (int number = 0; number < count; ++number) {
        made.push_back(std::async(std::launch::async, [number] {
            const std::string identity = Identity(number);
            return std::make_unique<StatePublisher>(network::uri("kvt.ps://127.0.0.1:0/" + identity + "/state"),
                                                    identity);
        }));
    }
    std::vector<std::unique_ptr<StatePublisher>> publishers;
    for (auto& publisher : made) {
        publishers.push_back(publisher.get());
    }
    return publishers;
}

void WriteRegistry(const std::vector<std::unique_ptr<StatePublisher>>& publishers, const std::string& path) {
    std::ofstream registry(path);
    for (std::size_t number = 0; number < publishers.size(); ++number) {
        const std::string identity = Identity(static_cast<int>(number));
        registry << identity << ":\n  commands: kvt.rr://127.0.0.1:1/" << identity << "/\n  state: "
                 << publishers[number]->GetUri().string() << "\n";
    }
    if (!registry.flush()) {
        throw std::runtime_error("cannot write the registry file " + path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "Usage: stateSwarm COUNT RATE SECONDS REGISTRY_FILE\n";
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]);
    const double seconds = std::atof(argv[3]);
    auto publishers = MakePublishers(count);
    WriteRegistry(publishers, argv[4]);
    for (auto& publisher : publishers) {
        publisher->PublishState("Idle");
    }
    std::cout << "ready" << std::endl;

    // One change every 1 / (COUNT * RATE) s, the publishers in turn, so that the load is even.
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / (count * rate)));
    const long changes = static_cast<long>(seconds * rate * count);
    auto next = std::chrono::steady_clock::now();
    for (long change = 0; change < changes; ++change) {
        next += interval;
        std::this_thread::sleep_until(next);
        const auto number = static_cast<std::size_t>(change % count);
        publishers[number]->PublishState((change / count) % 2 == 0 ? "Busy" : "Idle");
    }
    std::cout << "published " << changes << " changes" << std::endl;
    return 0;
}
