#include "fitsChecksum.hpp"

#include <string>

#include <fmt/format.h>

#include "fitsConverterIf.hpp"

namespace zorix::extractor {

std::uint32_t ImageDataSum(std::span<const std::uint16_t> pixels) {
    // Each 32-bit word of the data holds two pixels: the first one is its high half.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    const std::size_t pairs = pixels.size() / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
        high += pixels[2 * k];
        low += pixels[2 * k + 1];
    }
    if (pixels.size() % 2 != 0) {
        high += pixels.back();
    }
    // End-around carry: the carries of each half go into the other one.
    while ((high >> 16) != 0 || (low >> 16) != 0) {
        const std::uint64_t highCarry = high >> 16;
        const std::uint64_t lowCarry = low >> 16;
        high = (high & 0xFFFF) + lowCarry;
        low = (low & 0xFFFF) + highCarry;
    }
    return static_cast<std::uint32_t>((high << 16) | low);
}

void AddChecksumKeywords(fitsfile* file, std::uint32_t dataSum) {
    int status = 0;
    char now[32] = {};
    fits_get_system_time(now, nullptr, &status);
    const std::string checksumComment = fmt::format("HDU checksum updated {}", now);
    const std::string dataSumComment = fmt::format("data unit checksum updated {}", now);
    // fits_write_chksum leaves a zero sum as it first writes it: right-aligned in ten characters.
    const std::string dataSumText = dataSum == 0 ? fmt::format("{:>10}", 0) : fmt::format("{}", dataSum);
    fits_write_key_str(file, "CHECKSUM", "0000000000000000", checksumComment.c_str(), &status);
    fits_write_key_str(file, "DATASUM", dataSumText.c_str(), dataSumComment.c_str(), &status);
    ThrowOnFitsError(status);
}

void CompleteChecksum(fitsfile* file) {
    int status = 0;
    fits_update_chksum(file, &status);
    ThrowOnFitsError(status);
}

}  // namespace zorix::extractor
