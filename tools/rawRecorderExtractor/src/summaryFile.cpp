/*
 * Builds the JSON summary of a run and puts it on disk, in two separate steps. SummaryDocument
 * gathers the figures from RunFacts and RunResult, and looks up file sizes as it goes, so the
 * outputs should be closed by then for their sizes to be final. WriteSummaryFile knows nothing of
 * the contents and only replaces the target file. Top-level values that do not apply are null
 * instead of missing, so a reader finds the same keys after every run.
 */
#include "summaryFile.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "interruption.hpp"

namespace zorix::extractor {
namespace {

using nlohmann::json;

// A file's size, or null for what is not a regular file (a pipe, standard input).
json SizeOf(const std::string& path) {
    // The overloads with an error code do not throw for a file system error: a missing or
    // unreadable file gives null, and the summary is still made.
    std::error_code error;
    if (path == "-" || !std::filesystem::is_regular_file(path, error)) {
        return nullptr;
    }
    // The file can vanish after the check above, so the error is looked at once more.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? json(nullptr) : json(size);
}

std::string_view EndName(RunEnd end) {
    switch (end) {
    case RunEnd::interrupted:
        return "interrupted";
    case RunEnd::failed:
        return "failed";
    case RunEnd::complete:
        break;
    }
    return "complete";
}

// The count and the number of ids can differ: ids holds just the samples that were listed.
json Samples(std::uint64_t count, const std::vector<SampleReport>& listed) {
    json ids = json::array();
    for (const SampleReport& report : listed) {
        ids.push_back(report.sample.sampleId);
    }
    // The JSON library makes an object of a braced list whose elements are all pairs that begin
    // with a string; the nested lists in the functions below rely on the same rule.
    return {{"count", count}, {"ids", ids}};
}

json Fragments(const RunFacts& facts) {
    // Looked up by the numeric value of DropReason, so the names must keep the order of its
    // enumerators. A new reason needs a name here: a shorter list still compiles and leaves a null
    // pointer at the end.
    static constexpr const char* reasons[dropReasonCount] = {"overlapping", "malformed", "expired", "evicted",
                                                             "incomplete"};
    json dropped = json::object();
    // Reasons without drops get an entry as well, with 0 datagrams and an empty list, unlike in
    // the text summary.
    for (std::size_t reason = 0; reason < dropReasonCount; ++reason) {
        const ReassemblyStats::Drops& drops = facts.reassembly.dropped[reason];
        json positions = json::array();
        for (const PacketPosition& position : drops.firstFragments) {
            positions.push_back({{"input", position.input}, {"packet", position.number}});
        }
        dropped[reasons[reason]] = {{"datagrams", drops.datagrams}, {"firstFragments", positions}};
    }
    return {{"received", facts.decode.udpFragments},
            {"joined", facts.reassembly.joinedFragments},
            {"datagrams", facts.reassembly.reassembled},
            {"dropped", facts.reassembly.droppedFragments},
            {"droppedDatagrams", dropped}};
}

json ImageSamples(const OutputStats& output) {
    // Null tells a run without sample statistics from one that has them but wrote no image, which
    // gives an object with a count of 0.
    if (!output.samples) {
        return nullptr;
    }
    const SampleStats& samples = *output.samples;
    return {{"written", {{"count", output.images}, {"ids", output.writtenSampleIds}}},
            {"incomplete", Samples(samples.incomplete, samples.incompleteSamples)},
            {"withoutData", Samples(output.samplesWithoutData, output.samplesWithoutDataListed)},
            {"duplicateFrames", samples.duplicateFrames},
            {"replacedFrames", samples.conflictingFrames}};
}

}  // namespace

json SummaryDocument(const RunFacts& facts, const RunResult& result, const std::vector<std::string>& inputPaths) {
    json inputs = json::array();
    for (const std::string& path : inputPaths) {
        inputs.push_back({{"name", path == "-" ? "standard input" : path}, {"bytes", SizeOf(path)}});
    }
    json outputs = json::array();
    for (const std::string& path : facts.output.files) {
        outputs.push_back({{"path", path}, {"bytes", SizeOf(path)}});
    }
    const DecodeStats& decode = facts.decode;
    // A signal of 0 and an empty error text both mean "none" and become null, so that a reader
    // need not know these special values.
    return {
        {"end", EndName(facts.end)},
        {"signal", facts.signal == 0 ? json(nullptr) : json(SignalName(facts.signal))},
        {"exitCode", result.exitCode},
        {"error", result.error.empty() ? json(nullptr) : json(result.error)},
        {"elapsedSeconds", facts.elapsed.count()},
        {"packets",
         {{"read", decode.packetsRead},
          {"decoded", decode.decoded},
          {"written", facts.output.packetsWritten},
          {"skipped",
           {{"notIpv4", decode.notIpv4},
            {"notUdp", decode.notUdp},
            {"outsideSampleIds", decode.outsideSampleIds},
            {"outsideTimestamps", decode.outsideTimestamps}}}}},
        {"ipv4Fragments", Fragments(facts)},
        {"rows", facts.output.rows},
        {"samples", ImageSamples(facts.output)},
        {"inputs", inputs},
        {"outputs", outputs},
    };
}

void WriteSummaryFile(const std::string& path, const nlohmann::json& document) {
    // In the same folder as the target, because a rename cannot move a file to another file
    // system.
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << document.dump(2) << '\n';
        // Closing flushes what is still buffered, so an error that shows only then, such as a full
        // disk, is caught by the test below. A failed open sets the stream's state too, and the
        // one test covers both.
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            throw std::runtime_error(fmt::format(
                "cannot write the summary file {}: check that its folder exists and can be written", path));
        }
    }
    std::error_code error;
    // Takes the place of an earlier summary at that path. With the error code instead of an
    // exception, the temporary file can be removed before the error is reported.
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::remove(temporary.c_str());
        throw std::runtime_error(fmt::format("cannot write the summary file {}: {}", path, error.message()));
    }
}

}  // namespace zorix::extractor
