// zorixRawRecorderExtractor: converts a capture of TORVA packets into FITS files.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cameraFactory.hpp"
#include "interruption.hpp"
#include "rawDataConverter.hpp"
#include "summaryFile.hpp"
#include "wrenCamera.hpp"

namespace {

using namespace zorix::extractor;

// AddOptions binds the fields to the parser by reference, so the object must stay in place until
// parsing is done. The defaults here are what a run uses when an option is not given.
// `commandLine` is the exception: main fills it after parsing.
struct Options {
    std::vector<std::string> inputFiles;
    std::string outputDirectory;
    std::string cameraModel = "generic";
    PacketFilter filter;
    bool extractTimestamps = false;
    bool extractSampleIds = false;
    bool splitOutput = false;
    std::size_t maxPendingSamples = WrenCamera::defaultMaxPendingSamples;
    bool verbose = false;
    std::string summaryFile;
    bool provenance = false;
    bool timeColumn = false;
    std::string commandLine;  // the arguments, for the provenance
};

// Shown by --version and also written into the provenance of the output, so both change together.
constexpr const char* programVersion = "6.0.0";

// This CLI11 takes a 64-bit value beyond the type's range as its largest value; such a bound must be
// refused like any other value that does not convert.
const CLI::Validator fitsInt64{[](std::string& text) {
                                   // strtoll sets errno on a range error but does not reset it on
                                   // success, so a value left by an earlier call would look like
                                   // an overflow here.
                                   errno = 0;
                                   // The result is dropped; only errno matters.
                                   // 9223372036854775807 passes, while 9223372036854775808 sets
                                   // ERANGE. Text that is no number does not set ERANGE and is
                                   // left to the conversion that follows.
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

// Only declares the options and their checks; values reach `options` when main parses the
// arguments. A check runs on one value at a time, so rules that span several values belong in main
// after the parse.
void AddOptions(CLI::App& app, Options& options) {
    app.set_version_flag("--version", programVersion, "Display program version information and exit");
    app.add_option("--input-file", options.inputFiles, "File to convert")
        ->check(existingFileOrStandardInput)
        ->required();
    app.add_option("--output-directory", options.outputDirectory,
                   "Directory where FITS files shoud be outputted after extraction.")
        ->check(CLI::ExistingDirectory)
        ->required();
    // The name is not checked here: main handles "list", and BuildCamera refuses a model that
    // GetCamera does not know.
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
    app.add_option("--max-pending-samples", options.maxPendingSamples,
                   "Drop a sample as incomplete once the N-th sample after it in its stream begins "
                   "(0: keep every incomplete sample until the end)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_flag("--verbose", options.verbose, "Print more log messages");
    app.add_flag("--provenance", options.provenance,
                 "Record in every file the time of writing, the program, the captures and the options of the run; "
                 "and in every wren image the TAI time of its sample (DATE-OBS, TIMESYS)");
    app.add_flag("--time-column", options.timeColumn,
                 "Add a column of the packets' TAI time stamps (nanoseconds) to the generic camera's table");
    app.add_option("--summary", options.summaryFile,
                   "Write the run's summary as JSON into this file, also when the run fails or is interrupted");
}

// The arguments as a shell would take them back: those with blanks or quotes in single quotes.
std::string CommandLine(int argc, char** argv) {
    std::vector<std::string> words;
    // Starts at 1, which leaves out the program's own name.
    for (int index = 1; index < argc; ++index) {
        std::string word = argv[index];
        // An empty argument needs quotes too, or it would vanish between two blanks when the words
        // are joined.
        if (word.empty() || word.find_first_of(" \t'\"\\$") != std::string::npos) {
            std::string quoted = "'";
            for (const char c : word) {
                // A single quote cannot stand inside single quotes, so the quoting is closed, an
                // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            word = quoted + "'";
        }
        words.push_back(std::move(word));
    }
    return fmt::format("{}", fmt::join(words, " "));
}

void ListCameraModels() {
    std::cout << "Cameras available:\n";
    for (const auto& name : ListCameras()) {
        std::cout << name << '\n';
    }
}

// Turns the options into a configured camera. `inputs` is only read here, for its names and size,
// but the verbose callback keeps a reference to `progress`, which must therefore outlive the
// camera returned. Throws std::invalid_argument for an unknown model.
std::unique_ptr<FitsConverterIf> BuildCamera(const Options& options, const CaptureInputs& inputs,
                                             ProgressLine& progress) {
    OutputOptions extras{.provenance = std::nullopt, .timeColumn = options.timeColumn};
    // Without --provenance the optional stays empty.
    if (options.provenance) {
        extras.provenance =
            Provenance{fmt::format("zorixRawRecorderExtractor {}", programVersion), {}, options.commandLine};
        for (std::size_t input = 0; input < inputs.Count(); ++input) {
            extras.provenance->inputs.push_back(inputs.Name(input));
        }
    }
    auto camera = GetCamera(options.cameraModel, options.outputDirectory, options.splitOutput, extras);
    if (!camera) {
        throw std::invalid_argument(fmt::format("unknown camera model \"{}\"; the models available are: {} "
                                                "(\"--camera list\" prints them)",
                                                options.cameraModel, fmt::join(ListCameras(), ", ")));
    }
    camera->SetExtractTimestamps(options.extractTimestamps);
    camera->SetExtractSampleIds(options.extractSampleIds);
    camera->SetMaxPendingSamples(options.maxPendingSamples);
    if (options.verbose) {
        camera->SetVerbose([&progress](const std::string& line) { progress.Print(line); });
    }
    if (!options.summaryFile.empty()) {
        camera->ListEverySample();
    }
    // The total may be unknown, in which case the camera is given no expected size.
    if (const auto bytes = inputs.TotalBytes()) {
        camera->ExpectInputBytes(*bytes);
    }
    return camera;
}

// Rethrows the stored exception to find its type, so `error` must not be null.
// CCfits::FitsException does not derive from std::exception and carries its text in message(),
// hence its own handler; the last one keeps an exception of another type from escaping.
std::string TextOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (const CCfits::FitsException& exception) {
        return exception.message();
    } catch (...) {
        return "an error of unknown kind";
    }
}

// Every capture is checked before the writer is built, which creates the output. Returns the exit code;
// `facts` holds what the run did.
int Extract(const Options& options, RunFacts& facts) {
    const InterruptRequests interrupts;
    // Declared before `converter`, so it is destroyed after it: the converter and the camera's
    // verbose callback both refer to this object.
    ProgressLine progress(std::cerr, isatty(STDERR_FILENO) == 1);
    std::unique_ptr<RawDataConverter> converter;
    try {
        CaptureInputs inputs(options.inputFiles);
        // Must come before the next statement, which moves `inputs` into the converter.
        auto camera = BuildCamera(options, inputs, progress);
        converter = std::make_unique<RawDataConverter>(std::move(inputs), std::move(camera), options.filter, progress);
    } catch (...) {
        // Once a signal has been received, an exception from the setup counts as an interruption
        // and its own text is not shown. Without a signal it goes on to ExtractAndSummarize as an
        // error.
        if (const int signal = InterruptRequests::Received()) {
            std::cerr << fmt::format("Extraction interrupted by {} before any packet was read\n", SignalName(signal));
            facts.end = RunEnd::interrupted;
            facts.signal = signal;
            // The shell convention for a run ended by a signal: SIGINT is 2, so the exit code is
            // 130.
            return 128 + signal;
        }
        throw;
    }

    // A failure is held back rather than passed on at once, so that the facts are still collected
    // and the summary printed. When Run throws, Finish is skipped.
    std::exception_ptr failure;
    try {
        converter->Run();
        converter->Finish();
    } catch (...) {
        failure = std::current_exception();
    }
    // Replaces the whole structure, so `end` and `signal` have to be set after this, and it must
    // happen while the converter still exists.
    facts = converter->Facts();
    // The writer is released, and its files closed, before the summary speaks of them.
    converter.reset();
    // The progress line and the summary share standard error, so the line is cleared before the
    // summary is printed.
    progress.Clear();
    const int signal = InterruptRequests::Received();
    // A failure outranks a signal: a run that had both is reported as failed, though `signal`
    // still records the signal.
    facts.end = failure ? RunEnd::failed : signal != 0 ? RunEnd::interrupted : RunEnd::complete;
    facts.signal = signal;
    WriteSummary(std::cerr, facts, options.verbose);
    if (failure) {
        // The facts survive this, because they live in the caller.
        std::rethrow_exception(failure);
    }
    return signal != 0 ? 128 + signal : 0;
}

// Runs the extraction; an error ends it with its text on standard error, and the summary file (when one
// is asked for) is written however the run ended.
int ExtractAndSummarize(const Options& options) {
    // Both are declared outside the try block, so whatever Extract stored before throwing still
    // reaches the summary file.
    RunFacts facts;
    RunResult result;
    try {
        result.exitCode = Extract(options, facts);
    } catch (...) {
        // Needed for errors thrown during setup, such as an unknown camera model, where Extract
        // never gets to set the end itself.
        facts.end = RunEnd::failed;
        result = {1, TextOf(std::current_exception())};
        std::cerr << "Error: " << result.error << '\n';
    }
    if (!options.summaryFile.empty()) {
        try {
            WriteSummaryFile(options.summaryFile, SummaryDocument(facts, result, options.inputFiles));
        } catch (const std::exception& error) {
            std::cerr << "Error: " << error.what() << '\n';
            // A summary that cannot be written turns success into 1, but does not hide an earlier
            // code: an interrupted run keeps its 130, say.
            return result.exitCode == 0 ? 1 : result.exitCode;
        }
    }
    return result.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Zorix Raw Recorder for TORVA", ""};
    Options options;
    AddOptions(app, options);
    // The macro returns from main when parsing fails or when only help or the version was asked
    // for, so the lines below see checked options.
    CLI11_PARSE(app, argc, argv);
    options.commandLine = CommandLine(argc, argv);
    // The validator sees one path at a time and accepts each "-", so repeats can be found only
    // here, over the whole list.
    if (std::count(options.inputFiles.begin(), options.inputFiles.end(), "-") > 1) {
        return app.exit(CLI::ValidationError("--input-file", "standard input (\"-\") can be read once only"));
    }

    // Leaves before a capture is opened or a camera built.
    if (options.cameraModel == "list") {
        ListCameraModels();
        return 0;
    }
    // Stops CCfits from printing its exceptions itself; their text is reported through TextOf
    // instead.
    CCfits::FITS::setVerboseMode(false);
    return ExtractAndSummarize(options);
}
