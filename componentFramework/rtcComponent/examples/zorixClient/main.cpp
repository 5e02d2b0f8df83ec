// zorixClient: sends a standard command to a component, lists the registered components, or watches the
// states components publish.
//
//   zorixClient [--timeout MS] URI COMMAND [ARG]                  reply on standard output
//   zorixClient [--timeout MS] -s SDE -i CID COMMAND [ARG]        the component found in the registry
//   zorixClient [--timeout MS] -s SDE --list                      each component, its URIs and its state
//   zorixClient --watch TOPIC_URI...                              one line per state until interrupted
//   zorixClient --watch -s SDE -i CID [CID...] | --all            follows components coming and going
//
// With --key KEYFILE the client holds a CURVE key pair; the component's public key comes from its
// registry entry, or with a URI from --server-key. With --known-keys FILE the operator pins the keys of
// the components by identity, so that a forged registry entry is refused. Everything that came from
// another process is printed with its control and invisible characters escaped. A watch prints each
// component's current state first, marked "(current)", and a line for states it missed or a restart.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zorix/commonServices/escape.hpp>
#include <zorix/commonServices/zorixException.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>
#include <zorix/componentFramework/stateSubscriber.hpp>

namespace {

using namespace zorix::componentFramework;
using TaiTime = std::chrono::time_point<chronon::Chronon, std::chrono::nanoseconds>;

// How long --list waits for the states of all components when no --timeout is given.
constexpr std::chrono::milliseconds listStateTimeout(2000);

struct Options {
    std::vector<std::string> positionals;
    std::optional<std::string> serviceDiscovery;
    std::vector<std::string> componentNames;
    std::optional<long> timeoutMs;
    bool watch = false;
    bool all = false;
    bool list = false;
    std::optional<std::string> keyFile;
    std::optional<std::string> serverKey;
    std::optional<std::string> knownKeysFile;
    std::optional<std::string> unknownKeys;

    // This client's key pair, and with --server-key the component's public key: a .pub file or its text.
    std::map<std::string, std::string> Keys() const {
        std::map<std::string, std::string> keys;
        if (keyFile) {
            keys["kvt.curve.secretKeyFile"] = *keyFile;
        }
        if (serverKey) {
            keys[std::filesystem::is_regular_file(*serverKey) ? "kvt.curve.serverKeyFile" : "kvt.curve.serverKey"] =
                *serverKey;
        }
        return keys;
    }

    // Keys() with the operator's pinned keys, for the clients of components found in the registry.
    std::map<std::string, std::string> RegistryKeys() const {
        std::map<std::string, std::string> keys = Keys();
        if (knownKeysFile) {
            keys[knownKeysFileProperty] = *knownKeysFile;
        }
        if (unknownKeys) {
            keys[unknownKeysProperty] = *unknownKeys;
        }
        return keys;
    }

    std::optional<std::chrono::milliseconds> Timeout() const {
        if (!timeoutMs) {
            return std::nullopt;
        }
        return std::chrono::milliseconds(*timeoutMs);
    }
};

std::shared_ptr<ServiceDiscovery> OpenDiscovery(const Options& options) {
    return OpenServiceDiscovery(network::uri(*options.serviceDiscovery));
}

int Send(const Options& options) {
    std::vector<std::string> words = options.positionals;
    std::unique_ptr<CommandRequestor> requestor;
    if (options.serviceDiscovery) {
        if (options.componentNames.size() != 1) {
            throw CLI::ValidationError("--cid", "give the identity of one component to send a command to");
        }
        requestor = std::make_unique<CommandRequestor>(OpenDiscovery(options), options.componentNames.front(),
                                                       options.Timeout(), options.RegistryKeys());
    } else {
        if (words.empty()) {
            throw CLI::ValidationError("URI", "the component's command URI is missing");
        }
        requestor = std::make_unique<CommandRequestor>(network::uri(words.front()), options.Timeout(), options.Keys());
        words.erase(words.begin());
    }
    if (words.empty() || words.size() > 2) {
        throw CLI::ValidationError("COMMAND", "give one command and at most one argument");
    }
    std::cout << EscapeControlCharacters(requestor->SendCommandSync(words[0], words.size() == 2 ? words[1] : ""))
              << std::endl;
    return 0;
}

// The messages of an exception and its nested causes on one line, escaped.
std::string Describe(const std::exception& error) {
    std::string text = EscapeControlCharacters(error.what());
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& nested) {
        text += ": " + Describe(nested);
    } catch (...) {
        text += ": an unknown exception";
    }
    return text;
}

