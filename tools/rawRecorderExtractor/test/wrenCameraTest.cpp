/*
 * Checks the pixel conversion of WrenCamera by itself and the FITS files it writes for whole
 * samples. PacketsOf cuts a Sample into TORVA packets, and Feed sends each through framing and
 * PacketDecoder into WriteData, so the camera gets its data the way a capture delivers it. For the
 * comparison the camera writes into folder "a" and WriteWithCCfits writes the same sample into
 * "b"; the two files must match byte for byte once the checksum times are masked. The remaining
 * tests read statistics, file names and FITS keywords back, after Finish has been called.
 */
#include "wrenCamera.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <CCfits/CCfits>

#include "packetDecoder.hpp"
#include "sideBySide.hpp"
#include "torvaFrame.hpp"

namespace {

using namespace zorix::extractor;
using zorix::capture::Bytes;
using zorix::capture::TorvaPacket;
using boost::endian::order;

TEST(WrenCameraPixels, ConvertsPairsOfBytesInTheGivenOrder) {
    struct Case {
        order byteOrder;
        Bytes bytes;
        std::vector<std::uint16_t> pixels;
    };
    // Empty input gives no pixels whatever the order, even for a value that is no member of the
    // enum; the same order with two bytes is refused in the next test.
    const Case cases[] = {
        {order::big, {0x12, 0x34}, {0x1234}},
        {order::little, {0x12, 0x34}, {0x3412}},
        {order::big, {0xFF, 0xFF, 0x00, 0x01, 0x80, 0x00}, {0xFFFF, 0x0001, 0x8000}},
        {order::little, {}, {}},
        {static_cast<order>(7), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto pixels = WrenCamera::ConvertToPixels(c.byteOrder, c.bytes);
        // Copied into a vector because == on two valarrays compares element by element and gives
        // no single bool.
        EXPECT_EQ(std::vector<std::uint16_t>(std::begin(pixels), std::end(pixels)), c.pixels);
    }
}

TEST(WrenCameraPixels, RefusesAnOddByteCountAndAnUnknownOrder) {
    const auto message = [](order byteOrder, const Bytes& bytes) {
        try {
            WrenCamera::ConvertToPixels(byteOrder, bytes);
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(order::big, {1, 2, 3}), "payload is of odd length, cannot convert to 16bit pixels");
    // The length is checked before the order, so input that is wrong in both ways reports its
    // length.
    EXPECT_EQ(message(static_cast<order>(7), {1}), "payload is of odd length, cannot convert to 16bit pixels");
    EXPECT_EQ(message(static_cast<order>(7), {1, 2}), "invalid order, should be little or big");
}

// The tests fill this by position, so the order of the members matters: sample id, bytes, byte
// order.
struct Sample {
    std::uint32_t sampleId = 7;
    Bytes bytes;  // the joined payload
    bool littleEndian = false;
};

// The packets of a sample: frames of 8 KiB, sent last frame first; a sample without bytes is sent as one
// frame of kind 0x20.
std::vector<TorvaPacket> PacketsOf(const Sample& sample) {
    constexpr std::size_t frameBytes = 8192;
    // Rounded up: the 1344000 bytes of a full image make 165 frames, the last with 512 bytes. The
    // lower limit of 1 gives a sample without bytes its one frame.
    const std::size_t frames = std::max<std::size_t>(1, (sample.bytes.size() + frameBytes - 1) / frameBytes);
    std::vector<TorvaPacket> packets;
    // The test comes before the decrement, so the unsigned counter runs from frames - 1 down to 0
    // and the loop ends without using a wrapped value.
    for (std::size_t frame = frames; frame-- > 0;) {
        TorvaPacket packet;
        packet.sampleId = sample.sampleId;
        packet.frameId = static_cast<std::uint16_t>(frame);
        packet.frameCount = static_cast<std::uint16_t>(frames);
        // Each frame gets a time of its own, 1001 ns after the frame before it, so a time stamp
        // put to the wrong frame shows in the file.
        packet.taiTime = 1'000'000'000'000'000'000 + static_cast<std::int64_t>(frame) * 1001;
        packet.littleEndian = sample.littleEndian;
        packet.kind = sample.bytes.empty() ? 0x20 : 0x00;
        // Both ends are clamped to the size of the sample: frame 164 of a full image covers bytes
        // 1343488 to 1344000, and an empty sample gives an empty range.
        const auto begin = sample.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(sample.bytes.size(), frame * frameBytes));
        const auto end = sample.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(sample.bytes.size(), (frame + 1) * frameBytes));
        packet.payload.assign(begin, end);
        packets.push_back(packet);
    }
    return packets;
}

void Feed(WrenCamera& camera, const Sample& sample) {
    // Sample ids with the top bit set pass as well.
    const PacketFilter everySample{.sampleIdStart = std::numeric_limits<std::int32_t>::min()};
    std::ostringstream messages;
    for (const auto& packet : PacketsOf(sample)) {
        const Bytes frame = zorix::capture::WrapInUdp(zorix::capture::EncodeTorvaBlock(packet));
        const CapturedFrame captured{frame.data(), static_cast<std::uint32_t>(frame.size()),
                                     static_cast<std::uint32_t>(frame.size()), 1, 2, false, 1};
        const auto decoded = PacketDecoder(everySample, messages).Decode(captured);
        // A failed assertion leaves Feed but not the test that called it, so the test goes on with
        // the packets the camera has by then.
        ASSERT_TRUE(decoded);
        camera.WriteData(*decoded);
    }
}

// Each seventh byte is 0xFF. As 7 is odd, it falls on the first and the second byte of a pixel in
// turn, so either byte order gets pixels above 32767. The seed keeps the images of different
// samples apart.
Bytes ImageBytes(std::size_t pixels, std::uint32_t seed) {
    Bytes bytes(2 * pixels);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i % 7 == 0 ? 0xFF : (i * 13 + seed) % 256);
    }
    return bytes;
}

