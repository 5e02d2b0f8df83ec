/*
 * Turns a registry listing and command-line patterns into a sorted selection of identities, and
 * writes fleet rows and group replies to a stream. The selection is computed without any output.
 * The two text printers escape outside text first, then measure the widest cell, then pad, so
 * columns line up on what is really shown. The JSON printer passes raw text on and leaves escaping
 * to the serializer.
 */
#include "fleet.hpp"

#include <zorix/commonServices/escape.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <set>

namespace zorix::client {

namespace {

using componentFramework::EscapeControlCharacters;

// The characters a terminal shows for a UTF-8 text, counted as code points.
std::size_t Width(const std::string& text) {
    // UTF-8 continuation bytes have the top bits 10, so skipping them counts each code point once:
    // "é" is two bytes but adds 1.
    return std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// The min keeps the unsigned subtraction from wrapping when the text is wider than the column;
// such text comes back unpadded.
std::string Padded(const std::string& text, std::size_t width) {
    return text + std::string(width - std::min(width, Width(text)), ' ');
}

using Json = nlohmann::ordered_json;

Json OrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json OrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

bool IsGlob(const std::string& pattern) {
    // The closing bracket must come after the first opening one: "cam[12]" is a glob, "cam]1[" is
    // a plain identity.
    const std::size_t bracket = pattern.find('[');
    return pattern.find_first_of("*?") != std::string::npos ||
           (bracket != std::string::npos && pattern.find(']', bracket + 1) != std::string::npos);
}

Selection SelectComponents(const std::map<std::string, componentFramework::ComponentEntry>& registered,
                           const std::vector<std::string>& patterns) {
    Selection selection;
    // The set gives the sorted order and drops an identity that several patterns match.
    std::set<std::string> selected;
    if (patterns.empty()) {
        for (const auto& [identity, entry] : registered) {
            selected.insert(identity);
        }
    }
    for (const std::string& pattern : patterns) {
        bool matched = false;
        for (const auto& [identity, entry] : registered) {
            // A plain identity bypasses fnmatch, which would read a backslash in it as an escape.
            if (IsGlob(pattern) ? fnmatch(pattern.c_str(), identity.c_str(), 0) == 0 : identity == pattern) {
                selected.insert(identity);
                matched = true;
            }
        }
        // A pattern given twice is reported once, in command-line order.
        if (!matched && std::ranges::find(selection.unmatched, pattern) == selection.unmatched.end()) {
            selection.unmatched.push_back(pattern);
        }
    }
    selection.identities.assign(selected.begin(), selected.end());
    return selection;
}

void PrintFleetTable(const std::vector<FleetRow>& rows, std::ostream& out) {
    using Cells = std::array<std::string, 5>;
    std::vector<Cells> lines{{"IDENTITY", "STATE", "SINCE", "HOST", "KEY"}};
    for (const FleetRow& row : rows) {
        const auto shown = [](const std::string& text) { return text.empty() ? "-" : EscapeControlCharacters(text); };
        lines.push_back({shown(row.identity), shown(row.state.value_or("")), shown(row.since.value_or("")),
                         shown(row.host), shown(row.key)});
    }
    std::array<std::size_t, 5> widths{};
    for (const Cells& cells : lines) {
        for (std::size_t column = 0; column < cells.size(); ++column) {
            widths[column] = std::max(widths[column], Width(cells[column]));
        }
    }
    for (std::size_t line = 0; line < lines.size(); ++line) {
        const Cells& cells = lines[line];
        // Tests the optional, not the cell: an empty state also shows "-" but gets no problem
        // text.
        const bool failed = line > 0 && !rows[line - 1].state;
        std::string text;
        // The last column is left out here, since it needs padding only when a problem follows it.
        for (std::size_t column = 0; column + 1 < cells.size(); ++column) {
            text += Padded(cells[column], widths[column]) + "  ";
        }
        text += failed ? fmt::format("{}  ({})", Padded(cells.back(), widths.back()), rows[line - 1].problem)
                       : cells.back();
        out << text << '\n';
    }
    out.flush();
}

void PrintFleetJson(const std::vector<FleetRow>& rows, std::ostream& out) {
    Json array = Json::array();
    for (const FleetRow& row : rows) {
        array.push_back({{"identity", row.identity},
                         {"state", OrNull(row.state)},
                         {"problem", OrNull(row.problem)},
                         {"since", OrNull(row.since)},
                         {"host", row.host},
                         {"key", OrNull(row.key)},
                         {"publicKey", OrNull(row.publicKey)},
                         {"commands", row.commands},
                         {"stateTopic", row.stateTopic}});
    }
    // With the default error handler, one invalid UTF-8 byte would make dump throw and the whole
    // list would be lost.
    out << array.dump(2, ' ', true, Json::error_handler_t::replace) << std::endl;
}

void PrintReplies(const std::vector<Reply>& replies, std::ostream& out) {
    std::size_t width = 0;
    for (const Reply& reply : replies) {
        width = std::max(width, Width(EscapeControlCharacters(reply.identity)));
    }
    for (const Reply& reply : replies) {
        // The problem is escaped already, so only the identity and the reply text are escaped
        // here.
        out << Padded(EscapeControlCharacters(reply.identity), width) << "  "
            << (reply.text ? EscapeControlCharacters(*reply.text) : "(" + reply.problem + ")") << '\n';
    }
    out.flush();
}

}  // namespace zorix::client