// Asks one component its state. Whatever goes wrong is kept as the row's text, so that one entry
// cannot end the list.
struct StateQuestion {
    std::unique_ptr<CommandRequestor> requestor;
    boost::future<std::string> state;
    std::string problem;

    StateQuestion(const std::string& identity, const ComponentEntry& entry, const Options& options,
                  std::chrono::milliseconds timeout) {
        try {
            requestor = std::make_unique<CommandRequestor>(entry.commands, timeout,
                                                           ClientProperties(identity, entry, options.RegistryKeys()));
            state = requestor->SendCommandAsync("GetState", "");
        } catch (const std::exception& error) {
            problem = fmt::format("(not asked: {})", Describe(error));
        } catch (...) {
            problem = "(not asked: an unknown error)";
        }
    }

    // The state, or why there is none, once the reply came or the deadline passed.
    std::string Answer(std::chrono::steady_clock::time_point deadline) {
        if (!problem.empty()) {
            return problem;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (state.wait_for(boost::chrono::milliseconds(std::max<long>(left.count(), 0))) != boost::future_status::ready) {
            return "(no answer in time)";
        }
        try {
            return EscapeControlCharacters(state.get());
        } catch (const std::exception& error) {
            return fmt::format("(no answer: {})", Describe(error));
        } catch (...) {
            return "(no answer: an unknown error)";
        }
    }
};

// One line per registered component: identity, command URI, state URI and the state it answers, or why
// it could not be asked. All are asked at once and waited for together until one deadline.
int List(const Options& options) {
    const auto components = OpenDiscovery(options)->ListComponents();
    const std::chrono::milliseconds timeout = options.Timeout().value_or(listStateTimeout);
    std::map<std::string, std::unique_ptr<StateQuestion>> questions;
    for (const auto& [identity, entry] : components) {
        questions.emplace(identity, std::make_unique<StateQuestion>(identity, entry, options, timeout));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& [identity, question] : questions) {
        const ComponentEntry& entry = components.at(identity);
        std::cout << fmt::format("{}  {}  {}  {}", EscapeControlCharacters(identity),
                                 EscapeControlCharacters(entry.commands.string()),
                                 EscapeControlCharacters(entry.state.string()), question->Answer(deadline))
                  << std::endl;
    }
    return 0;
}

std::string FormatTime(TaiTime time) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S} TAI", std::chrono::sys_time<std::chrono::nanoseconds>(time.time_since_epoch()));
}

// A current state (the publisher's state when the watch connected to it) is marked as such; the others
// are changes.
std::string StateLine(TaiTime time, const std::string& name, const std::string& state, bool current) {
    return fmt::format("{}  {}  {}{}", FormatTime(time), EscapeControlCharacters(name), EscapeControlCharacters(state),
                       current ? "  (current)" : "");
}

std::string GapLine(const network::uri& topic, const orka::relay::ps::SampleGap& gap) {
    return fmt::format("{}  {}  {}", FormatTime(chronon::Chronon::now()), EscapeControlCharacters(topic.string()),
                       gap.publisherRestarted ? "publisher restarted"
                                              : fmt::format("missed {} states", gap.missed));
}

// The states of the components a registry watch reports, and their coming and going. A component that
// left stays subscribed until it registers again, so that the states it published last still arrive.
class Fleet {
public:
    Fleet(std::mutex& output, std::map<std::string, std::string> keys) : output(output), keys(std::move(keys)) {}

    void OnRegistryChange(const std::string& identity, const std::optional<ComponentEntry>& entry) {
        const std::string now = FormatTime(chronon::Chronon::now());
        const std::string shownIdentity = EscapeControlCharacters(identity);
        if (!entry) {
            Print(fmt::format("{}  {}  left the registry", now, shownIdentity));
            return;
        }
        subscribers.erase(identity);
        const std::string registered = fmt::format("{}  {}  registered at {} {}", now, shownIdentity,
                                                   EscapeControlCharacters(entry->commands.string()),
                                                   EscapeControlCharacters(entry->state.string()));
        try {
            subscribers.emplace(identity, std::make_unique<StateSubscriber>(std::vector<network::uri>{entry->state},
                                                                            PrintState(), PrintGap(),
                                                                            ClientProperties(identity, *entry, keys)));
        } catch (const std::exception& error) {
            Print(fmt::format("{}, not watched: {}", registered, Describe(error)));
            return;
        }
        Print(registered);
    }