// Filled by position as well: split output, time stamps, sample ids.
struct Settings {
    bool splitOutput = false;
    bool extractTimestamps = false;
    bool extractSampleIds = false;
};

// The sample written with the plain CCfits calls, in the order in which the image is defined: image,
// pixels, keywords, checksum.
void WriteWithCCfits(const std::string& directory, const Sample& sample, const Settings& settings) {
    std::vector<long> axes{840, 800};
    std::unique_ptr<CCfits::FITS> file;
    CCfits::HDU* image = nullptr;
    if (settings.splitOutput) {
        // This constructor makes the image the primary HDU of a new file and refuses a name that
        // exists already.
        file = std::make_unique<CCfits::FITS>(directory + "/sample_" + std::to_string(sample.sampleId) + ".fits", 16,
                                              2, axes.data());
        image = &file->pHDU();
    } else {
        // Write opens the file or creates it, and the image is added as an extension behind the
        // HDUs it holds, not as the primary HDU.
        file = std::make_unique<CCfits::FITS>(directory + "/data.fits", CCfits::Write);
        image = file->addImage("SAMPLE " + std::to_string(sample.sampleId), 16, axes, 1);
    }
    const auto pixels =
        WrenCamera::ConvertToPixels(sample.littleEndian ? order::little : order::big, sample.bytes);
    if (pixels.size() != 0) {
        if (settings.splitOutput) {
            file->pHDU().write(1, static_cast<long>(pixels.size()), pixels);
        } else {
            // HDU itself has no write for pixels; the primary and the extension HDU each bring
            // their own, hence the cast here and the call through pHDU() above.
            dynamic_cast<CCfits::ExtHDU&>(*image).write(1, static_cast<long>(pixels.size()), pixels);
        }
    }
    if (settings.extractTimestamps) {
        auto packets = PacketsOf(sample);
        // PacketsOf returns the last frame first. The keywords are expected by ascending frame id,
        // although the camera receives the packets in the opposite order.
        std::reverse(packets.begin(), packets.end());
        for (const auto& packet : packets) {
            // The keyword comment is part of the compared bytes, so it has to agree with that of
            // the camera letter for letter.
            image->addKey("TORVA TIMESTAMP FRAME " + std::to_string(packet.frameId),
                          static_cast<long long>(packet.taiTime), "TOVRA timestamp of the frame");
        }
    }
    if (settings.extractSampleIds) {
        image->addKey("SAMPLEID", sample.sampleId, "Sample ID of the current image");
    }
    // The checksum covers the header too: a keyword added after this call would make it wrong.
    image->writeChecksum();
    file->flush();
}

