// Frames written out byte by byte from the TORVA format table, so that the decoder is checked against
// the format itself and not only against the capture writer's encoder.
#include "packetDecoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <sstream>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using namespace zorix::extractor;
using Bytes = std::vector<unsigned char>;

// One frame with the values it must decode to. Both are typed in by hand, so an error that the
// encoder and the decoder share cannot hide here. A new row needs lengths that agree: the UDP
// length is 8 + 32 + the block length, and the block length counts what follows the first 32 bytes
// of the block.
struct GoldenFrame {
    const char* name;
    Bytes frame;
    // Ethernet, IPv4 and UDP headers come before it: 14 + 20 + 8 = 42, or 46 when the IPv4 header
    // has 4 bytes of options.
    std::size_t blockOffset;  // where the TORVA block starts in the frame
    std::int32_t topic;
    std::uint16_t component;
    std::uint16_t applicationTag;
    // Unsigned, although the filter bounds are signed; one row sets the top bit to show that it
    // survives.
    std::uint32_t sampleId;
    std::int64_t taiTime;
    std::uint16_t frameId;
    std::uint16_t frameCount;
    // The top three bits of the first flag byte. 0x90 gives kind 0x80 with the simulated bit 0x10,
    // 0x28 gives kind 0x20 with the little-endian bit 0x08, and 0xFF gives 0xE0 with both.
    std::uint8_t kind;
    bool simulated;
    bool littleEndian;
    // Stored with the low byte first, unlike the header fields, and whatever the little-endian
    // flag says: in the first row the flag is off and FE FF FF FF still reads as -2.
    std::int32_t status;
    // Which alternative the extension variant holds: 0 for the 4 bytes of kind 0x80, 1 for the 8
    // bytes of kinds 0x00 and 0xE0, 2 for none with kind 0x20.
    std::size_t extensionIndex;
    // In the 8-byte form, bytes 2 and 3 give the sizes of the gaps before and after the payload.
    // They are compared as received, along with the bytes around them.
    Bytes extension;
    // What is left of the block after 8 bytes of frame info, the extension and the gaps. The third
    // row has 25 - 8 - 8 - 2 - 3 = 4 bytes, the first has 15 - 8 - 4 = 3, and the second has 8 - 8
    // = 0.
    Bytes payload;
};

