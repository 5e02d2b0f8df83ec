// zorixClient: sends a standard command to a component, or watches the states components publish.
//
//   zorixClient [--timeout MS] URI COMMAND [ARG]                  reply on standard output
//   zorixClient [--timeout MS] -s file:/<path>.yaml -i CID COMMAND [ARG]
//   zorixClient --watch TOPIC_URI...                              one line per state until interrupted
//   zorixClient --watch -s file:/<path>.yaml -i CID...
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zorix/commonServices/zorixException.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>
#include <zorix/componentFramework/stateSubscriber.hpp>

#include "serviceDiscovery.hpp"

namespace {

using namespace zorix::componentFramework;

struct Options {
    std::vector<std::string> positionals;
    std::optional<std::string> serviceDiscovery;
    std::vector<std::string> componentNames;
    std::optional<long> timeoutMs;
    bool watch = false;
};

network::uri DiscoveredUri(const Options& options, const std::string& name, bool state) {
    const auto endpoints = zorix::examples::DiscoverComponent(network::uri(*options.serviceDiscovery), name);
    return state ? endpoints.state : endpoints.commands;
}

int Send(const Options& options) {
    std::vector<std::string> words = options.positionals;
    network::uri target = options.serviceDiscovery && options.componentNames.size() == 1
                              ? DiscoveredUri(options, options.componentNames.front(), false)
                              : (words.empty() ? throw CLI::ValidationError("URI", "the component's command URI is missing")
                                               : network::uri(words.front()));
    if (!options.serviceDiscovery) {
        words.erase(words.begin());
    }
    if (words.empty() || words.size() > 2) {
        throw CLI::ValidationError("COMMAND", "give one command and at most one argument");
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (options.timeoutMs) {
        timeout = std::chrono::milliseconds(*options.timeoutMs);
    }
    CommandRequestor requestor(target, timeout);
    std::cout << requestor.SendCommandSync(words[0], words.size() == 2 ? words[1] : "") << std::endl;
    return 0;
}

// Prints each state as it arrives until SIGINT or SIGTERM.
int Watch(const Options& options) {
    std::vector<network::uri> topics;
    for (const auto& name : options.componentNames) {
        topics.push_back(DiscoveredUri(options, name, true));
    }
    for (const auto& text : options.positionals) {
        topics.emplace_back(text);
    }
    if (topics.empty()) {
        throw CLI::ValidationError("TOPIC_URI", "give at least one topic URI or component identity");
    }
    // Blocked before the middleware starts its threads, so that only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::mutex output;
    StateSubscriber subscriber(topics, [&output](auto time, const std::string& name, const std::string& state) {
        const std::chrono::sys_time<std::chrono::nanoseconds> calendar(time.time_since_epoch());
        std::lock_guard lock(output);
        std::cout << fmt::format("{:%Y-%m-%dT%H:%M:%S} TAI  {}  {}", calendar, name, state) << std::endl;
    });
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Sends a standard command to a component, or watches the states components publish."};
    Options options;
    app.add_option("arguments", options.positionals, "URI COMMAND [ARG], or with --watch the topic URIs");
    app.add_option("-s,--sde", options.serviceDiscovery, "service discovery file: file:/<path>/service_disc.yaml");
    app.add_option("-i,--cid", options.componentNames, "component identity to look up in the service discovery file")
        ->needs("--sde");
    app.add_option("-t,--timeout", options.timeoutMs, "reply time-out in milliseconds")->check(CLI::PositiveNumber);
    app.add_flag("-w,--watch", options.watch, "print each state sample with its time and publisher until interrupted");
    try {
        app.parse(argc, argv);
        return options.watch ? Watch(options) : Send(options);
    } catch (const CLI::Error& error) {
        return app.exit(error);
    } catch (const std::exception& error) {
        std::cerr << "Error: ";
        PrintNestedExceptions(std::cerr, error);
        return 1;
    }
}
