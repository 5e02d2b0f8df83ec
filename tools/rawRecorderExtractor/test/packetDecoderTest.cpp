/*
 * Runs synthetic TORVA frames through PacketDecoder and pins down which yield a packet, which are
 * noted and skipped, and which are refused with an exception. The builders of zorix::capture
 * produce the bytes; tests then cut them short, patch single bytes or change the link header.
 * Decode puts the bytes into a CapturedFrame with a fixed time and number, runs a fresh decoder
 * and returns packet, notes and exception text side by side, so these outcomes can be checked
 * alike. The tests share no state. Their expected sizes rest on a 40-byte block header behind 20
 * bytes of IPv4 and 8 of UDP.
 */
#include "packetDecoder.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "torvaFrame.hpp"

namespace {

using namespace zorix::extractor;
using zorix::capture::Bytes;
using zorix::capture::Encapsulate;
using zorix::capture::EncodeTorvaBlock;
using zorix::capture::IpFraming;
using zorix::capture::Link;
using zorix::capture::MakeUdpDatagram;
using zorix::capture::TorvaPacket;
using zorix::capture::WrapInUdp;

// A skipped frame has no packet but a note in messages; a refused one has no packet but the
// exception text in error.
struct Decoded {
    std::optional<PacketData> packet;
    std::string messages;
    std::string error;
};

// A capturedLength of 0 stands for the whole frame. The wire length stays the size of the frame,
// so another value, such as 81 for a frame of 82 bytes, imitates a capture that was cut off.
Decoded Decode(const Bytes& frame, const PacketFilter& filter = {}, std::uint32_t capturedLength = 0,
               bool nanosecondPrecision = true, LinkLayer link = LinkLayer::ethernet) {
    Decoded result;
    std::ostringstream messages;
    // The fixed values come back in the expectations: second 10 and fraction 5 as the capture time
    // 10'000'000'005, number 7 as "packet 7" in an error text.
    const CapturedFrame captured{.bytes = frame.data(),
                                 .capturedLength = capturedLength ? capturedLength : static_cast<std::uint32_t>(frame.size()),
                                 .wireLength = static_cast<std::uint32_t>(frame.size()),
                                 .seconds = 10,
                                 .fraction = 5,
                                 .nanosecondPrecision = nanosecondPrecision,
                                 .number = 7,
                                 .link = link};
    try {
        // Only std::runtime_error counts as a refusal; an exception of another type leaves this
        // function and fails the test.
        result.packet = PacketDecoder(filter, messages).Decode(captured);
    } catch (const std::runtime_error& error) {
        result.error = error.what();
    }
    // Taken after the try block, so that notes made before an exception are kept as well.
    result.messages = messages.str();
    return result;
}

Decoded DecodeOn(LinkLayer link, const Bytes& frame) { return Decode(frame, {}, 0, true, link); }

Bytes UdpFrame(const TorvaPacket& packet, const IpFraming& framing = {}) {
    return WrapInUdp(EncodeTorvaBlock(packet), framing);
}

// Kind 0x20 adds nothing behind the 40 header bytes, which makes this the smallest block the
// decoder accepts.
TorvaPacket NoPayloadPacket() {
    TorvaPacket packet;
    packet.kind = 0x20;
    return packet;
}

TEST(PacketDecoder, DecodesEveryHeaderField) {
    // The values differ from one another, and some are negative or have their top bit set (-5,
    // 0xBEEF, 0xFFFE), so that a swapped, truncated or wrongly signed field shows up.
    TorvaPacket packet;
    packet.topic = -5;
    packet.component = 0xBEEF;
    packet.applicationTag = 0x1234;
    packet.sampleId = 77;
    packet.taiTime = 1'234'567'890'123'456'789;
    packet.frameId = 0xFFFE;
    packet.frameCount = 3;
    packet.simulated = true;
    packet.littleEndian = true;
    packet.status = -2;
    packet.payload = {1, 2, 3, 4};

    const Bytes frame = UdpFrame(packet);
    const auto decoded = Decode(frame);
    ASSERT_TRUE(decoded.packet) << decoded.error;
    const PacketData& data = *decoded.packet;
    EXPECT_EQ(data.Topic(), -5);
    EXPECT_EQ(data.Component(), 0xBEEF);
    EXPECT_EQ(data.ApplicationTag(), 0x1234);
    EXPECT_EQ(data.SampleId(), 77u);
    EXPECT_EQ(data.TaiTime(), 1'234'567'890'123'456'789);
    EXPECT_EQ(data.FrameId(), 0xFFFE);
    EXPECT_EQ(data.FrameCount(), 3);
    // The kind was not set above: a TorvaPacket starts out as kind 0x00, and extension index 1
    // below belongs to that kind.
    EXPECT_EQ(data.Kind(), 0x00);
    EXPECT_TRUE(data.Simulated());
    EXPECT_TRUE(data.LittleEndian());
    EXPECT_EQ(data.Status(), -2);
    EXPECT_EQ(data.extension.index(), 1u);
    EXPECT_EQ(Bytes(data.payload.begin(), data.payload.end()), packet.payload);
    EXPECT_EQ(data.captureTime, 10'000'000'005);
}

TEST(PacketDecoder, CaptureTimeFollowsThePrecisionOfTheCapture) {
    const Bytes frame = UdpFrame(NoPayloadPacket());
    // The fraction 5 counts microseconds in the first capture and nanoseconds in the second: 10 s
    // + 5 us is 10'000'005'000 ns, 10 s + 5 ns is 10'000'000'005 ns.
    EXPECT_EQ(Decode(frame, {}, 0, false).packet->captureTime, 10'000'005'000);
    EXPECT_EQ(Decode(frame, {}, 0, true).packet->captureTime, 10'000'000'005);
}

TEST(PacketDecoder, PayloadByKind) {
    struct Case {
        const char* name;
        TorvaPacket packet;
        // Position of the alternative that the extension holds: 0 for kind 0x80, 1 for 0x00 and
        // 0x40, 2 for 0x20.
        std::size_t extensionIndex;
        Bytes payload;
    };
    TorvaPacket shortExtension;
    shortExtension.kind = 0x80;
    shortExtension.payload = {9, 8, 7};
    // Without payload the block length is 12, the least this kind can have. It gives an empty
    // payload, not an error; 11 is refused in a later test.
    TorvaPacket emptyShortExtension;
    emptyShortExtension.kind = 0x80;
    // The decoder has to drop the 3 bytes before and the 5 bytes after the payload and return the
    // 6 bytes between them.
    TorvaPacket withGaps;
    withGaps.kind = 0x00;
    withGaps.leadingGap = 3;
    withGaps.trailingGap = 5;
    withGaps.payload = {1, 2, 3, 4, 5, 6};
    TorvaPacket otherKind = withGaps;
    otherKind.kind = 0x40;
    const Case cases[] = {
        {"0x80", shortExtension, 0, {9, 8, 7}},
        {"0x80 with block length 12", emptyShortExtension, 0, {}},
        {"0x20", NoPayloadPacket(), 2, {}},
        {"0x00 with gaps", withGaps, 1, {1, 2, 3, 4, 5, 6}},
        {"0x40 like 0x00", otherKind, 1, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = UdpFrame(c.packet);
        const auto decoded = Decode(frame);
        ASSERT_TRUE(decoded.packet) << decoded.error;
        EXPECT_EQ(decoded.packet->extension.index(), c.extensionIndex);
        EXPECT_EQ(Bytes(decoded.packet->payload.begin(), decoded.packet->payload.end()), c.payload);
    }
}

TEST(PacketDecoder, RejectsFramesThatCannotHoldABlock) {
    const Bytes smallest = UdpFrame(NoPayloadPacket());
    // 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and 40 of block make 82.
    ASSERT_EQ(smallest.size(), 82u);
    EXPECT_TRUE(Decode(smallest).packet);
    // Decode takes both lengths from the shortened vector, so this is a short frame and not an
    // incomplete capture.
    EXPECT_EQ(Decode(Bytes(smallest.begin(), smallest.end() - 1)).error, "packet too small");

    // 15 words of 4 bytes are the longest IPv4 header, 60 bytes, which moves the limit from 82 to
    // 122. A fixed limit of 82 would let the cut frame of 121 bytes through.
    const Bytes longIpHeader = UdpFrame(NoPayloadPacket(), {.ipHeaderWords = 15});
    ASSERT_EQ(longIpHeader.size(), 122u);
    EXPECT_TRUE(Decode(longIpHeader).packet);
    EXPECT_EQ(Decode(Bytes(longIpHeader.begin(), longIpHeader.end() - 1)).error, "packet too small");

    // All 82 bytes are there, but 81 are declared as captured against 82 on the wire. That is
    // reported with a message of its own.
    EXPECT_EQ(Decode(smallest, {}, 81).error,
              "raw converter does not handle incomplete captures, all bytes of each packet are needed");
}

TEST(PacketDecoder, NotesAndSkipsPacketsThatAreNotUdp) {
    const auto tcp = Decode(zorix::capture::MakeTcpFrame(60));
    EXPECT_FALSE(tcp.packet);
    EXPECT_EQ(tcp.messages, "Found ip packet with protocol: 6\n");

    const auto icmp = Decode(UdpFrame(NoPayloadPacket(), {.protocol = 1}));
    EXPECT_EQ(icmp.messages, "Found ip packet with protocol: 1\n");

    const auto arp = Decode(zorix::capture::MakeArpFrame(82));
    EXPECT_FALSE(arp.packet);
    // Two notes in this order: the EtherType is judged first, then the byte at the protocol
    // position, which reads 0 in this frame.
    EXPECT_EQ(arp.messages, "Found non ipv4 packet\nFound ip packet with protocol: 0\n");

    // A frame that is not IPv4 is still judged by its protocol byte.
    const auto notIpv4ButUdp = Decode(UdpFrame(NoPayloadPacket(), {.etherType = 0x86DD}));
    EXPECT_TRUE(notIpv4ButUdp.packet);
    EXPECT_EQ(notIpv4ButUdp.messages, "Found non ipv4 packet\n");
}

TEST(PacketDecoder, FiltersIncludeTheirBounds) {
    struct Case {
        std::uint32_t sampleId;
        std::int64_t taiTime;
        PacketFilter filter;
        bool passes;
    };
    const std::int64_t t = 5'000'000'000;
    // Sample ids are compared as signed 32-bit numbers: 2147483647 passes the default filter,
    // while 2147483648 becomes -2147483648 and falls below its lower bound. A start of INT32_MIN
    // lets it in, as the last case shows. Equal start and stop leave exactly one value.
    const Case cases[] = {
        {0, 0, {}, true},
        {2147483647, INT64_MAX, {}, true},
        {2147483648u, t, {}, false},  // counts as negative
        {5, t, {.sampleIdStart = 5, .sampleIdStop = 5}, true},
        {4, t, {.sampleIdStart = 5, .sampleIdStop = 5}, false},
        {6, t, {.sampleIdStart = 5, .sampleIdStop = 5}, false},
        {1, t, {.timestampStart = t, .timestampStop = t}, true},
        {1, t + 1, {.timestampStop = t}, false},
        {1, t - 1, {.timestampStart = t}, false},
        {1, -1, {}, false},
        {0x80000000u, t, {.sampleIdStart = INT32_MIN}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "sample id " << c.sampleId << ", time " << c.taiTime);
        TorvaPacket packet = NoPayloadPacket();
        packet.sampleId = c.sampleId;
        packet.taiTime = c.taiTime;
        EXPECT_EQ(Decode(UdpFrame(packet), c.filter).packet.has_value(), c.passes);
    }
}

TEST(PacketDecoder, RefusesLengthsThatReachBeyondTheCapturedBytes) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::uint16_t blockLength;
        std::uint8_t leadingGap;
        std::uint8_t trailingGap;
    };
    // The payload length is the block length less 12 for 0x80, and less 16 and both gaps for 0x00.
    // With 10 payload bytes in the frame, 8 + 4 + 11 claims 11 of them, a 0x80 block length of 11
    // gives -1, and 16 + 10 with a gap of 200 gives -190. In unsigned arithmetic the negative
    // results would turn into huge lengths.
    const Case cases[] = {
        {"0x80 one byte too long", 0x80, 8 + 4 + 11, 0, 0},
        {"0x80 wrapping below zero", 0x80, 11, 0, 0},
        {"0x00 wrapping below zero", 0x00, 0, 0, 0},
        {"0x00 gaps larger than the block", 0x00, 16 + 10, 200, 0},
        {"0x00 one byte too long", 0x00, 16 + 11, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TorvaPacket packet;
        packet.kind = c.kind;
        packet.payload = Bytes(10, 1);
        packet.blockLengthOverride = c.blockLength;
        Bytes frame = UdpFrame(packet);
        // The gaps go into bytes 2 and 3 of the extension, which starts at block offset 40, after
        // the frame is built. The frame thus keeps its size while the extension claims the gaps.
        if (c.kind == 0x00) {
            frame[42 + 40 + 2] = c.leadingGap;
            frame[42 + 40 + 3] = c.trailingGap;
        }
        const auto decoded = Decode(frame);
        EXPECT_FALSE(decoded.packet);
        EXPECT_NE(decoded.error.find("packet 7 of the capture is inconsistent"), std::string::npos) << decoded.error;
    }

    // The extension itself must have been captured.
    TorvaPacket packet = NoPayloadPacket();
    Bytes frame = UdpFrame(packet);
    frame[42 + 32] = 0x00;  // now kind 0x00, which needs 8 extension bytes the frame does not hold
    // A 0x00 extension takes block offsets 40 up to 48, but the frame ends at 40; the text names
    // the end that was needed.
    EXPECT_NE(Decode(frame).error.find("extension ends at block offset 48"), std::string::npos);
}

TEST(PacketDecoder, WalksEveryLinkLayerToTheSamePacket) {
    TorvaPacket packet;
    packet.sampleId = 42;
    packet.payload = {1, 2, 3, 4, 5, 6};
    // One datagram serves all cases, so that just the link header differs and the same packet has
    // to come out.
    const Bytes datagram = MakeUdpDatagram(EncodeTorvaBlock(packet));
    struct Case {
        const char* name;
        LinkLayer link;
        Bytes frame;
    };
    const Case cases[] = {
        {"Ethernet", LinkLayer::ethernet, Encapsulate(datagram)},
        {"Ethernet, 802.1Q", LinkLayer::ethernet, Encapsulate(datagram, {.vlanTags = {0x8100}})},
        {"Ethernet, 802.1ad then 802.1Q", LinkLayer::ethernet, Encapsulate(datagram, {.vlanTags = {0x88A8, 0x8100}})},
        {"Linux cooked v1", LinkLayer::linuxCooked, Encapsulate(datagram, {.link = Link::linuxCooked})},
        {"Linux cooked v1, 802.1Q", LinkLayer::linuxCooked,
         Encapsulate(datagram, {.link = Link::linuxCooked, .vlanTags = {0x8100}})},
        {"Linux cooked v2", LinkLayer::linuxCooked2, Encapsulate(datagram, {.link = Link::linuxCooked2})},
        {"Linux cooked v2, 802.1ad", LinkLayer::linuxCooked2,
         Encapsulate(datagram, {.link = Link::linuxCooked2, .vlanTags = {0x88A8}})},
        {"raw IP", LinkLayer::rawIp, datagram},
        {"raw IPv4", LinkLayer::rawIpv4, datagram},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = DecodeOn(c.link, c.frame);
        ASSERT_TRUE(decoded.packet) << decoded.error;
        EXPECT_EQ(decoded.packet->SampleId(), 42u);
        EXPECT_EQ(Bytes(decoded.packet->payload.begin(), decoded.packet->payload.end()), packet.payload);
        // Stepping over VLAN tags must not leave a note.
        EXPECT_EQ(decoded.messages, "");
    }
}

TEST(PacketDecoder, FramesThatAreNotIpv4AreNotedAndSkippedExceptOnEthernet) {
    const Bytes datagram = MakeUdpDatagram(EncodeTorvaBlock(NoPayloadPacket()));
    Bytes ipv6Like = datagram;
    // The upper half of the first byte is the IP version. Raw IP has no EtherType, so this byte
    // alone marks the datagram as not IPv4; the protocol byte still says UDP.
    ipv6Like[0] = 0x60;
    struct Case {
        const char* name;
        LinkLayer link;
        Bytes frame;
        bool decoded;
    };
    // Two VLAN tags are walked on the way to the IPv4 header, but the case with a third one counts
    // as a frame that is not IPv4.
    const Case cases[] = {
        // On Ethernet the protocol byte decides, tagged or not, as it always has.
        {"Ethernet, 802.1Q, IPv6", LinkLayer::ethernet,
         Encapsulate(datagram, {.etherType = 0x86DD, .vlanTags = {0x8100}}), true},
        {"Linux cooked v1, IPv6", LinkLayer::linuxCooked,
         Encapsulate(datagram, {.link = Link::linuxCooked, .etherType = 0x86DD}), false},
        {"Linux cooked v2, ARP", LinkLayer::linuxCooked2,
         Encapsulate(datagram, {.link = Link::linuxCooked2, .etherType = 0x0806}), false},
        {"Linux cooked v2, a third tag", LinkLayer::linuxCooked2,
         Encapsulate(datagram, {.link = Link::linuxCooked2, .vlanTags = {0x88A8, 0x8100, 0x8100}}), false},
        {"raw IP, version 6", LinkLayer::rawIp, ipv6Like, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = DecodeOn(c.link, c.frame);
        EXPECT_EQ(decoded.packet.has_value(), c.decoded) << decoded.error;
        // The note is the same for decoded and skipped frames, and no second note about the
        // protocol follows it.
        EXPECT_EQ(decoded.messages, "Found non ipv4 packet\n");
    }
}

TEST(PacketDecoder, SizesCountFromTheIpv4HeaderOfEveryLinkLayer) {
    const Bytes smallest = MakeUdpDatagram(EncodeTorvaBlock(NoPayloadPacket()));
    // 20 bytes of IPv4, 8 of UDP and 40 of block.
    ASSERT_EQ(smallest.size(), 68u);
    struct Case {
        const char* name;
        LinkLayer link;
        zorix::capture::LinkFraming framing;
        std::size_t linkBytes;
    };
    const Case cases[] = {
        {"Ethernet", LinkLayer::ethernet, {}, 14},
        {"Ethernet, two tags", LinkLayer::ethernet, {.vlanTags = {0x88A8, 0x8100}}, 22},
        {"Linux cooked v1", LinkLayer::linuxCooked, {.link = Link::linuxCooked}, 16},
        {"Linux cooked v2", LinkLayer::linuxCooked2, {.link = Link::linuxCooked2}, 20},
        {"raw IP", LinkLayer::rawIp, {.link = Link::rawIp}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = Encapsulate(smallest, c.framing);
        // Each VLAN tag adds 4 bytes: two tags make 14 + 8 = 22 link bytes and a smallest frame of
        // 90.
        ASSERT_EQ(frame.size(), c.linkBytes + 68);
        EXPECT_TRUE(DecodeOn(c.link, frame).packet);
        // One byte less leaves 67 from the IPv4 header on, which is too few behind any of these
        // link headers.
        EXPECT_EQ(DecodeOn(c.link, Bytes(frame.begin(), frame.end() - 1)).error, "packet too small");
        // Shorter than the link header and its tags: refused alike, never read beyond.
        const std::size_t cut = c.linkBytes > 0 ? c.linkBytes - 1 : 0;
        // This leaves 13 bytes for plain Ethernet and 21 with two tags; raw IP has no link header,
        // so its case is the empty frame.
        EXPECT_EQ(DecodeOn(c.link, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut))).error,
                  "packet too small");
    }
}

}  // namespace