    void Print(const std::string& line) {
        std::lock_guard lock(output);
        std::cout << line << std::endl;
    }

    StateSubscriber::StateCallback PrintState() {
        return [this](TaiTime time, const std::string& name, const std::string& state, bool current) {
            Print(StateLine(time, name, state, current));
        };
    }

    StateSubscriber::GapCallback PrintGap() {
        return [this](const network::uri& topic, const orka::relay::ps::SampleGap& gap) { Print(GapLine(topic, gap)); };
    }

private:
    std::mutex& output;
    std::map<std::string, std::string> keys;
    // Changed only by the registry watch's thread.
    std::map<std::string, std::unique_ptr<StateSubscriber>> subscribers;
};

// Prints each state as it arrives until SIGINT or SIGTERM.
int Watch(Options options) {
    // "--watch -s SDE -i cam1 cam2": what is not a URI names a component.
    std::vector<network::uri> topics;
    for (const auto& text : options.positionals) {
        if (options.serviceDiscovery && text.find("://") == std::string::npos) {
            options.componentNames.push_back(text);
        } else {
            topics.emplace_back(text);
        }
    }
    const bool followRegistry = options.all || !options.componentNames.empty();
    if (topics.empty() && !followRegistry) {
        throw CLI::ValidationError("TOPIC_URI", "give at least one topic URI, component identity or --all");
    }
    // Blocked before the middleware starts its threads, so that only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::mutex output;
    Fleet fleet(output, options.RegistryKeys());
    StateSubscriber subscriber(topics, fleet.PrintState(), fleet.PrintGap(), options.Keys());
    std::unique_ptr<ComponentWatch> registryWatch;
    if (followRegistry) {
        registryWatch = OpenDiscovery(options)->WatchComponents(
            options.componentNames,
            [&fleet](const std::string& identity, const std::optional<ComponentEntry>& entry) {
                fleet.OnRegistryChange(identity, entry);
            });
    }
    int received = 0;
    sigwait(&signals, &received);
    registryWatch.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Sends a standard command to a component, lists the registered components, or watches the states "
                 "components publish."};
    Options options;
    app.add_option("arguments", options.positionals,
                   "URI COMMAND [ARG]; COMMAND [ARG] with -i; with --watch topic URIs, and with -s identities");
    app.add_option("-s,--sde", options.serviceDiscovery,
                   "service registry: etcd://HOST:PORT or file:/<path>/service_disc.yaml");
    app.add_option("-i,--cid", options.componentNames, "identity of a component to look up in the service registry")
        ->allow_extra_args(false)
        ->needs("--sde");
    app.add_option("-t,--timeout", options.timeoutMs, "reply time-out in milliseconds")->check(CLI::PositiveNumber);
    app.add_flag("-w,--watch", options.watch, "print each state sample with its time and publisher until interrupted");
    app.add_flag("-a,--all", options.all, "with --watch: every registered component, as they come and go")
        ->needs("--sde")
        ->needs("--watch");
    app.add_option("-k,--key", options.keyFile, "this client's CURVE key pair, a NAME.key file of zorixKeys")
        ->check(CLI::ExistingFile);
    app.add_option("--server-key", options.serverKey,
                   "the component's CURVE public key (its .pub file or its Z85 text) when it is given by URI");
    app.add_option("--known-keys", options.knownKeysFile,
                   "the operator's pinned public keys of components found in the registry: lines "
                   "'IDENTITY-OR-GLOB Z85-KEY', '#' comments; an entry with another key is refused")
        ->check(CLI::ExistingFile)
        ->needs("--sde");
    app.add_option("--unknown-keys", options.unknownKeys,
                   "with --known-keys, for an identity the file does not name: refuse (the default) or accept "
                   "(trust its key on first use and append it to the file)")
        ->check(CLI::IsMember({"refuse", "accept"}))
        ->needs("--known-keys");
    app.add_flag("-l,--list", options.list, "list the registered components with their URIs and state")
        ->needs("--sde")
        ->excludes("--watch");
    try {
        app.parse(argc, argv);
        return options.list ? List(options) : options.watch ? Watch(options) : Send(options);
    } catch (const CLI::Error& error) {
        return app.exit(error);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << Describe(error) << std::endl;
        return 1;
    }
}
