// The "wren" camera: one 840 x 800 image of signed 16-bit pixels per complete sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <valarray>
#include <vector>

#include <boost/endian/conversion.hpp>
#include <fitsio.h>

#include "boundedQueue.hpp"
#include "fitsConverterIf.hpp"
#include "packetCombiner.hpp"

namespace zorix::extractor {

// Samples are joined on the thread that reads the capture; their images are written on a thread of the
// camera's own, so that reading and writing overlap.
class WrenCamera : public FitsConverterIf {
public:
    // Enough for every sample a camera interleaves with the ones after it.
    static constexpr std::size_t defaultMaxPendingSamples = 64;

    // Single-file mode: every image becomes an extension "SAMPLE <id>" of "<outputDirectory>/data.fits".
    // Split mode: every image is the primary array of its own "<outputDirectory>/sample_<id>.fits".
    WrenCamera(const std::string& outputDirectory, bool splitOutput, const OutputOptions& extras = {});
    ~WrenCamera() override;

    // Hands an image on to be written whenever the packet completes a sample. Throws
    // std::invalid_argument for a sample of an odd byte count; the writing thread's errors (a sample file
    // that exists already, the FITS library's) come as WriteFailure.
    void WriteData(const PacketData& packet) override;
    // Gives up the samples still incomplete, writes the images handed on, then closes the current file.
    void Finish() override;
    void Drain() override;

    void ListEverySample() override;
    void SetMaxPendingSamples(std::size_t samples) override { combiner.SetWindow(samples); }
    OutputStats Stats() const override;

    // Pixel i is made of bytes 2i and 2i + 1 in the given byte order. Throws std::invalid_argument for
    // an odd byte count, or for an order that is neither big nor little.
    static std::valarray<std::uint16_t> ConvertToPixels(boost::endian::order order,
                                                        const std::vector<unsigned char>& bytes);

private:
    // A complete sample's image, on its way from the reading to the writing thread.
    struct FinishedImage {
        SampleIdentifier sample;
        std::map<std::uint16_t, FrameMetadata> metadata;
        std::vector<std::uint16_t> pixels;
        // Summed on the reading thread, which has less to do than the writing one.
        std::uint32_t dataSum = 0;
        PacketPlace completedBy;
    };
    // Enough to keep the writing thread busy while the reading thread joins the next sample.
    static constexpr std::size_t imagesQueued = 4;

    static void ConvertToPixels(boost::endian::order order, const std::vector<unsigned char>& bytes,
                                std::vector<std::uint16_t>& pixels);
    void HandOver(const CombinedFrames& frames);
    void NoteWithoutData(const CombinedFrames& frames);
    [[noreturn]] void ThrowWriteFailure() const;

    // On the writing thread.
    void WriteImages();
    void WriteImage(const FinishedImage& image);
    // Adds the sample's image extension to the current file, where it becomes the current HDU. Returns
    // its name, with its version when that is not the first.
    std::string AddExtension(std::uint32_t sampleId);
    // Keywords, pixels and checksum, into the current HDU of `file`.
    void WriteImageInto(fitsfile* file, const FinishedImage& image);
    void AddKeywords(fitsfile* file, const FinishedImage& image) const;
    // The earliest time stamp of its frames.
    static std::int64_t SampleTime(const FinishedImage& image);
    static void WritePixels(fitsfile* file, std::span<const std::uint16_t> pixels);

    PacketCombiner combiner;
    PacketPlace currentPacket;
    BoundedQueue<FinishedImage> toWrite{imagesQueued};
    // Pixel buffers back from the writing thread, for the next images: no more can be in use than the
    // queue holds, one being written and one being filled.
    BoundedQueue<std::vector<std::uint16_t>> spareBuffers{imagesQueued + 2};
    // Set by the writing thread before it closes toWrite, read by the reading thread after.
    std::optional<WriteFailure> failure;
    std::atomic<std::uint64_t> imagesWritten{0};
    std::atomic<std::uint64_t> framesWritten{0};
    // Filled by the writing thread, read by Stats on the reading thread.
    mutable std::mutex writtenMutex;
    std::vector<std::uint32_t> writtenSampleIds;
    std::vector<std::string> writtenFiles;
    std::jthread writer;
};

}  // namespace zorix::extractor
