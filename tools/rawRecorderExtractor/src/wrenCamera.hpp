// The "wren" camera: one 840 x 800 image of signed 16-bit pixels per complete sample.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <valarray>
#include <vector>

#include <boost/endian/conversion.hpp>
#include <fitsio.h>

#include "fitsConverterIf.hpp"
#include "packetCombiner.hpp"

namespace zorix::extractor {

class WrenCamera : public FitsConverterIf {
public:
    // Enough for every sample a camera interleaves with the ones after it.
    static constexpr std::size_t defaultMaxPendingSamples = 64;

    // Single-file mode: every image becomes an extension "SAMPLE <id>" of "<outputDirectory>/data.fits".
    // Split mode: every image is the primary array of its own "<outputDirectory>/sample_<id>.fits".
    WrenCamera(const std::string& outputDirectory, bool splitOutput);

    // Writes an image whenever the packet completes a sample. Throws std::invalid_argument for a sample
    // of an odd byte count, std::runtime_error when a sample file exists already, and the FITS
    // library's errors.
    void WriteData(const PacketData& packet) override;
    // Gives up the samples still incomplete, then closes the current file.
    void Finish() override;

    void SetVerbose(OutputLog log) override;
    void SetMaxPendingSamples(std::size_t samples) override { combiner.SetWindow(samples); }
    OutputStats Stats() const override;

    // Pixel i is made of bytes 2i and 2i + 1 in the given byte order. Throws std::invalid_argument for
    // an odd byte count, or for an order that is neither big nor little.
    static std::valarray<std::uint16_t> ConvertToPixels(boost::endian::order order,
                                                        const std::vector<unsigned char>& bytes);

private:
    // ConvertToPixels into a buffer that is kept from one sample to the next.
    static void ConvertToPixels(boost::endian::order order, const std::vector<unsigned char>& bytes,
                                std::vector<std::uint16_t>& pixels);
    void WriteImage(const CombinedFrames& frames);
    void NoteWithoutData(const CombinedFrames& frames);
    // Adds the sample's image extension to the current file, where it becomes the current HDU. Returns
    // its name, with its version when that is not the first.
    std::string AddExtension(std::uint32_t sampleId);
    // Keywords, pixels and checksum, into the current HDU of `file`.
    void WriteImageInto(fitsfile* file, const CombinedFrames& frames);
    void AddKeywords(fitsfile* file, const CombinedFrames& frames) const;
    static void WritePixels(fitsfile* file, std::span<std::uint16_t> pixels);

    PacketCombiner combiner;
    std::vector<std::uint16_t> pixels;
};

}  // namespace zorix::extractor
