// Base of the camera writers: owns the FITS file being written and the output settings.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CCfits/FITS.h>

#include "packetCombiner.hpp"
#include "packetData.hpp"
#include "provenance.hpp"

namespace zorix::extractor {

// What a writer put into its output, and what it left out.
struct OutputStats {
    // Packets whose data is in the output: the rows of a table, or the frames of the images written.
    std::uint64_t packetsWritten = 0;
    std::uint64_t rows = 0;
    std::uint64_t images = 0;
    // Complete samples none of whose frames is a data frame: no image of them is written.
    std::uint64_t samplesWithoutData = 0;
    // The first of them, or all of them in a verbose run.
    std::vector<SampleReport> samplesWithoutDataListed;
    // How the frames of the image writers' samples were joined; nothing for a table writer.
    std::optional<SampleStats> samples;
    // The samples whose images were written, in the order written.
    std::vector<std::uint32_t> writtenSampleIds;
    // Every file opened or created for writing, in the order opened.
    std::vector<std::string> files;
};

// An error of a writer's own thread, raised on the reading thread with the packet whose data failed.
struct WriteFailure {
    std::exception_ptr error;
    PacketPlace place;
};

// What a run adds to its output beyond the data of the packets.
struct OutputOptions {
    std::optional<Provenance> provenance;  // recorded in every file opened or created
    bool timeColumn = false;               // the generic table gets a column of the packets' TAI times
};

// Told one line for each extension or file a writer finishes, in a verbose run.
using OutputLog = std::function<void(const std::string&)>;

class FitsConverterIf {
public:
    // In single-file mode opens (or creates) "<outputDirectory>/data.fits" at once.
    FitsConverterIf(const std::string& outputDirectory, bool splitOutput, const OutputOptions& extras = {});
    virtual ~FitsConverterIf();

    FitsConverterIf(const FitsConverterIf&) = delete;
    FitsConverterIf& operator=(const FitsConverterIf&) = delete;

    // Takes one decoded packet; throws on a write error of the FITS library or on a malformed sample (a
    // writer with a thread of its own throws WriteFailure for the data of an earlier packet).
    virtual void WriteData(const PacketData& packet) = 0;

    // Writes out whatever the writer still holds and closes the current file. Throws where that fails;
    // the destructor does the same but can only report a failure.
    virtual void Finish();

    // For a writer that writes on a thread of its own: waits until the data of every packet handed on is
    // written, and takes no more. Throws WriteFailure when that thread failed, now or before.
    virtual void Drain() {}

    void SetExtractTimestamps(bool extract) { extractTimestamps = extract; }
    void SetExtractSampleIds(bool extract) { extractSampleIds = extract; }
    // A verbose run: `log` is told of every extension or file finished, and the statistics list every
    // sample left out rather than the first few.
    virtual void SetVerbose(OutputLog log) {
        outputLog = std::move(log);
        ListEverySample();
    }
    // The statistics list every sample left out rather than the first few.
    virtual void ListEverySample() { listEverySample = true; }
    // For the image writers: a sample still incomplete when the N-th sample after it in its stream begins
    // is given up (0: samples are held until the end).
    virtual void SetMaxPendingSamples(std::size_t) {}
    // The captures hold at most this many bytes: a writer may size its output for them up front.
    virtual void ExpectInputBytes(std::uint64_t) {}

    virtual OutputStats Stats() const { return stats; }

protected:
    // Opens fileName for writing, creating it when it does not exist; the file current before is closed.
    void Open(const std::string& fileName);
    // Flushes and closes the current file; does nothing without one.
    void Close();
    void SetFitsHandle(std::unique_ptr<CCfits::FITS>&& file);
    // A file must be current.
    CCfits::FITS& GetFitsHandle();
    bool HasFitsHandle() const { return fitsFile != nullptr; }
    // An extension that the current file holds already is never written into: a new one with the same
    // name takes the version after the highest one present (1 when there is none).
    int NextFreeVersion(const std::string& extensionName) const;

    std::unique_ptr<CCfits::FITS> fitsFile;
    const std::string outputDirectory;
    const bool splitOutput;
    const std::optional<Provenance> provenance;
    bool extractTimestamps = true;
    bool extractSampleIds = true;
    OutputLog outputLog;
    bool listEverySample = false;
    OutputStats stats;
};

// Raises the FITS library's error for a failed cfitsio call (status not 0).
void ThrowOnFitsError(int status);

// Reports an error that a destructor caught and cannot throw.
void ReportReleaseError(const char* what) noexcept;

}  // namespace zorix::extractor
