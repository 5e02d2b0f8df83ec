#include "wrenCamera.hpp"

#include <algorithm>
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

// As with CCfits' image writes, a sample with more pixels than the image holds enlarges NAXIS2; one with
// fewer leaves the rest of the image at 0.
long RowsFor(std::size_t pixels) { return static_cast<long>((pixels + imageWidth - 1) / imageWidth); }

void SetImageHeight(fitsfile* file, long rows) {
    int status = 0;
    fits_update_key(file, TLONG, "NAXIS2", &rows, nullptr, &status);
    fits_set_hdustruc(file, &status);
    ThrowOnFitsError(status);
}

bool AnythingExistsAt(const std::string& path) {
    // symlink_status, so that a dangling link counts as well.
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// A new file whose primary array is a wren image, written through cfitsio: CCfits would put the image's
// zeros into the file at creation, only for the pixels to overwrite them.
class NewImageFile {
public:
    explicit NewImageFile(const std::string& name) {
        int status = 0;
        fitsfile* file = nullptr;
        fits_create_file(&file, name.c_str(), &status);
        ThrowOnFitsError(status);
        handle.reset(file);
        long axes[] = {imageWidth, imageHeight};
        fits_create_img(file, SHORT_IMG, 2, axes, &status);
        ThrowOnFitsError(status);
    }

    fitsfile* Get() const { return handle.get(); }

    void Close() {
        int status = 0;
        fits_close_file(handle.release(), &status);
        ThrowOnFitsError(status);
    }

private:
    // Only for a file left behind by an error, which is being reported already.
    struct CloseQuietly {
        void operator()(fitsfile* file) const {
            int status = 0;
            fits_close_file(file, &status);
        }
    };

    std::unique_ptr<fitsfile, CloseQuietly> handle;
};

}  // namespace

WrenCamera::WrenCamera(const std::string& outputDirectory, bool splitOutput, const OutputOptions& extras)
    : FitsConverterIf(outputDirectory, splitOutput, extras),
      combiner([this](const CombinedFrames& frames) { HandOver(frames); }, defaultMaxPendingSamples),
      writer([this] { WriteImages(); }) {}

// The images handed on come from packets read before: they are written before the file closes.
WrenCamera::~WrenCamera() { toWrite.Close(); }

void WrenCamera::WriteData(const PacketData& packet) {
    currentPacket = packet.place;
    combiner.AddSample(packet);
}

void WrenCamera::Finish() {
    combiner.Finish();
    Drain();
    FitsConverterIf::Finish();
}

void WrenCamera::Drain() {
    toWrite.Close();
    if (writer.joinable()) {
        writer.join();
    }
    if (failure) {
        ThrowWriteFailure();
    }
}

void WrenCamera::ThrowWriteFailure() const { throw *failure; }

void WrenCamera::ListEverySample() {
    combiner.ListEverySample(true);
    FitsConverterIf::ListEverySample();
}

OutputStats WrenCamera::Stats() const {
    OutputStats all = stats;
    all.images = imagesWritten;
    all.packetsWritten = framesWritten;
    all.samples = combiner.Stats();
    const std::lock_guard lock(writtenMutex);
    all.writtenSampleIds = writtenSampleIds;
    all.files.insert(all.files.end(), writtenFiles.begin(), writtenFiles.end());
    return all;
}

std::valarray<std::uint16_t> WrenCamera::ConvertToPixels(boost::endian::order order,
                                                         const std::vector<unsigned char>& bytes) {
    std::vector<std::uint16_t> pixels;
    ConvertToPixels(order, bytes, pixels);
    return {pixels.data(), pixels.size()};
}

