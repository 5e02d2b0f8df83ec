/*
 * Keeps at most one CCfits file current for a camera writer. Open installs a new handle, lists the
 * file in the statistics and, where provenance was given, records it with the primary HDU current.
 * Close takes the handle out of the member before flushing, so a later Close finds nothing to do.
 * GetFitsHandle and NextFreeVersion need a file to be current.
 */
#include "fitsConverterIf.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <exception>

#include <CCfits/FitsError.h>

namespace zorix::extractor {

FitsConverterIf::FitsConverterIf(const std::string& outputDirectory, bool splitOutput, const OutputOptions& extras)
    : outputDirectory(outputDirectory), splitOutput(splitOutput), provenance(extras.provenance) {
    if (!splitOutput) {
        Open(outputDirectory + "/data.fits");
    }
}

// Close is not virtual and touches only members of this class, which still exist after the derived
// part is gone.
FitsConverterIf::~FitsConverterIf() {
    try {
        Close();
    } catch (const CCfits::FitsException& error) {
        ReportReleaseError(error.message().c_str());
    } catch (const std::exception& error) {
        ReportReleaseError(error.what());
    }
}

void FitsConverterIf::Finish() { Close(); }

void FitsConverterIf::Open(const std::string& fileName) {
    SetFitsHandle(std::make_unique<CCfits::FITS>(fileName, CCfits::Write));
    stats.files.push_back(fileName);
    if (provenance) {
        fitsfile* file = fitsFile->fitsPointer();
        int status = 0;
        fits_movabs_hdu(file, 1, nullptr, &status);
        ThrowOnFitsError(status);
        WriteProvenance(file, *provenance);
    }
}

void FitsConverterIf::Close() {
    if (fitsFile) {
        // Released even when the flush fails, so that a failing file is not flushed a second time.
        const std::unique_ptr<CCfits::FITS> file = std::move(fitsFile);
        file->flush();
    }
}

void FitsConverterIf::SetFitsHandle(std::unique_ptr<CCfits::FITS>&& file) {
    // The previous file is closed when this local goes out of scope, after the new handle is in
    // place.
    const std::unique_ptr<CCfits::FITS> previous = std::move(fitsFile);
    fitsFile = std::move(file);
}

CCfits::FITS& FitsConverterIf::GetFitsHandle() {
    assert(fitsFile && "no FITS file is current");
    return *fitsFile;
}

int FitsConverterIf::NextFreeVersion(const std::string& extensionName) const {
    int version = 0;
    const auto [first, last] = fitsFile->extension().equal_range(extensionName);
    // Gaps are not filled: with versions 1 and 3 present the result is 4.
    for (auto entry = first; entry != last; ++entry) {
        version = std::max(version, entry->second->version());
    }
    return version + 1;
}

void ThrowOnFitsError(int status) {
    if (status != 0) {
        throw CCfits::FitsError(status);
    }
}

void ReportReleaseError(const char* what) noexcept { std::fprintf(stderr, "Error: %s\n", what); }

}  // namespace zorix::extractor
