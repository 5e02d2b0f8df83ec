// zorixClient: sends a standard command to a component, lists the registered components, or watches the
// states components publish.
//
//   zorixClient [--timeout MS] URI COMMAND [ARG]                  reply on standard output
//   zorixClient [--timeout MS] -s SDE -i CID COMMAND [ARG]        the component found in the registry
//   zorixClient [--timeout MS] -s SDE -i CID -i CID... COMMAND    the command to each, one line per reply
//   zorixClient [--timeout MS] -s SDE -i 'GLOB' | --all COMMAND   the command to each component selected
//   zorixClient [--timeout MS] -s SDE --list [--format json]      the fleet table, or JSON for scripts
//   zorixClient [--timeout MS] (URI | -s SDE -i CID) --commands    the commands its state accepts now
//   zorixClient --watch TOPIC_URI...                              one line per state until interrupted
//   zorixClient --watch -s SDE -i CID|GLOB [CID...] | --all       follows components coming, going, unreachable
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
#include <zorixif/zorixif.hpp>
#include <zorix/commonServices/escape.hpp>
#include <zorix/commonServices/zorixException.hpp>
#include <zorix/componentFramework/commandRequestor.hpp>
#include <zorix/componentFramework/fleetWatch.hpp>
#include <zorix/componentFramework/serviceDiscovery.hpp>
#include <zorix/componentFramework/stateSubscriber.hpp>

#include "fleet.hpp"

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
    std::string format = "table";
    bool commands = false;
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

// The requestor of the component named by -i or by the first word, which it takes off `words`.
std::unique_ptr<CommandRequestor> MakeRequestor(const Options& options, std::vector<std::string>& words) {
    if (options.serviceDiscovery) {
        if (options.componentNames.size() != 1) {
            throw CLI::ValidationError("--cid", "give the identity of one component to send a command to");
        }
        return std::make_unique<CommandRequestor>(OpenDiscovery(options), options.componentNames.front(),
                                                  options.Timeout(), options.RegistryKeys());
    }
    if (words.empty()) {
        throw CLI::ValidationError("URI", "the component's command URI is missing");
    }
    auto requestor = std::make_unique<CommandRequestor>(network::uri(words.front()), options.Timeout(), options.Keys());
    words.erase(words.begin());
    return requestor;
}

int Send(const Options& options) {
    std::vector<std::string> words = options.positionals;
    const std::unique_ptr<CommandRequestor> requestor = MakeRequestor(options, words);
    if (words.empty() || words.size() > 2) {
        throw CLI::ValidationError("COMMAND", "give one command and at most one argument");
    }
    std::cout << EscapeControlCharacters(requestor->SendCommandSync(words[0], words.size() == 2 ? words[1] : ""))
              << std::endl;
    return 0;
}

// One line per transition of each command the current state accepts: the command, then where it leads.
int ListAcceptedCommands(const Options& options) {
    std::vector<std::string> words = options.positionals;
    const std::unique_ptr<CommandRequestor> requestor = MakeRequestor(options, words);
    if (!words.empty()) {
        throw CLI::ValidationError("--commands", "takes no command: it asks the component which ones it accepts");
    }
    const std::vector<AcceptedCommand> commands = requestor->GetAcceptedCommands();
    std::size_t width = 0;
    for (const AcceptedCommand& command : commands) {
        width = std::max(width, EscapeControlCharacters(command.name).size());
    }
    for (const AcceptedCommand& command : commands) {
        for (const CommandTransition& transition : command.transitions) {
            std::cout << fmt::format("{:<{}}  {}", EscapeControlCharacters(command.name), width,
                                     EscapeControlCharacters(DescribeTransition(transition)))
                      << std::endl;
        }
    }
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

// Sends one command to one registered component. Whatever goes wrong is kept as its problem, so that
// one component cannot end a list or a group's command.
struct ComponentQuestion {
    std::unique_ptr<CommandRequestor> requestor;
    boost::future<std::string> reply;
    std::string problem;

    ComponentQuestion(const std::string& identity, const ComponentEntry& entry, const Options& options,
                      std::optional<std::chrono::milliseconds> timeout, const std::string& command,
                      const std::string& argument) {
        try {
            requestor = std::make_unique<CommandRequestor>(entry.commands, timeout,
                                                           ClientProperties(identity, entry, options.RegistryKeys()));
            reply = requestor->SendCommandAsync(command, argument);
        } catch (const std::exception& error) {
            problem = "not asked: " + Describe(error);
        } catch (...) {
            problem = "not asked: an unknown error";
        }
    }

    // The reply, or why there is none, once it came or the deadline (if any) passed.
    zorix::client::Reply Answer(const std::string& identity,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (!problem.empty()) {
            return {identity, std::nullopt, problem};
        }
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (reply.wait_for(boost::chrono::milliseconds(std::max<long>(left.count(), 0))) !=
                boost::future_status::ready) {
                return {identity, std::nullopt, "no answer in time"};
            }
        }
        try {
            return {identity, reply.get(), ""};
        } catch (const coreif::ExceptionErr& error) {
            return {identity, std::nullopt, "failed: " + EscapeControlCharacters(error.getDesc())};
        } catch (const zorixif::ExceptionErr& error) {
            return {identity, std::nullopt, "failed: " + EscapeControlCharacters(error.getDesc())};
        } catch (const std::exception& error) {
            return {identity, std::nullopt, "no answer: " + Describe(error)};
        } catch (...) {
            return {identity, std::nullopt, "no answer: an unknown error"};
        }
    }
};