void WrenCamera::ConvertToPixels(boost::endian::order order, const std::vector<unsigned char>& bytes,
                                 std::vector<std::uint16_t>& pixels) {
    if (bytes.size() % 2 != 0) {
        throw std::invalid_argument("payload is of odd length, cannot convert to 16bit pixels");
    }
    pixels.resize(bytes.size() / 2);
    if (pixels.empty()) {
        return;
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
}

void WrenCamera::HandOver(const CombinedFrames& frames) {
    // Status and metadata samples come in the same stream as the images, but hold no pixels.
    if (std::none_of(frames.metadata.begin(), frames.metadata.end(),
                     [](const auto& frame) { return frame.second.kind == kindData; })) {
        NoteWithoutData(frames);
        return;
    }
    FinishedImage image{.sample = frames.sample,
                        .metadata = frames.metadata,
                        .pixels = spareBuffers.TryPop().value_or(std::vector<std::uint16_t>{}),
                        .completedBy = currentPacket};
    // The frame with the lowest id decides the byte order of the whole sample.
    const bool littleEndian = frames.metadata.begin()->second.littleEndian;
    ConvertToPixels(littleEndian ? boost::endian::order::little : boost::endian::order::big, frames.data,
                    image.pixels);
    image.dataSum = ImageDataSum(image.pixels);
    if (!toWrite.Push(std::move(image))) {
        ThrowWriteFailure();
    }
}

void WrenCamera::WriteImages() {
    while (std::optional<FinishedImage> image = toWrite.Pop()) {
        try {
            WriteImage(*image);
        } catch (...) {
            failure = WriteFailure{std::current_exception(), image->completedBy};
            toWrite.Close();
            return;
        }
        spareBuffers.Push(std::move(image->pixels));
    }
}

void WrenCamera::WriteImage(const FinishedImage& image) {
    const std::uint32_t sampleId = image.sample.sampleId;
    if (splitOutput) {
        const std::string name = fmt::format("{}/sample_{}.fits", outputDirectory, sampleId);
        if (AnythingExistsAt(name)) {
            throw std::runtime_error(fmt::format("File already exists: {}", name));
        }
        NewImageFile file(name);
        {
            const std::lock_guard lock(writtenMutex);
            writtenFiles.push_back(name);
        }
        WriteImageInto(file.Get(), image);
        file.Close();
        if (outputLog) {
            outputLog(fmt::format("Wrote {}", name));
        }
    } else {
        const std::string extension = AddExtension(sampleId);
        WriteImageInto(GetFitsHandle().fitsPointer(), image);
        GetFitsHandle().flush();
        if (outputLog) {
            outputLog(fmt::format("Wrote extension {} of {}/data.fits", extension, outputDirectory));
        }
    }
    {
        const std::lock_guard lock(writtenMutex);
        writtenSampleIds.push_back(sampleId);
    }
    ++imagesWritten;
    framesWritten += image.metadata.size();
}

void WrenCamera::NoteWithoutData(const CombinedFrames& frames) {
    ++stats.samplesWithoutData;
    if (listEverySample || stats.samplesWithoutDataListed.size() < SampleStats::samplesListed) {
        stats.samplesWithoutDataListed.push_back(
            {frames.sample, frames.metadata.size(), frames.metadata.rbegin()->second.frameCount});
    }
}

std::string WrenCamera::AddExtension(std::uint32_t sampleId) {
    std::vector<long> axes{imageWidth, imageHeight};
    const std::string name = fmt::format("SAMPLE {}", sampleId);
    const int version = NextFreeVersion(name);
    CCfits::ExtHDU& image = *GetFitsHandle().addImage(name, SHORT_IMG, axes, version);
    // CCfits keeps the version of a new image extension in memory only; EXTVER tells readers (and the
    // next run) which of the images of that name this is.
    if (version > 1) {
        image.addKey("EXTVER", version, "");
        return fmt::format("{} (EXTVER {})", name, version);
    }
    return name;
}

void WrenCamera::WriteImageInto(fitsfile* file, const FinishedImage& image) {
    // A header that outgrows its blocks moves everything behind it, once for every block. With NAXIS2 at 0
    // while the keywords go in, the image has no data unit yet that would move; the pixels then follow
    // the finished header.
    SetImageHeight(file, 0);
    AddKeywords(file, image);
    AddChecksumKeywords(file, image.dataSum);
    SetImageHeight(file, std::max(imageHeight, RowsFor(image.pixels.size())));
    WritePixels(file, image.pixels);
    CompleteChecksum(file);
}

void WrenCamera::AddKeywords(fitsfile* file, const FinishedImage& image) const {
    if (provenance) {
        if (splitOutput) {
            WriteProvenance(file, *provenance);
        }
        WriteObservationTime(file, SampleTime(image));
    }
    int status = 0;
    if (extractTimestamps) {
        // Longer than eight characters, so cfitsio writes these with the HIERARCH convention; a 64-bit
        // integer keeps every nanosecond. Frame ids are unique and the header is new, so the keywords are
        // appended: looking each one up first would read the whole header again for every frame.
        for (const auto& [frameId, frame] : image.metadata) {
            long long taiTime = frame.taiTime;
            fits_write_key(file, TLONGLONG, fmt::format("TORVA TIMESTAMP FRAME {}", frameId).c_str(), &taiTime,
                            "TOVRA timestamp of the frame", &status);
        }
    }
    if (extractSampleIds) {
        unsigned int sampleId = image.sample.sampleId;
        fits_update_key(file, TUINT, "SAMPLEID", &sampleId, "Sample ID of the current image", &status);
    }
    ThrowOnFitsError(status);
}

std::int64_t WrenCamera::SampleTime(const FinishedImage& image) {
    std::int64_t earliest = image.metadata.begin()->second.taiTime;
    for (const auto& [frameId, frame] : image.metadata) {
        earliest = std::min(earliest, frame.taiTime);
    }
    return earliest;
}

// The pixels keep their 16 bits in the signed image.
void WrenCamera::WritePixels(fitsfile* file, std::span<const std::uint16_t> pixels) {
    if (pixels.empty()) {
        return;
    }
    int status = 0;
    // cfitsio swaps the bytes of a copy: the array it is given stays as it is.
    fits_write_img(file, TSHORT, 1, static_cast<LONGLONG>(pixels.size()), const_cast<std::uint16_t*>(pixels.data()),
                   &status);
    ThrowOnFitsError(status);
}

}  // namespace zorix::extractor
