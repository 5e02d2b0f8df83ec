// Base of the camera writers: owns the FITS file being written and the output settings.
#pragma once

#include <memory>
#include <string>

#include <CCfits/FITS.h>

#include "packetData.hpp"

namespace zorix::extractor {

class FitsConverterIf {
public:
    // In single-file mode opens (or creates) "<outputDirectory>/data.fits" at once.
    FitsConverterIf(const std::string& outputDirectory, bool splitOutput);
    virtual ~FitsConverterIf();

    FitsConverterIf(const FitsConverterIf&) = delete;
    FitsConverterIf& operator=(const FitsConverterIf&) = delete;

    // Takes one decoded packet; throws on a write error of the FITS library or on a malformed sample.
    virtual void WriteData(const PacketData& packet) = 0;

    // Writes out whatever the writer still holds and closes the current file. Throws where that fails;
    // the destructor does the same but can only report a failure.
    virtual void Finish();

    void SetExtractTimestamps(bool extract) { extractTimestamps = extract; }
    void SetExtractSampleIds(bool extract) { extractSampleIds = extract; }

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
    bool extractTimestamps = true;
    bool extractSampleIds = true;
};

// Raises the FITS library's error for a failed cfitsio call (status not 0).
void ThrowOnFitsError(int status);

// Reports an error that a destructor caught and cannot throw.
void ReportReleaseError(const char* what) noexcept;

}  // namespace zorix::extractor
