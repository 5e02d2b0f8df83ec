/*
 * Rules run in the order they were added, each over the whole result of the one before, so a later
 * rule can rewrite text an earlier one inserted.
 */
#include "chartkit/replaceRules.hpp"

#include <stdexcept>

namespace chartkit {

void ReplaceRules::Add(std::string from, std::string to) {
    if (from.empty()) {
        throw std::invalid_argument("ReplaceRules::Add: the text to replace must not be empty");
    }
    rules_.emplace_back(std::move(from), std::move(to));
}

std::string ReplaceRules::Apply(std::string text) const {
    for (const auto& [from, to] : rules_) {
        // Resuming behind the inserted text keeps a rule from "a" to "aa" from matching its own
        // output forever.
        for (auto position = text.find(from); position != std::string::npos;
             position = text.find(from, position + to.size())) {
            text.replace(position, from.size(), to);
        }
    }
    return text;
}

}  // namespace chartkit
