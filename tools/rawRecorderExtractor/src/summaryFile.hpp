// The run's summary as a JSON document, for programs that follow up on a run: the figures of the lines on
// standard error, with every sample id and the inputs and outputs with their sizes.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runSummary.hpp"

namespace zorix::extractor {

// How the run ended, in the terms of its exit code and its error text (empty without one).
struct RunResult {
    int exitCode = 0;
    std::string error;
};

nlohmann::json SummaryDocument(const RunFacts& facts, const RunResult& result,
                               const std::vector<std::string>& inputPaths);

// Writes the document into `path` through a temporary file beside it, so that a reader never sees half of
// it. Throws std::runtime_error naming the path when it cannot be written.
void WriteSummaryFile(const std::string& path, const nlohmann::json& document);

}  // namespace zorix::extractor