// The checksum keywords carry the time they were written at, and CHECKSUM covers that time: both are
// masked so that two files written a second apart compare equal.
std::string WithoutChecksumTimes(std::string file) {
    // The time of the update (to the second) and the checksum that covers it.
    const std::pair<std::string, std::size_t> marks[] = {{"checksum updated ", 19}, {"CHECKSUM= '", 16}};
    for (const auto& [mark, width] : marks) {
        // Time and checksum are replaced by as many '#' as they had characters, so the file keeps
        // its length and its offsets. The value of DATASUM is not masked and still takes part in
        // the comparison.
        for (auto at = file.find(mark); at != std::string::npos; at = file.find(mark, at + 1)) {
            file.replace(at + mark.size(), width, width, '#');
        }
    }
    return file;
}

void ExpectValidChecksums(const std::filesystem::path& path) {
    int hdus = 0;
    // The cfitsio calls do nothing once status is non-zero, so one check at the end catches a
    // failure in an earlier call.
    int status = 0;
    fitsfile* file = nullptr;
    fits_open_file(&file, path.c_str(), READONLY, &status);
    fits_get_num_hdus(file, &hdus, &status);
    for (int hdu = 1; hdu <= hdus; ++hdu) {
        int dataOk = 0;
        int hduOk = 0;
        fits_movabs_hdu(file, hdu, nullptr, &status);
        fits_verify_chksum(file, &dataOk, &hduOk, &status);
        // The primary HDU is checked when it is the sole HDU and so holds the image; in data.fits
        // the images are extensions. A result of 1 means correct, while 0 means that the keyword
        // is absent, so a missing checksum fails as well.
        if (hdu > 1 || hdus == 1) {
            EXPECT_EQ(dataOk, 1) << path << " HDU " << hdu;
            EXPECT_EQ(hduOk, 1) << path << " HDU " << hdu;
        }
    }
    fits_close_file(file, &status);
    EXPECT_EQ(status, 0) << path;
}

using WrenCameraTest = SideBySideTest;
using zorix::testSupport::ReadFile;

