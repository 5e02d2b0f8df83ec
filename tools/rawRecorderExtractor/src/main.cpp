// zorixRawRecorderExtractor: converts a capture of TORVA packets into FITS files.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cameraFactory.hpp"
#include "rawDataConverter.hpp"

namespace {

using namespace zorix::extractor;

struct Options {
    std::vector<std::string> inputFiles;
    std::string outputDirectory;
    std::string cameraModel = "generic";
    PacketFilter filter;
    bool extractTimestamps = false;
    bool extractSampleIds = false;
    bool splitOutput = false;
    bool verbose = false;
};

// This CLI11 takes a 64-bit value beyond the type's range as its largest value; such a bound must be
// refused like any other value that does not convert.
const CLI::Validator fitsInt64{[](std::string& text) {
                                   errno = 0;
                                   std::strtoll(text.c_str(), nullptr, 0);
                                   if (errno == ERANGE) {
                                       throw CLI::ConversionError(
                                           fmt::format("{} is outside the range of a 64-bit signed integer", text));
                                   }
                                   return std::string();
                               },
                               ""};

// "-" stands for standard input.
const CLI::Validator existingFileOrStandardInput{
    [](std::string& path) { return path == "-" ? std::string() : CLI::ExistingFile(path); }, "FILE"};

void AddOptions(CLI::App& app, Options& options) {
    app.set_version_flag("--version", "6.0.0", "Display program version information and exit");
    app.add_option("--input-file", options.inputFiles, "File to convert")
        ->check(existingFileOrStandardInput)
        ->required();
    app.add_option("--output-directory", options.outputDirectory,
                   "Directory where FITS files shoud be outputted after extraction.")
        ->check(CLI::ExistingDirectory)
        ->required();
    app.add_option("--camera,--camera-model", options.cameraModel,
                   "Camera model. Use value \"list\" to print supported models.");
    app.add_option("--sampleid-start", options.filter.sampleIdStart, "Ignore sampleids lower than the given sampleid.");
    app.add_option("--sampleid-stop", options.filter.sampleIdStop, "Ignore sampleids bigger than the given sampleid.");
    app.add_option("--timestamp-start", options.filter.timestampStart,
                   "Ignore packets with timestamps before the given timestamp. (Nanoseconds TAI)")
        ->check(fitsInt64);
    app.add_option("--timestamp-stop", options.filter.timestampStop,
                   "Ignore packets with timestamps after the given timestamp. (Nanoseconds TAI)")
        ->check(fitsInt64);
    app.add_flag("--extract-timestamps", options.extractTimestamps, "Save timestamps to FITS keywords");
    app.add_flag("--extract-sampleids", options.extractSampleIds, "Save sampleids to FITS keywords");
    app.add_flag("--split-output", options.splitOutput,
                 "Export one FITS file per sample, instead of all data in one FITS file");
    app.add_flag("--verbose", options.verbose, "Print more log messages");
}

void ListCameraModels() {
    std::cout << "Cameras available:\n";
    for (const auto& name : ListCameras()) {
        std::cout << name << '\n';
    }
}

std::unique_ptr<FitsConverterIf> BuildCamera(const Options& options) {
    auto camera = GetCamera(options.cameraModel, options.outputDirectory, options.splitOutput);
    if (!camera) {
        throw std::invalid_argument(fmt::format("unknown camera model \"{}\"; the models available are: {} "
                                                "(\"--camera list\" prints them)",
                                                options.cameraModel, fmt::join(ListCameras(), ", ")));
    }
    camera->SetExtractTimestamps(options.extractTimestamps);
    camera->SetExtractSampleIds(options.extractSampleIds);
    return camera;
}

// Every capture is checked before the writer is built, which creates the output.
void Extract(const Options& options) {
    CaptureInputs inputs(options.inputFiles);
    RawDataConverter converter(std::move(inputs), BuildCamera(options), options.filter);
    converter.Run();
    converter.Finish();
    converter.PrintDrops(std::cout);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Zorix Raw Recorder for TORVA", ""};
    Options options;
    AddOptions(app, options);
    CLI11_PARSE(app, argc, argv);
    if (std::count(options.inputFiles.begin(), options.inputFiles.end(), "-") > 1) {
        return app.exit(CLI::ValidationError("--input-file", "standard input (\"-\") can be read once only"));
    }

    if (options.cameraModel == "list") {
        ListCameraModels();
        return 0;
    }
    CCfits::FITS::setVerboseMode(false);
    try {
        Extract(options);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    } catch (const CCfits::FitsException& error) {
        std::cerr << "Error: " << error.message() << '\n';
        return 1;
    }
    return 0;
}
