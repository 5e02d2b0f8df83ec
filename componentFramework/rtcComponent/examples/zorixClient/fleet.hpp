// The fleet views of zorixClient: which registered components a command line selects, and the table
// of --list for people or as JSON for scripts.
#pragma once

#include <zorix/componentFramework/serviceDiscovery.hpp>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zorix::client {

// Whether an identity given with -i is a glob over identities ("cam*", "cam[12]"), as fnmatch reads it:
// it holds a * or ?, or a [ closed by a ] (an unclosed [ stands for itself).
bool IsGlob(const std::string& pattern);

// The registered identities that `patterns` select (every one when there are none), in order and each
// once, and the patterns that select none: an identity that is not registered, a glob that matches nothing.
struct Selection {
    std::vector<std::string> identities;
    std::vector<std::string> unmatched;
};
Selection SelectComponents(const std::map<std::string, componentFramework::ComponentEntry>& registered,
                           const std::vector<std::string>& patterns);

// One component of --list, every text but the problem as it came from outside: the printers escape them.
struct FleetRow {
    std::string identity;
    std::optional<std::string> state;  // none when the component could not be asked or did not answer
    std::string problem;               // why there is no state, escaped already
    std::optional<std::string> since;  // the registration time the entry gives
    std::string host;                  // of the command URI
    std::string key;                   // the public key's name, see KeyName; empty for a plain-text component
    std::optional<std::string> publicKey;
    std::string commands;
    std::string stateTopic;
};

// A header line and one line per row, in columns IDENTITY STATE SINCE HOST KEY padded to their widest
// text; "-" stands for a missing value, and a row without a state ends with its problem in parentheses.
void PrintFleetTable(const std::vector<FleetRow>& rows, std::ostream& out);

// A JSON array of one object per row, with every member of FleetRow (null when missing); only ASCII is
// written, everything else as \u escapes, and bytes that are not UTF-8 as U+FFFD.
void PrintFleetJson(const std::vector<FleetRow>& rows, std::ostream& out);

// What one component of a group answered: its reply text as it came, or why there is none (escaped).
struct Reply {
    std::string identity;
    std::optional<std::string> text;
    std::string problem;
};

// One line per component, "IDENTITY  REPLY" or "IDENTITY  (PROBLEM)", identities padded to the widest.
void PrintReplies(const std::vector<Reply>& replies, std::ostream& out);

}  // namespace zorix::client
