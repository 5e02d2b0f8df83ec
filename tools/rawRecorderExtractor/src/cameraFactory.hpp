// The registry of camera models: each name maps to the factory of its writer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fitsConverterIf.hpp"

namespace zorix::extractor {

template <typename Camera>
std::unique_ptr<FitsConverterIf> MakeCamera(const std::string& outputDirectory, bool splitOutput,
                                            const OutputOptions& extras) {
    return std::make_unique<Camera>(outputDirectory, splitOutput, extras);
}

// Returns a new writer for the model `name` (exact, case-sensitive), or an empty pointer when no such
// model is registered.
std::unique_ptr<FitsConverterIf> GetCamera(const std::string& name, const std::string& outputDirectory,
                                           bool splitOutput, const OutputOptions& extras);

// The registered model names in ascending byte order.
std::vector<std::string> ListCameras();

}  // namespace zorix::extractor