TEST_F(WrenCameraTest, WritesTheSameFileAsThePlainCCfitsCalls) {
    struct Case {
        const char* name;
        Sample sample;
        Settings settings;
    };
    // ImageBytes counts pixels, and 672000 is 840 * 800. The id 4000000000 lies above the signed
    // 32-bit range, and 841 extra pixels are one row and one pixel more than the image has.
    const Case cases[] = {
        {"a full image in data.fits with every keyword", {7, ImageBytes(672000, 1), false}, {false, true, true}},
        {"a full little-endian image in its own file", {8, ImageBytes(672000, 2), true}, {true, false, false}},
        {"three pixels with the sample id", {4000000000u, ImageBytes(3, 3), false}, {false, false, true}},
        {"more pixels than the image holds", {9, ImageBytes(672000 + 841, 4), false}, {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fileName =
            c.settings.splitOutput ? "sample_" + std::to_string(c.sample.sampleId) + ".fits" : "data.fits";
        for (const char* side : {"a", "b"}) {
            // Two cases write data.fits. Without the removal the later one would add its image to
            // the file of the earlier one.
            std::filesystem::remove(directory / side / fileName);
        }
        {
            // The block ends the life of the camera before its file is read.
            WrenCamera camera((directory / "a").string(), c.settings.splitOutput);
            camera.SetExtractTimestamps(c.settings.extractTimestamps);
            camera.SetExtractSampleIds(c.settings.extractSampleIds);
            Feed(camera, c.sample);
            camera.Finish();
        }
        WriteWithCCfits((directory / "b").string(), c.sample, c.settings);

        const std::string written = ReadFile(directory / "a" / fileName);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.size() % 2880, 0u);
        // Compared with == inside EXPECT_TRUE, so that a mismatch does not print two files of more
        // than a megabyte.
        EXPECT_TRUE(WithoutChecksumTimes(written) == WithoutChecksumTimes(ReadFile(directory / "b" / fileName)));
        ExpectValidChecksums(directory / "a" / fileName);
    }
}

TEST_F(WrenCameraTest, ASampleWithoutDataFramesWritesNothingAndIsCounted) {
    for (const bool splitOutput : {false, true}) {
        SCOPED_TRACE(splitOutput);
        // The folder is emptied for each output mode, because the listing below expects exactly
        // one file.
        std::filesystem::remove_all(directory / "a");
        std::filesystem::create_directories(directory / "a");
        // Declared outside the block, since the callback holds a reference to it for as long as
        // the camera lives.
        std::vector<std::string> written;
        {
            WrenCamera camera((directory / "a").string(), splitOutput);
            camera.SetVerbose([&](const std::string& line) { written.push_back(line); });
            // The samples without data come before and after the one with data, so neither the
            // start nor Finish may leave an empty image behind.
            Feed(camera, {10, {}, false});
            Feed(camera, {11, ImageBytes(3, 5), false});
            Feed(camera, {12, {}, false});
            camera.Finish();
            const OutputStats stats = camera.Stats();
            EXPECT_EQ(stats.images, 1u);
            EXPECT_EQ(stats.packetsWritten, 1u);
            EXPECT_EQ(stats.samplesWithoutData, 2u);
            ASSERT_EQ(stats.samplesWithoutDataListed.size(), 2u);
            // Listed in the order of arrival: sample 10, then sample 12.
            EXPECT_EQ(stats.samplesWithoutDataListed[1].sample.sampleId, 12u);
        }
        const std::string where = (directory / "a").string();
        EXPECT_EQ(written, std::vector<std::string>{splitOutput ? "Wrote " + where + "/sample_11.fits"
                                                                : "Wrote extension SAMPLE 11 of " + where + "/data.fits"});
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(directory / "a")) {
            files.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(files, std::vector<std::string>{splitOutput ? "sample_11.fits" : "data.fits"});
        if (!splitOutput) {
            CCfits::FITS file((directory / "a/data.fits").string(), CCfits::Read);
            EXPECT_EQ(file.extension().size(), 1u);
            EXPECT_EQ(file.extension().begin()->first, "SAMPLE 11");
        }
    }
}

TEST_F(WrenCameraTest, ASampleIdWrittenBeforeKeepsItsImageAndTheNewOneTakesTheNextVersion) {
    const std::string output = (directory / "a").string();
    {
        WrenCamera camera(output, false);
        Feed(camera, {7, ImageBytes(10, 1), false});
        Feed(camera, {9, ImageBytes(10, 2), false});
        // Sample 7 returns after sample 9 and is taken as a new image, not as a late part of the
        // first one.
        Feed(camera, {7, ImageBytes(10, 3), false});
        camera.Finish();
    }
    {
        // A second camera on the same file has to find the versions in the file itself, as it has
        // seen none of the earlier samples.
        WrenCamera camera(output, false);
        Feed(camera, {7, ImageBytes(10, 4), false});
        camera.Finish();
    }
    std::vector<std::pair<std::string, int>> namesAndVersions;
    int status = 0;
    int hdus = 0;
    fitsfile* file = nullptr;
    fits_open_file(&file, (output + "/data.fits").c_str(), READONLY, &status);
    fits_get_num_hdus(file, &hdus, &status);
    // HDU 1 is the primary HDU; the images start at 2.
    for (int hdu = 2; hdu <= hdus; ++hdu) {
        char name[FLEN_VALUE] = {};
        // The FITS standard takes a missing EXTVER as version 1. The read below uses a status of
        // its own, because a missing keyword is an error to cfitsio and would stop the calls that
        // share status.
        int version = 1;
        fits_movabs_hdu(file, hdu, nullptr, &status);
        fits_read_key(file, TSTRING, "EXTNAME", name, nullptr, &status);
        int versionStatus = 0;
        fits_read_key(file, TINT, "EXTVER", &version, nullptr, &versionStatus);
        namesAndVersions.emplace_back(name, version);
    }
    fits_close_file(file, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(namesAndVersions,
              (std::vector<std::pair<std::string, int>>{{"SAMPLE 7", 1}, {"SAMPLE 9", 1}, {"SAMPLE 7", 2}, {"SAMPLE 7", 3}}));
    ExpectValidChecksums(output + "/data.fits");
}

}  // namespace
