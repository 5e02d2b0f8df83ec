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
// registry entry, or with a URI from --server-key.
#include <pthread.h>
#include <signal.h>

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
#include <zorix/commonServices/zorixException.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>
#include <zorix/componentFramework/stateSubscriber.hpp>

namespace {

using namespace zorix::componentFramework;
using TaiTime = std::chrono::time_point<chronon::Chronon, std::chrono::nanoseconds>;

// How long --list waits for each component's state when no --timeout is given.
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
                                                       options.Timeout(), options.Keys());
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
    std::cout << requestor->SendCommandSync(words[0], words.size() == 2 ? words[1] : "") << std::endl;
    return 0;
}

// One line per registered component: identity, command URI, state URI and the state it answers (all
// asked at once), or why it did not.
int List(const Options& options) {
    const auto components = OpenDiscovery(options)->ListComponents();
    struct Asked {
        std::unique_ptr<CommandRequestor> requestor;
        boost::future<std::string> state;
    };
    std::map<std::string, Asked> asked;
    for (const auto& [identity, entry] : components) {
        Asked& question = asked[identity];
        try {
            question.requestor = std::make_unique<CommandRequestor>(
                entry.commands, options.Timeout().value_or(listStateTimeout), ClientProperties(entry, options.Keys()));
            question.state = question.requestor->SendCommandAsync("GetState", "");
        } catch (const std::exception&) {
            question.state = boost::make_exceptional_future<std::string>(std::current_exception());
        }
    }
    for (auto& [identity, question] : asked) {
        const ComponentEntry& entry = components.at(identity);
        std::string state;
        try {
            state = question.state.get();
        } catch (const std::exception& error) {
            state = fmt::format("(no answer: {})", error.what());
        }
        std::cout << fmt::format("{}  {}  {}  {}", identity, entry.commands.string(), entry.state.string(), state)
                  << std::endl;
    }
    return 0;
}

std::string FormatTime(TaiTime time) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S} TAI", std::chrono::sys_time<std::chrono::nanoseconds>(time.time_since_epoch()));
}

// The text with its control characters and backslashes escaped, so that a state cannot forge a line.
std::string Printable(const std::string& text) {
    std::string printable;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            printable += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            printable += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : fmt::format("\\x{:02x}", byte);
        } else {
            printable += c;
        }
    }
    return printable;
}

std::string StateLine(TaiTime time, const std::string& name, const std::string& state) {
    return fmt::format("{}  {}  {}", FormatTime(time), Printable(name), Printable(state));
}

// The states of the components a registry watch reports, and their coming and going. A component that
// left stays subscribed until it registers again, so that the states it published last still arrive.
class Fleet {
public:
    Fleet(std::mutex& output, std::map<std::string, std::string> keys) : output(output), keys(std::move(keys)) {}

    void OnRegistryChange(const std::string& identity, const std::optional<ComponentEntry>& entry) {
        const std::string now = FormatTime(chronon::Chronon::now());
        if (!entry) {
            Print(fmt::format("{}  {}  left the registry", now, identity));
            return;
        }
        subscribers.erase(identity);
        subscribers.emplace(identity, std::make_unique<StateSubscriber>(
                                          std::vector<network::uri>{entry->state},
                                          [this](auto time, const std::string& name, const std::string& state) {
                                              Print(StateLine(time, name, state));
                                          },
                                          ClientProperties(*entry, keys)));
        Print(fmt::format("{}  {}  registered at {} {}", now, identity, entry->commands.string(), entry->state.string()));
    }

    void Print(const std::string& line) {
        std::lock_guard lock(output);
        std::cout << line << std::endl;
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
    Fleet fleet(output, options.Keys());
    StateSubscriber subscriber(
        topics,
        [&fleet](auto time, const std::string& name, const std::string& state) {
            fleet.Print(StateLine(time, name, state));
        },
        options.Keys());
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
    app.add_flag("-l,--list", options.list, "list the registered components with their URIs and state")
        ->needs("--sde")
        ->excludes("--watch");
    try {
        app.parse(argc, argv);
        return options.list ? List(options) : options.watch ? Watch(options) : Send(options);
    } catch (const CLI::Error& error) {
        return app.exit(error);
    } catch (const std::exception& error) {
        std::cerr << "Error: ";
        PrintNestedExceptions(std::cerr, error);
        return 1;
    }
}