// The name of the component's key for the table; the key's first characters when the known-keys file
// cannot tell it, whose refusal the row's state then shows.
std::string ShownKeyName(const std::string& identity, const ComponentEntry& entry, const Options& options) {
    try {
        return KeyName(identity, entry, options.knownKeysFile.value_or(""));
    } catch (const std::exception&) {
        return KeyName(identity, entry, "");
    }
}

std::optional<std::string> Attribute(const ComponentEntry& entry, const std::string& name) {
    const auto found = entry.attributes.find(name);
    return found == entry.attributes.end() ? std::nullopt : std::optional(found->second);
}

// The fleet table: every registered component with its state, registration time, host and key name. All
// are asked at once and waited for together until one deadline.
int List(const Options& options) {
    const auto components = OpenDiscovery(options)->ListComponents();
    const std::chrono::milliseconds timeout = options.Timeout().value_or(listStateTimeout);
    std::map<std::string, std::unique_ptr<ComponentQuestion>> questions;
    for (const auto& [identity, entry] : components) {
        questions.emplace(identity,
                          std::make_unique<ComponentQuestion>(identity, entry, options, timeout, "GetState", ""));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<zorix::client::FleetRow> rows;
    for (auto& [identity, question] : questions) {
        const ComponentEntry& entry = components.at(identity);
        zorix::client::Reply state = question->Answer(identity, deadline);
        rows.push_back({identity, std::move(state.text), std::move(state.problem),
                        Attribute(entry, registeredAttribute), std::string(entry.commands.host()),
                        ShownKeyName(identity, entry, options),
                        Attribute(entry, "kvt.curve.serverKey"), entry.commands.string(), entry.state.string()});
    }
    if (options.format == "json") {
        zorix::client::PrintFleetJson(rows, std::cout);
    } else {
        zorix::client::PrintFleetTable(rows, std::cout);
    }
    return 0;
}

// Whether the command goes to a group rather than to one component, whose reply alone is printed.
bool IsGroupCommand(const Options& options) {
    return options.all || options.componentNames.size() > 1 ||
           std::ranges::any_of(options.componentNames, zorix::client::IsGlob);
}

// Sends the command to every selected component at once and prints one line per component, its reply or
// why there is none; 1 when any has none.
int SendToGroup(const Options& options) {
    const std::vector<std::string>& words = options.positionals;
    if (words.empty() || words.size() > 2) {
        throw CLI::ValidationError("COMMAND", "give one command and at most one argument");
    }
    if (options.all && !options.componentNames.empty()) {
        throw CLI::ValidationError("--all", "give either --all or identities with -i, not both");
    }
    const auto discovery = OpenDiscovery(options);
    const auto components = discovery->ListComponents();
    if (options.all && components.empty()) {
        throw std::runtime_error(fmt::format("no component is registered at {}, so {} reaches nobody",
                                             discovery->GetEndpoint().string(), words[0]));
    }
    const zorix::client::Selection selection = zorix::client::SelectComponents(components, options.componentNames);
    std::map<std::string, std::unique_ptr<ComponentQuestion>> questions;
    for (const std::string& identity : selection.identities) {
        questions.emplace(identity, std::make_unique<ComponentQuestion>(identity, components.at(identity), options,
                                                                        options.Timeout(), words[0],
                                                                        words.size() == 2 ? words[1] : ""));
    }
    std::vector<zorix::client::Reply> replies;
    for (auto& [identity, question] : questions) {
        replies.push_back(question->Answer(identity, std::nullopt));
    }
    for (const std::string& pattern : selection.unmatched) {
        replies.push_back({pattern, std::nullopt,
                           zorix::client::IsGlob(pattern) ? "matches no registered component" : "not registered"});
    }
    zorix::client::PrintReplies(replies, std::cout);
    return std::ranges::all_of(replies, [](const auto& reply) { return reply.text.has_value(); }) ? 0 : 1;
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

// What became of a component, as the registry and its state topic tell.
std::string LivenessLine(const std::string& identity, FleetWatch::Liveness liveness, const ComponentEntry& entry) {
    const std::string uris = fmt::format("{} {}", EscapeControlCharacters(entry.commands.string()),
                                         EscapeControlCharacters(entry.state.string()));
    const std::string what = [&]() -> std::string {
        switch (liveness) {
            case FleetWatch::Liveness::Registered:
                return "registered at " + uris;
            case FleetWatch::Liveness::Moved:
                return "moved to " + uris;
            case FleetWatch::Liveness::Back:
                return "registered again at " + uris;
            case FleetWatch::Liveness::Left:
                return "left the registry";
            case FleetWatch::Liveness::Unreachable:
                return "unreachable: its state topic does not answer";
            case FleetWatch::Liveness::Reachable:
                return "reachable again";
        }
        return ToString(liveness);
    }();
    return fmt::format("{}  {}  {}", FormatTime(chronon::Chronon::now()), EscapeControlCharacters(identity), what);
}

// The lines of a watch, one at a time from the threads that report them.
class WatchPrinter {
public:
    void Print(const std::string& line) {
        const std::lock_guard lock(output);
        std::cout << line << std::endl;
    }

    StateSubscriber::StateCallback States() {
        return [this](TaiTime time, const std::string& name, const std::string& state, bool current) {
            Print(StateLine(time, name, state, current));
        };
    }

    StateSubscriber::GapCallback Gaps() {
        return [this](const network::uri& topic, const orka::relay::ps::SampleGap& gap) { Print(GapLine(topic, gap)); };
    }

    FleetWatch::Handlers Fleet() {
        return {[this](const std::string&, const StateSubscriber::Sample& sample) {
                    Print(StateLine(sample.time, sample.publisher, sample.state, sample.current));
                },
                [this](const std::string&, const network::uri& topic, const orka::relay::ps::SampleGap& gap) {
                    Print(GapLine(topic, gap));
                },
                [this](const std::string& identity, FleetWatch::Liveness liveness, const ComponentEntry& entry) {
                    Print(LivenessLine(identity, liveness, entry));
                },
                [this](const std::string& identity, const std::exception& error) {
                    Print(fmt::format("{}  {}  not watched: {}", FormatTime(chronon::Chronon::now()),
                                      EscapeControlCharacters(identity), Describe(error)));
                }};
    }

private:
    std::mutex output;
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

    WatchPrinter printer;
    StateSubscriber subscriber(topics, printer.States(), printer.Gaps(), options.Keys());
    std::shared_ptr<ServiceDiscovery> registry;
    std::unique_ptr<FleetWatch> fleet;
    if (followRegistry) {
        registry = OpenDiscovery(options);
        fleet = std::make_unique<FleetWatch>(*registry, options.componentNames, printer.Fleet(), options.RegistryKeys());
    }
    int received = 0;
    sigwait(&signals, &received);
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
    app.add_option("-i,--cid", options.componentNames,
                   "identity of a component to look up in the service registry, or a glob ('cam*'); a command "
                   "goes to each of several, one line per reply")
        ->allow_extra_args(false)
        ->needs("--sde");
    app.add_option("-t,--timeout", options.timeoutMs, "reply time-out in milliseconds")->check(CLI::PositiveNumber);
    app.add_flag("-w,--watch", options.watch, "print each state sample with its time and publisher until interrupted");
    app.add_flag("-a,--all", options.all,
                 "every registered component: the command goes to each, or with --watch they are followed as they "
                 "come and go")
        ->needs("--sde");
    app.add_option("-k,--key", options.keyFile, "this client's CURVE key pair, a NAME.key file of zorixKeys")
        ->check(CLI::ExistingFile);
    app.add_option("--server-key", options.serverKey,
                   "the component's CURVE public key (its .pub file or its Z85 text) when it is given by URI");
    app.add_option("--known-keys", options.knownKeysFile,
                   "the operator's pinned public keys of components found in the registry: lines "
                   "'IDENTITY-OR-GLOB Z85-KEY [KEY-NAME]', '#' comments; an entry with another key is refused")
        ->check(CLI::ExistingFile)
        ->needs("--sde");
    app.add_option("--unknown-keys", options.unknownKeys,
                   "with --known-keys, for an identity the file does not name: refuse (the default) or accept "
                   "(trust its key on first use and append it to the file)")
        ->check(CLI::IsMember({"refuse", "accept"}))
        ->needs("--known-keys");
    app.add_flag("-c,--commands", options.commands,
                 "list the commands the component's current state accepts, one line per transition they may take")
        ->excludes("--watch");
    app.add_flag("-l,--list", options.list,
                 "the fleet table: each registered component's identity, state, registration time, host and key name")
        ->needs("--sde")
        ->excludes("--watch")
        ->excludes("--commands");
    app.add_option("--format", options.format, "with --list: table (for people, the default) or json (for scripts)")
        ->check(CLI::IsMember({"table", "json"}))
        ->needs("--list");
    try {
        app.parse(argc, argv);
        return options.commands          ? ListAcceptedCommands(options)
               : options.list            ? List(options)
               : options.watch           ? Watch(options)
               : IsGroupCommand(options) ? SendToGroup(options)
                                         : Send(options);
    } catch (const CLI::Error& error) {
        return app.exit(error);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << Describe(error) << std::endl;
        return 1;
    }
}
