// The FITS checksum keywords of an image whose pixels the writer still holds in memory.
#pragma once

#include <cstdint>
#include <span>

#include <fitsio.h>

namespace zorix::extractor {

// The 32-bit ones'-complement sum that DATASUM records for the data unit of a 16-bit image holding
// these pixels from its first element on (stored big-endian, the rest of the unit zero).
std::uint32_t ImageDataSum(std::span<const std::uint16_t> pixels);

// Appends CHECKSUM and DATASUM to the current header of `file` with the cards fits_write_chksum writes,
// taking the data sum as given instead of reading the data unit back from the file. CHECKSUM stays
// zero until CompleteChecksum. Throws CCfits::FitsError when cfitsio fails.
void AddChecksumKeywords(fitsfile* file, std::uint32_t dataSum);

// Sets CHECKSUM for the current header and data of `file`, relying on DATASUM and reading the header
// only; to be called once the data unit is written. Throws CCfits::FitsError when cfitsio fails.
void CompleteChecksum(fitsfile* file);

}  // namespace zorix::extractor
