// What a component's current state accepts: the commands, each with the transitions it may take, in
// the form the GetAcceptedCommands command carries them.
#pragma once

#include <zorix/componentFramework/export.hpp>

#include <string>
#include <vector>

namespace zorix::componentFramework {

// A transition a command may take: the state it leaves from, the states it goes to (none when the
// component stays where it is) and its guard (empty for none). A guard is evaluated only when the
// command arrives, so a guarded transition may still refuse it.
struct CommandTransition {
    std::string source;
    std::vector<std::string> targets;
    std::string guard;

    bool operator==(const CommandTransition&) const = default;
};

// A command the current state accepts, by name ("Init"), and the transitions it may take.
struct AcceptedCommand {
    std::string name;
    std::vector<CommandTransition> transitions;

    bool operator==(const AcceptedCommand&) const = default;
};

// The reply text of GetAcceptedCommands, a JSON array:
// [{"command": "Init", "transitions": [{"source": "NotReady", "targets": ["Ready"], "guard": ""}]}].
ZORIX_API std::string EncodeAcceptedCommands(const std::vector<AcceptedCommand>& commands);

// Reads a reply of GetAcceptedCommands. Throws ZorixException saying what is missing when `text` is
// not one.
ZORIX_API std::vector<AcceptedCommand> DecodeAcceptedCommands(const std::string& text);

// "NotReady -> Ready", "A -> B, C", "On (stays)", with " [if guard]" after a guarded one.
ZORIX_API std::string DescribeTransition(const CommandTransition& transition);

// The names, separated by ", ".
ZORIX_API std::string JoinCommandNames(const std::vector<AcceptedCommand>& commands);

}  // namespace zorix::componentFramework
