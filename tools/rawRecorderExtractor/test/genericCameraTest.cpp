/*
 * Checks the table that GenericCamera writes in blocks against a reference file built cell by cell
 * through CCfits, byte for byte. Frames made in memory go through the real PacketDecoder, and the
 * same packets feed both writers, which use the directories `a` and `b`. A camera has to be
 * finished or destroyed before its file is read, because it buffers rows. The last test runs
 * several cameras on one file and checks that tables already there are kept.
 */
#include "genericCamera.hpp"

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

using GenericCameraTest = SideBySideTest;
using zorix::testSupport::ReadFile;

// Frames whose fields cover the signed and unsigned extremes, with empty payloads among them.
std::vector<Bytes> MixedFrames(std::size_t count) {
    // The fields repeat with different periods (2 for simulated, 3 for byte order, 5 for kind, 97
    // for payload length), so many combinations occur. Topics start at -3. The tag wraps at 16
    // bits: for k = 5042, 5042 * 13 = 65546 becomes 10. Payloads are empty for k = 0, 97, 194 and
    // so on.
    std::vector<Bytes> frames;
    for (std::size_t k = 0; k < count; ++k) {
        TorvaPacket packet;
        packet.topic = static_cast<std::int32_t>(k) - 3;
        packet.component = static_cast<std::uint16_t>(0xFFFF - k);
        packet.applicationTag = static_cast<std::uint16_t>(k * 13);
        packet.sampleId = static_cast<std::uint32_t>(k);
        packet.frameId = static_cast<std::uint16_t>(k * 7);
        packet.frameCount = 0x8000;
        packet.kind = k % 5 == 0 ? 0x20 : k % 5 == 1 ? 0x80 : 0x00;
        packet.simulated = k % 2 == 0;
        packet.littleEndian = k % 3 == 0;
        packet.status = static_cast<std::int32_t>(k) * -1000;
        packet.payload.assign(k % 97, static_cast<unsigned char>(k));
        frames.push_back(zorix::capture::WrapInUdp(zorix::capture::EncodeTorvaBlock(packet)));
    }
    return frames;
}

// Hands each decoded packet to `write`. The packet lives only for the duration of the call and its
// payload points into `frames`, so `write` must not keep a reference to it. The result of Decode
// is used without a test, so the frames must be ones that the default filter lets through.
template <typename Write>
void ForEachPacket(const std::vector<Bytes>& frames, Write write) {
    std::ostringstream messages;
    std::uint64_t number = 0;
    for (const auto& frame : frames) {
        const CapturedFrame captured{frame.data(), static_cast<std::uint32_t>(frame.size()),
                                     static_cast<std::uint32_t>(frame.size()), 1, 2, false, ++number};
        write(*PacketDecoder({}, messages).Decode(captured));
    }
}

// The table written one cell at a time through CCfits, the plain way the table is defined.
void WritePerCell(const std::string& fileName, const std::vector<Bytes>& frames) {
    CCfits::FITS file(fileName, CCfits::Write);
    const std::vector<std::string> names{"TORVA Topic", "TORVA Component", "TORVA Application Tag", "Sample ID",
                                         "Frame ID",    "Frame Count",     "Simulated",             "Little endian",
                                         "Status",      "Payload"};
    const std::vector<std::string> forms{"1J", "1I", "1I", "1J", "1I", "1I", "1L", "1L", "1J", "1PB"};
    // The table starts with 0 rows and grows as cells are written; rows count from 1.
    CCfits::Table* table =
        file.addTable("RAW_PACKET_DATA", 0, names, forms, std::vector<std::string>(10), CCfits::BinaryTbl, 1);
    long row = 0;
    ForEachPacket(frames, [&](const PacketData& packet) {
        ++row;
        table->column("TORVA Topic").write(std::vector<std::int32_t>{packet.Topic()}, row);
        table->column("TORVA Component").write(std::vector<std::uint16_t>{packet.Component()}, row);
        table->column("TORVA Application Tag").write(std::vector<std::uint16_t>{packet.ApplicationTag()}, row);
        table->column("Sample ID").write(std::vector<std::uint32_t>{packet.SampleId()}, row);
        table->column("Frame ID").write(std::vector<std::uint16_t>{packet.FrameId()}, row);
        table->column("Frame Count").write(std::vector<std::uint16_t>{packet.FrameCount()}, row);
        table->column("Simulated").write(std::vector<bool>{packet.Simulated()}, row);
        table->column("Little endian").write(std::vector<bool>{packet.LittleEndian()}, row);
        table->column("Status").write(std::vector<std::int32_t>{packet.Status()}, row);
        // An empty payload is not written at all. The row exists through its other cells, and its
        // payload descriptor keeps length 0, which the block writes have to reproduce.
        if (!packet.payload.empty()) {
            std::valarray<unsigned char> bytes(packet.payload.data(), packet.payload.size());
            table->column("Payload").writeArrays(std::vector<std::valarray<unsigned char>>{bytes}, row);
        }
    });
    file.flush();
}

