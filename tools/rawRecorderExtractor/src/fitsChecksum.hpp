// The FITS checksum keywords of an image whose pixels the writer still holds in memory.
#pragma once

#include <cstdint>
#include <span>

#include <fitsio.h>

namespace zorix::extractor {

// The 32-bit ones'-complement sum that DATASUM records for the data unit of a 16-bit image holding
// these pixels from its first element on (stored big-endian, the rest of the unit zero).
std::uint32_t ImageDataSum(std::span<const std::uint16_t> pixels);

// Writes CHECKSUM and DATASUM into the current header of `file` exactly as fits_write_chksum would,
// but takes the data sum as given instead of reading the whole data unit back from the file.
// Throws CCfits::FitsError when cfitsio fails.
void WriteChecksumKeywords(fitsfile* file, std::uint32_t dataSum);

}  // namespace zorix::extractor