// The rows cover the three extension forms and the extreme values of the fields. The smallest
// frame has 14 + 20 + 8 + 40 = 82 bytes and must still decode. In the last row the IPv4 header
// length is 6 words of 4 bytes, so a decoder that assumed 20 bytes would read the block 4 bytes
// too early. Its 4 bytes after the block show that the payload's end follows from the block length
// and not from the size of the frame.
const GoldenFrame goldenFrames[] = {
    {.name = "kind 0x80: a 4-byte extension, then the payload",
     .frame = {
         0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x00, 0x1B, 0x21, 0x3A, 0x4C, 0x5E, 0x08, 0x00,  // Ethernet II, IPv4
         0x45, 0x00, 0x00, 0x4B, 0x00, 0x01, 0x40, 0x00, 0x40, 0x11, 0x89, 0xED,              // IPv4, 20 bytes, UDP
         0xC0, 0xA8, 0x01, 0x0A, 0xEF, 0x00, 0x00, 0x01,                                      //   addresses
         0xC3, 0x50, 0xC3, 0x51, 0x00, 0x37, 0x00, 0x00,                                      // UDP, 55 bytes
         0xFF, 0xFF, 0xFF, 0xFB,                                                              // topic
         0xBE, 0xEF, 0x12, 0x34,                                                              // component, tag
         0x0A, 0x0B, 0x0C, 0x0D,                                                              // not interpreted
         0x00, 0x00, 0x01, 0x2C,                                                              // sample id
         0x17, 0x5A, 0x0B, 0x1D, 0x2C, 0x3B, 0x4A, 0x59,                                      // timestamp
         0x00, 0x02, 0x00, 0x03,                                                              // frame id, count
         0x00, 0x0F, 0x5A, 0x5B,                                                              // block length 15
         0x90, 0x01, 0x02, 0x03,                                                              // flags: 0x80, simulated
         0xFE, 0xFF, 0xFF, 0xFF,                                                              // status
         0xE1, 0xE2, 0xE3, 0xE4,                                                              // extension
         0x11, 0x22, 0x33,                                                                    // payload
     },
     .blockOffset = 42,
     .topic = -5,
     .component = 0xBEEF,
     .applicationTag = 0x1234,
     .sampleId = 300,
     .taiTime = 1'682'669'630'700'341'849,
     .frameId = 2,
     .frameCount = 3,
     .kind = 0x80,
     .simulated = true,
     .littleEndian = false,
     .status = -2,
     .extensionIndex = 0,
     .extension = {0xE1, 0xE2, 0xE3, 0xE4},
     .payload = {0x11, 0x22, 0x33}},

    {.name = "kind 0x20: the smallest frame, no extension and no payload",
     .frame = {
         0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x00, 0x1B, 0x21, 0x3A, 0x4C, 0x5E, 0x08, 0x00,  // Ethernet II, IPv4
         0x45, 0x00, 0x00, 0x44, 0x00, 0x02, 0x40, 0x00, 0x40, 0x11, 0x89, 0xF3,              // IPv4, 20 bytes, UDP
         0xC0, 0xA8, 0x01, 0x0A, 0xEF, 0x00, 0x00, 0x01,                                      //   addresses
         0xC3, 0x50, 0xC3, 0x51, 0x00, 0x30, 0x00, 0x00,                                      // UDP, 48 bytes
         0x00, 0x00, 0x00, 0x07,                                                              // topic
         0x00, 0x01, 0xFF, 0xFF,                                                              // component, tag
         0x00, 0x00, 0x00, 0x00,                                                              // not interpreted
         0x80, 0x00, 0x00, 0x01,                                                              // sample id, top bit
         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,                                      // timestamp
         0xFF, 0xFF, 0x80, 0x00,                                                              // frame id, count
         0x00, 0x08, 0x00, 0x00,                                                              // block length 8
         0x28, 0x00, 0x00, 0x00,                                                              // flags: 0x20, LE
         0x01, 0x00, 0x00, 0x80,                                                              // status
     },
     .blockOffset = 42,
     .topic = 7,
     .component = 1,
     .applicationTag = 0xFFFF,
     .sampleId = 0x80000001,
     .taiTime = -2,
     .frameId = 0xFFFF,
     .frameCount = 0x8000,
     .kind = 0x20,
     .simulated = false,
     .littleEndian = true,
     .status = -2'147'483'647,
     .extensionIndex = 2,
     .extension = {},
     .payload = {}},

    {.name = "kind 0x00: an 8-byte extension, leading and trailing gaps around the payload",
     .frame = {
         0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x00, 0x1B, 0x21, 0x3A, 0x4C, 0x5E, 0x08, 0x00,  // Ethernet II, IPv4
         0x45, 0x00, 0x00, 0x55, 0x00, 0x03, 0x40, 0x00, 0x40, 0x11, 0x89, 0xE1,              // IPv4, 20 bytes, UDP
         0xC0, 0xA8, 0x01, 0x0A, 0xEF, 0x00, 0x00, 0x01,                                      //   addresses
         0xC3, 0x50, 0xC3, 0x51, 0x00, 0x41, 0x00, 0x00,                                      // UDP, 65 bytes
         0x7F, 0xFF, 0xFF, 0xFF,                                                              // topic
         0x00, 0x2A, 0x00, 0x00,                                                              // component, tag
         0xFF, 0xFF, 0xFF, 0xFF,                                                              // not interpreted
         0x00, 0x00, 0x00, 0x05,                                                              // sample id
         0x17, 0xD7, 0x8F, 0xE5, 0xD3, 0x7A, 0xCD, 0x15,                                      // timestamp
         0x00, 0x00, 0x00, 0x01,                                                              // frame id, count
         0x00, 0x19, 0x00, 0x00,                                                              // block length 25
         0x08, 0x00, 0x00, 0x00,                                                              // flags: 0x00, LE
         0x78, 0x56, 0x34, 0x12,                                                              // status
         0xE1, 0xE2, 0x02, 0x03, 0xE5, 0xE6, 0xE7, 0xE8,                                      // extension, gaps 2, 3
         0xAA, 0xAA,                                                                          // leading gap
         0x01, 0x02, 0x03, 0x04,                                                              // payload
         0xBB, 0xBB, 0xBB,                                                                    // trailing gap
     },
     .blockOffset = 42,
     .topic = INT32_MAX,
     .component = 42,
     .applicationTag = 0,
     .sampleId = 5,
     .taiTime = 1'718'000'000'123'456'789,
     .frameId = 0,
     .frameCount = 1,
     .kind = 0x00,
     .simulated = false,
     .littleEndian = true,
     .status = 0x12345678,
     .extensionIndex = 1,
     .extension = {0xE1, 0xE2, 0x02, 0x03, 0xE5, 0xE6, 0xE7, 0xE8},
     .payload = {0x01, 0x02, 0x03, 0x04}},

    {.name = "kind 0xE0 read like 0x00, behind IPv4 options, with a frame check sequence after the block",
     .frame = {
         0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x00, 0x1B, 0x21, 0x3A, 0x4C, 0x5E, 0x08, 0x00,  // Ethernet II, IPv4
         0x46, 0x00, 0x00, 0x53, 0x00, 0x04, 0x40, 0x00, 0x40, 0x11, 0xF4, 0xDD,              // IPv4, 24 bytes, UDP
         0xC0, 0xA8, 0x01, 0x0A, 0xEF, 0x00, 0x00, 0x01,                                      //   addresses
         0x94, 0x04, 0x00, 0x00,                                                              //   router alert
         0xC3, 0x50, 0xC3, 0x51, 0x00, 0x3B, 0x00, 0x00,                                      // UDP, 59 bytes
         0x80, 0x00, 0x00, 0x00,                                                              // topic
         0xFF, 0xFF, 0x80, 0x01,                                                              // component, tag
         0x01, 0x02, 0x03, 0x04,                                                              // not interpreted
         0x00, 0x00, 0x00, 0x00,                                                              // sample id
         0x00, 0x00, 0x00, 0x00, 0x3B, 0x9A, 0xCA, 0x00,                                      // timestamp
         0x01, 0x00, 0x01, 0x01,                                                              // frame id, count
         0x00, 0x13, 0x00, 0x00,                                                              // block length 19
         0xFF, 0xFF, 0xFF, 0xFF,                                                              // flags: 0xE0, all
         0x00, 0x00, 0x00, 0x00,                                                              // status
         0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,                                      // extension, gaps 0, 1
         0xC0, 0xDE,                                                                          // payload
         0xBB,                                                                                // trailing gap
         0xDE, 0xAD, 0xBE, 0xEF,                                                              // frame check sequence
     },
     .blockOffset = 46,
     .topic = INT32_MIN,
     .component = 0xFFFF,
     .applicationTag = 0x8001,
     .sampleId = 0,
     .taiTime = 1'000'000'000,
     .frameId = 256,
     .frameCount = 257,
     .kind = 0xE0,
     .simulated = true,
     .littleEndian = true,
     .status = 0,
     .extensionIndex = 1,
     .extension = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
     .payload = {0xC0, 0xDE}},
};

