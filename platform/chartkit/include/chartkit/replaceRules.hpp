// Text substitutions applied to a chart document before it is parsed (placeholders in templates).
#pragma once

#include <chartkit/export.hpp>

#include <string>
#include <utility>
#include <vector>

namespace chartkit {

class CHARTKIT_API ReplaceRules {
public:
    // Every occurrence of `from` is replaced by `to`, rule by rule in the order added; replaced
    // text is not searched again. Throws std::invalid_argument when `from` is empty.
    void Add(std::string from, std::string to);

    std::string Apply(std::string text) const;

private:
    std::vector<std::pair<std::string, std::string>> rules_;
};

}  // namespace chartkit
