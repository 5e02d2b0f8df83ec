#include "wrenCamera.hpp"

#include <filesystem>
#include <span>
#include <stdexcept>

#include <CCfits/CCfits>
#include <fmt/format.h>

#include "fitsChecksum.hpp"

namespace zorix::extractor {
namespace {

constexpr long imageWidth = 840;
constexpr long imageHeight = 800;

std::vector<long> ImageAxes() { return {imageWidth, imageHeight}; }

std::span<std::uint16_t> PixelSpan(std::valarray<std::uint16_t>& pixels) {
    return pixels.size() == 0 ? std::span<std::uint16_t>() : std::span(&pixels[0], pixels.size());
}

bool AnythingExistsAt(const std::string& path) {
    // symlink_status, so that a dangling link counts as well.
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

}  // namespace

WrenCamera::WrenCamera(const std::string& outputDirectory, bool splitOutput)
    : FitsConverterIf(outputDirectory, splitOutput),
      combiner([this](const CombinedFrames& frames) { WriteImage(frames); }) {}

void WrenCamera::WriteData(const PacketData& packet) { combiner.AddSample(packet); }

std::valarray<std::uint16_t> WrenCamera::ConvertToPixels(boost::endian::order order,
                                                         const std::vector<unsigned char>& bytes) {
    if (bytes.size() % 2 != 0) {
        throw std::invalid_argument("payload is of odd length, cannot convert to 16bit pixels");
    }
    std::valarray<std::uint16_t> pixels(bytes.size() / 2);
    if (pixels.size() == 0) {
        return pixels;
    }
    const unsigned char* from = bytes.data();
    if (order == boost::endian::order::big) {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = boost::endian::load_big_u16(from + 2 * i);
        }
    } else if (order == boost::endian::order::little) {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = boost::endian::load_little_u16(from + 2 * i);
        }
    } else {
        throw std::invalid_argument("invalid order, should be little or big");
    }
    return pixels;
}

void WrenCamera::WriteImage(const CombinedFrames& frames) {
    // The frame with the lowest id decides the byte order of the whole sample.
    const bool littleEndian = frames.metadata.begin()->second.littleEndian;
    auto pixels = ConvertToPixels(littleEndian ? boost::endian::order::little : boost::endian::order::big, frames.data);

    CCfits::HDU& image = AddImage(frames.sample.sampleId);
    // Keywords go in before the pixels: a header that grows behind written data moves all of it.
    AddKeywords(image, frames);
    WritePixels(PixelSpan(pixels));
    WriteChecksumKeywords(GetFitsHandle().fitsPointer(), ImageDataSum(PixelSpan(pixels)));
    GetFitsHandle().flush();
    if (splitOutput) {
        Close();
    }
}

CCfits::HDU& WrenCamera::AddImage(std::uint32_t sampleId) {
    std::vector<long> axes = ImageAxes();
    if (splitOutput) {
        const std::string name = fmt::format("{}/sample_{}.fits", outputDirectory, sampleId);
        if (AnythingExistsAt(name)) {
            throw std::runtime_error(fmt::format("File already exists: {}", name));
        }
        SetFitsHandle(std::make_unique<CCfits::FITS>(name, SHORT_IMG, static_cast<int>(axes.size()), axes.data()));
        return GetFitsHandle().pHDU();
    }
    const std::string name = fmt::format("SAMPLE {}", sampleId);
    const int version = NextFreeVersion(name);
    CCfits::ExtHDU& image = *GetFitsHandle().addImage(name, SHORT_IMG, axes, version);
    // CCfits keeps the version of a new image extension in memory only; EXTVER tells readers (and the
    // next run) which of the images of that name this is.
    if (version > 1) {
        image.addKey("EXTVER", version, "");
    }
    return image;
}

void WrenCamera::AddKeywords(CCfits::HDU& image, const CombinedFrames& frames) {
    if (extractTimestamps) {
        // Longer than eight characters, so cfitsio writes these with the HIERARCH convention; a 64-bit
        // integer keeps every nanosecond.
        for (const auto& [frameId, frame] : frames.metadata) {
            image.addKey(fmt::format("TORVA TIMESTAMP FRAME {}", frameId), static_cast<long long>(frame.taiTime),
                         "TOVRA timestamp of the frame");
        }
    }
    if (extractSampleIds) {
        image.addKey("SAMPLEID", frames.sample.sampleId, "Sample ID of the current image");
    }
}

// The pixels keep their 16 bits in the signed image. As with CCfits' own image writes, a sample with
// more pixels than the image enlarges NAXIS2, and one with fewer leaves the rest of the image at 0.
void WrenCamera::WritePixels(std::span<std::uint16_t> pixels) {
    if (pixels.empty()) {
        return;
    }
    fitsfile* file = GetFitsHandle().fitsPointer();
    int status = 0;
    fits_write_img(file, TSHORT, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status);
    long rows = 1 + static_cast<long>(pixels.size() - 1) / imageWidth;
    if (rows > imageHeight) {
        fits_update_key(file, TLONG, "NAXIS2", &rows, nullptr, &status);
    }
    ThrowOnFitsError(status);
}

}  // namespace zorix::extractor