TEST_F(GenericCameraTest, BlockWritesGiveTheSameFileAsWritesCellByCell) {
    // Covers a table without rows, one with a few, and one long enough for the tag and the payload
    // length to wrap around.
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{9000}}) {
        SCOPED_TRACE(count);
        const auto frames = MixedFrames(count);
        // A camera adds a table to a file that it finds, so both files must be gone before the
        // next count.
        std::filesystem::remove(directory / "a/data.fits");
        std::filesystem::remove(directory / "b/data.fits");
        {
            // The inner scope destroys the camera, so its file is closed before it is read below.
            GenericCamera camera((directory / "a").string(), false);
            ForEachPacket(frames, [&](const PacketData& packet) { camera.WriteData(packet); });
            camera.Finish();
        }
        WritePerCell((directory / "b/data.fits").string(), frames);
        const std::string blockWritten = ReadFile(directory / "a/data.fits");
        // FITS files consist of blocks of 2880 bytes, so a remainder would mean a missing fill at
        // the end.
        EXPECT_EQ(blockWritten.size() % 2880, 0u);
        EXPECT_TRUE(blockWritten == ReadFile(directory / "b/data.fits"));
    }
}

TEST_F(GenericCameraTest, ReleasingTheWriterWritesTheBufferedRows) {
    const auto frames = MixedFrames(5);
    {
        // Finish is left out on purpose: leaving the scope must write the rows by itself, with the
        // same bytes as the reference.
        GenericCamera camera((directory / "a").string(), true);
        ForEachPacket(frames, [&](const PacketData& packet) { camera.WriteData(packet); });
    }
    WritePerCell((directory / "b/data.fits").string(), frames);
    EXPECT_TRUE(ReadFile(directory / "a/data.fits") == ReadFile(directory / "b/data.fits"));
}

TEST_F(GenericCameraTest, AnExistingTableIsKeptAndTheNewOneTakesTheNextVersion) {
    const std::string output = (directory / "a").string();
    // The row counts are not in ascending order, so a table that got the wrong version would show
    // in the pairs below.
    for (const std::size_t count : {2, 4, 3}) {
        GenericCamera camera(output, false);
        ForEachPacket(MixedFrames(count), [&](const PacketData& packet) { camera.WriteData(packet); });
        camera.Finish();
    }
    CCfits::FITS file(output + "/data.fits", CCfits::Read);
    const auto& extensions = file.extension();
    ASSERT_EQ(extensions.size(), 3u);
    std::vector<std::pair<int, long>> versionsAndRows;
    // CCfits keeps extensions in a multimap by name, so tables of the same name sit side by side.
    // Their order is not what is tested, hence the sort by version.
    for (const auto& [name, extension] : extensions) {
        EXPECT_EQ(name, "RAW_PACKET_DATA");
        versionsAndRows.emplace_back(extension->version(), dynamic_cast<CCfits::Table&>(*extension).rows());
    }
    std::sort(versionsAndRows.begin(), versionsAndRows.end());
    EXPECT_EQ(versionsAndRows, (std::vector<std::pair<int, long>>{{1, 2}, {2, 4}, {3, 3}}));
}

}  // namespace