// Brings the alternatives of the variant to one type, so that a single comparison serves every
// row; no extension gives an empty vector.
Bytes ExtensionBytes(const PacketData& packet) {
    return std::visit(
        [](const auto& extension) -> Bytes {
            // The choice has to be made at compile time, because `std::monostate` has no `begin`
            // or `end` and the other branch would not compile for it. `std::decay_t` removes the
            // const reference, without which the types would never match.
            if constexpr (std::is_same_v<std::decay_t<decltype(extension)>, std::monostate>) {
                return {};
            } else {
                return Bytes(extension.begin(), extension.end());
            }
        },
        packet.extension);
}

// Each row goes through a decoder of its own, so no row depends on the one before.
TEST(GoldenFrame, DecodesEveryFieldAsTheFormatTableSays) {
    // The lower bounds are opened fully because the rows hold values that are negative when read
    // as signed: sample id 0x80000001 is -2'147'483'647, and one timestamp is -2. The upper bounds
    // keep their defaults.
    const PacketFilter everyPacket{.sampleIdStart = INT32_MIN, .timestampStart = INT64_MIN};
    for (const GoldenFrame& golden : goldenFrames) {
        SCOPED_TRACE(golden.name);
        const auto length = static_cast<std::uint32_t>(golden.frame.size());
        // Equal captured and wire lengths mark the frame as complete; a shorter captured length
        // would stand for a packet cut by the snap length.
        const CapturedFrame captured{
            .bytes = golden.frame.data(), .capturedLength = length, .wireLength = length, .number = 1};
        std::ostringstream messages;
        // The decoder is a temporary and is gone after this statement. The packet stays usable
        // because its payload refers to `golden.frame`, which outlives the loop body.
        const std::optional<PacketData> decoded = PacketDecoder(everyPacket, messages).Decode(captured);
        // An assertion that ends the test, since the lines below read the packet. The rows after a
        // failing one are then not checked.
        ASSERT_TRUE(decoded);
        // Notes are for packets that are passed over, such as those of other protocols, so a
        // decoded frame must leave none.
        EXPECT_EQ(messages.str(), "");

        const PacketData& packet = *decoded;
        EXPECT_EQ(packet.Topic(), golden.topic);
        EXPECT_EQ(packet.Component(), golden.component);
        EXPECT_EQ(packet.ApplicationTag(), golden.applicationTag);
        EXPECT_EQ(packet.SampleId(), golden.sampleId);
        EXPECT_EQ(packet.TaiTime(), golden.taiTime);
        EXPECT_EQ(packet.FrameId(), golden.frameId);
        EXPECT_EQ(packet.FrameCount(), golden.frameCount);
        EXPECT_EQ(packet.Kind(), golden.kind);
        EXPECT_EQ(packet.Simulated(), golden.simulated);
        EXPECT_EQ(packet.LittleEndian(), golden.littleEndian);
        EXPECT_EQ(packet.Status(), golden.status);
        // Checked apart from the bytes, as the index tells a missing extension from one that is
        // merely empty and shows which form was chosen.
        EXPECT_EQ(packet.extension.index(), golden.extensionIndex);
        EXPECT_EQ(ExtensionBytes(packet), golden.extension);
        // Copied into a vector so that a failure prints both sets of bytes. The gap bytes 0xAA and
        // 0xBB would show up here if the gaps were counted wrongly.
        EXPECT_EQ(Bytes(packet.payload.begin(), packet.payload.end()), golden.payload);

        // The header and frame info are the block's first 40 bytes as received, uninterpreted ones too.
        const auto block = golden.frame.begin() + static_cast<std::ptrdiff_t>(golden.blockOffset);
        // This form of `std::equal` takes its length from the first range, so the frame must hold
        // that many bytes from the block on. The rows have at least 40.
        EXPECT_TRUE(std::equal(packet.header.begin(), packet.header.end(), block));
        // The frame info follows the 32 bytes of the header: the flag bytes and the status.
        EXPECT_TRUE(std::equal(packet.frameInfo.begin(), packet.frameInfo.end(), block + 32));
        // The payload is a view into the captured bytes, not a copy.
        if (!packet.payload.empty()) {
            // With the next check this bounds the view on both sides; a copy would lie elsewhere
            // in memory. An empty payload is left out, as its pointer need not point into the
            // frame.
            EXPECT_GE(packet.payload.data(), golden.frame.data());
            EXPECT_LE(packet.payload.data() + packet.payload.size(), golden.frame.data() + golden.frame.size());
        }
    }
}

}  // namespace
