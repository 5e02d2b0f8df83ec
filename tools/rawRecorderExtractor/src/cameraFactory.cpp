/*
 * Looks up camera writers by name in one table, which serves both the creation of a writer and the
 * list of names.
 */
#include "cameraFactory.hpp"

#include <functional>
#include <map>

#include "genericCamera.hpp"
#include "wrenCamera.hpp"

namespace zorix::extractor {
namespace {

using CameraFactory =
    std::function<std::unique_ptr<FitsConverterIf>(const std::string&, bool, const OutputOptions&)>;

const std::map<std::string, CameraFactory>& Registry() {
    // Built on first use, so it does not depend on the initialization order of other statics. A
    // new model needs an entry here and a constructor that takes MakeCamera's three arguments. The
    // map's ordering gives ListCameras its sorted result.
    static const std::map<std::string, CameraFactory> registry{
        {"generic", MakeCamera<GenericCamera>},
        {"wren", MakeCamera<WrenCamera>},
    };
    return registry;
}

}  // namespace

std::unique_ptr<FitsConverterIf> GetCamera(const std::string& name, const std::string& outputDirectory,
                                           bool splitOutput, const OutputOptions& extras) {
    const auto entry = Registry().find(name);
    if (entry == Registry().end()) {
        return nullptr;
    }
    return entry->second(outputDirectory, splitOutput, extras);
}

std::vector<std::string> ListCameras() {
    std::vector<std::string> names;
    for (const auto& [name, factory] : Registry()) {
        names.push_back(name);
    }
    return names;
}

}  // namespace zorix::extractor
