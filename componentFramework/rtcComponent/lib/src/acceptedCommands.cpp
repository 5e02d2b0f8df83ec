/*
 * Turns a component's list of accepted commands into the JSON text of the GetAcceptedCommands
 * reply and back, and formats such lists for people to read. Encoder and decoder share one shape,
 * an array of objects with command and transitions, each transition with source, targets and
 * guard, so a key renamed in one must be renamed in the other. CommandRequestor decodes the
 * replies it receives here.
 */
#include <zorix/componentFramework/acceptedCommands.hpp>

#include <zorix/componentFramework/exceptions.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace zorix::componentFramework {

std::string EncodeAcceptedCommands(const std::vector<AcceptedCommand>& commands) {
    nlohmann::json reply = nlohmann::json::array();
    for (const AcceptedCommand& command : commands) {
        nlohmann::json transitions = nlohmann::json::array();
        for (const CommandTransition& transition : command.transitions) {
            transitions.push_back(
                {{"source", transition.source}, {"targets", transition.targets}, {"guard", transition.guard}});
        }
        reply.push_back({{"command", command.name}, {"transitions", std::move(transitions)}});
    }
    return reply.dump();
}

namespace {

// Thrown as nlohmann::json's own errors are, so that one handler reports every malformed reply.
nlohmann::json ParseArray(const std::string& text) {
    nlohmann::json parsed = nlohmann::json::parse(text);
    if (!parsed.is_array()) {
        throw nlohmann::json::type_error::create(302, "the reply is not a JSON array", &parsed);
    }
    return parsed;
}

}  // namespace

std::vector<AcceptedCommand> DecodeAcceptedCommands(const std::string& text) {
    try {
        std::vector<AcceptedCommand> commands;
        // The loop keeps the temporary array alive to its end. A missing key makes at() throw and
        // a wrong type makes get() throw, so one bad entry rejects the whole reply rather than
        // giving a partial list; additional keys are ignored.
        for (const nlohmann::json& command : ParseArray(text)) {
            AcceptedCommand accepted{command.at("command").get<std::string>(), {}};
            for (const nlohmann::json& transition : command.at("transitions")) {
                accepted.transitions.push_back({transition.at("source").get<std::string>(),
                                                transition.at("targets").get<std::vector<std::string>>(),
                                                transition.at("guard").get<std::string>()});
            }
            commands.push_back(std::move(accepted));
        }
        return commands;
    } catch (const nlohmann::json::exception& error) {
        ZORIX_THROW(fmt::format("the reply of GetAcceptedCommands is not a list of commands with their "
                                "transitions ({}): check that client and component are of the same version",
                                error.what()));
    }
}

// Gives for example "Idle -> Run, Log [if ready]" or, with neither targets nor guard, "Idle
// (stays)".
std::string DescribeTransition(const CommandTransition& transition) {
    std::string text = transition.targets.empty()
                           ? transition.source + " (stays)"
                           : fmt::format("{} -> {}", transition.source, fmt::join(transition.targets, ", "));
    if (!transition.guard.empty()) {
        text += " [if " + transition.guard + "]";
    }
    return text;
}

std::string JoinCommandNames(const std::vector<AcceptedCommand>& commands) {
    std::string names;
    for (const AcceptedCommand& command : commands) {
        // The separator goes in front of a name once names holds text, so Start and Stop give
        // "Start, Stop" and an empty list gives an empty string.
        names += names.empty() ? command.name : ", " + command.name;
    }
    return names;
}

}  // namespace zorix::componentFramework
