// IPv4 fragments through the packet decoder: joined whatever their order, and the datagrams that cannot
// be joined counted by reason, never decoded.
#include "packetDecoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "torvaFrame.hpp"

namespace {

using namespace zorix::extractor;
using zorix::capture::Bytes;
using zorix::capture::Encapsulate;
using zorix::capture::EncodeTorvaBlock;
using zorix::capture::FragmentDatagram;
using zorix::capture::MakeUdpDatagram;
using zorix::capture::TorvaPacket;

struct Decoded {
    std::uint32_t sampleId = 0;
    Bytes payload;
    std::int64_t captureTime = 0;

    bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Decoded& decoded) {
    return out << "sample " << decoded.sampleId << " (" << decoded.payload.size() << " bytes) at "
               << decoded.captureTime;
}

TorvaPacket Packet(std::uint32_t sampleId, std::size_t payloadBytes) {
    TorvaPacket packet;
    packet.sampleId = sampleId;
    for (std::size_t i = 0; i < payloadBytes; ++i) {
        packet.payload.push_back(static_cast<unsigned char>(sampleId * 31 + i * 7));
    }
    return packet;
}

// The IPv4 datagram of a sample, with the sample id as its identification.
Bytes Datagram(std::uint32_t sampleId, std::size_t payloadBytes = 100) {
    return MakeUdpDatagram(EncodeTorvaBlock(Packet(sampleId, payloadBytes)),
                           {.identification = static_cast<std::uint16_t>(sampleId)});
}

// Fragments of 32 data bytes: a datagram of 100 payload bytes makes five.
std::vector<Bytes> Fragments(std::uint32_t sampleId, std::size_t payloadBytes = 100, std::size_t dataBytes = 32) {
    return FragmentDatagram(Datagram(sampleId, payloadBytes), dataBytes);
}

// What the decoder hands on for each frame, packet k captured at k seconds, and how the run ended.
struct Outcome {
    std::vector<Decoded> decoded;
    std::string messages;
    std::string error;
    ReassemblyStats stats;
};

Outcome Feed(const std::vector<Bytes>& datagrams, const ReassemblyLimits& limits = {}) {
    Outcome run;
    std::ostringstream messages;
    PacketDecoder decoder({}, messages, limits);
    std::uint64_t number = 0;
    try {
        for (const Bytes& datagram : datagrams) {
            ++number;
            const Bytes frame = Encapsulate(datagram);
            const CapturedFrame captured{.bytes = frame.data(),
                                         .capturedLength = static_cast<std::uint32_t>(frame.size()),
                                         .wireLength = static_cast<std::uint32_t>(frame.size()),
                                         .seconds = static_cast<std::int64_t>(number),
                                         .nanosecondPrecision = true,
                                         .number = number};
            if (const auto packet = decoder.Decode(captured)) {
                run.decoded.push_back({packet->SampleId(), Bytes(packet->payload.begin(), packet->payload.end()),
                                       packet->captureTime});
            }
        }
        decoder.Finish();
    } catch (const std::runtime_error& error) {
        run.error = error.what();
    }
    run.messages = messages.str();
    run.stats = decoder.Reassembly();
    return run;
}

Decoded Expected(std::uint32_t sampleId, std::int64_t completedAtPacket, std::size_t payloadBytes = 100) {
    return {sampleId, Packet(sampleId, payloadBytes).payload, completedAtPacket * 1'000'000'000};
}

std::vector<PacketPosition> Packets(std::initializer_list<std::uint64_t> numbers) {
    std::vector<PacketPosition> positions;
    for (const std::uint64_t number : numbers) {
        positions.push_back({0, number});
    }
    return positions;
}

// More fragments, or a fragment offset: the flags and offset field of the IPv4 header.
bool IsFragment(const Bytes& datagram) { return (datagram[6] & 0x3F) != 0 || datagram[7] != 0; }

std::uint64_t DroppedDatagrams(const ReassemblyStats& stats) {
    std::uint64_t dropped = 0;
    for (const auto& drops : stats.dropped) {
        dropped += drops.datagrams;
    }
    return dropped;
}

TEST(Ipv4Reassembly, JoinsFragmentsInWhateverOrderTheyCome) {
    const std::vector<Bytes> a = Fragments(1);
    const std::vector<Bytes> b = Fragments(2);
    ASSERT_EQ(a.size(), 5u);
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;
        std::vector<Decoded> decoded;  // in the order the datagrams complete, at their last fragment
    };
    const Case cases[] = {
        {"in order", {a[0], a[1], a[2], a[3], a[4]}, {Expected(1, 5)}},
        {"reversed", {a[4], a[3], a[2], a[1], a[0]}, {Expected(1, 5)}},
        {"shuffled", {a[2], a[4], a[0], a[3], a[1]}, {Expected(1, 5)}},
        {"interleaved with another datagram and whole ones",
         {a[1], b[4], Datagram(3), a[0], b[0], b[1], a[4], b[3], a[3], b[2], Datagram(4), a[2]},
         {Expected(3, 3), Expected(2, 10), Expected(4, 11), Expected(1, 12)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Feed(c.datagrams);
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.decoded, c.decoded);
        EXPECT_EQ(run.messages, "");
        EXPECT_EQ(DroppedDatagrams(run.stats), 0u);
    }
}

TEST(Ipv4Reassembly, AJumboDatagramGivesTheSamePayloadAsWhenItCameWhole) {
    // 20 IPv4 + 8 UDP + 48 TORVA header bytes + 8924 payload bytes: 9,000 bytes, in fragments of an MTU of 1500.
    const Bytes jumbo = Datagram(9, 8924);
    ASSERT_EQ(jumbo.size(), 9000u);
    std::vector<Bytes> fragments = FragmentDatagram(jumbo, 1480);
    ASSERT_EQ(fragments.size(), 7u);
    std::reverse(fragments.begin(), fragments.end());

    const Outcome whole = Feed({jumbo});
    const Outcome joined = Feed(fragments);
    ASSERT_EQ(whole.decoded.size(), 1u);
    ASSERT_EQ(joined.decoded.size(), 1u);
    EXPECT_EQ(joined.decoded[0].payload, whole.decoded[0].payload);
    EXPECT_EQ(joined.stats.reassembled, 1u);
    EXPECT_EQ(joined.stats.joinedFragments, 7u);
    EXPECT_EQ(joined.stats.droppedFragments, 0u);
}

TEST(Ipv4Reassembly, DatagramsThatCannotBeJoinedAreCountedAndNeverDecoded) {
    const std::vector<Bytes> a = Fragments(1);
    const std::vector<Bytes> wider = Fragments(1, 100, 48);  // the same datagram cut at other places
    Bytes duplicate = a[2];
    Bytes misaligned = a[1];
    misaligned.erase(misaligned.end() - 3, misaligned.end());
    misaligned[3] -= 3;  // total length
    Bytes shorterEnd = a[4];
    shorterEnd.erase(shorterEnd.end() - 4, shorterEnd.end());
    shorterEnd[3] -= 4;
    Bytes beyondLargest = a[4];
    beyondLargest[6] = 0x1F;  // the largest fragment offset: the datagram would exceed 65,535 bytes
    beyondLargest[7] = 0xFF;
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;
        DropReason reason;
        std::vector<PacketPosition> firstFragments;
    };
    const Case cases[] = {
        {"one fragment missing", {a[0], a[1], a[3], a[4]}, DropReason::incomplete, Packets({1})},
        {"overlapping fragments", {a[0], a[1], wider[1], a[2], a[3], a[4]}, DropReason::overlapping, Packets({1})},
        {"a fragment twice", {a[3], a[2], duplicate, a[0], a[1], a[4]}, DropReason::overlapping, Packets({1})},
        {"a fragment of a length that is not a multiple of 8", {a[0], misaligned, a[2], a[3], a[4]},
         DropReason::malformed, Packets({1})},
        {"two last fragments", {a[4], a[0], shorterEnd, a[1], a[2], a[3]}, DropReason::malformed, Packets({1})},
        {"beyond 65,535 bytes", {Datagram(5), a[0], beyondLargest}, DropReason::malformed, Packets({2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Feed(c.datagrams);
        EXPECT_EQ(run.error, "");
        EXPECT_TRUE(std::none_of(run.decoded.begin(), run.decoded.end(),
                                 [](const Decoded& decoded) { return decoded.sampleId == 1; }));
        // The fragments after the drop join the dropped datagram: nothing else is counted.
        EXPECT_EQ(DroppedDatagrams(run.stats), 1u);
        EXPECT_EQ(run.stats[c.reason].datagrams, 1u);
        EXPECT_EQ(run.stats[c.reason].firstFragments, c.firstFragments);
        // Every fragment is counted once: into the datagram joined, or as dropped.
        EXPECT_EQ(run.stats.joinedFragments, 0u);
        EXPECT_EQ(run.stats.droppedFragments, std::count_if(c.datagrams.begin(), c.datagrams.end(), IsFragment));
    }
}

TEST(Ipv4Reassembly, PendingDatagramsStayWithinTheirLimits) {
    const std::vector<Bytes> a = Fragments(1);
    const std::vector<Bytes> b = Fragments(2);

    // Five packets after its first fragment, a datagram is given up; its late fragments start another.
    const Outcome expired = Feed({a[0], a[1], Datagram(3), b[0], Datagram(4), b[1], a[2], a[3], a[4]},
                             {.pendingPackets = 5});
    EXPECT_EQ(expired.decoded, (std::vector<Decoded>{Expected(3, 3), Expected(4, 5)}));
    EXPECT_EQ(expired.stats[DropReason::expired].firstFragments, Packets({1}));
    EXPECT_EQ(expired.stats[DropReason::incomplete].firstFragments, Packets({4, 7}));

    // Room for about two pending datagrams of a 9,000-byte datagram's fragments: the oldest go first.
    std::vector<Bytes> firstFragments;
    for (std::uint32_t sample = 10; sample < 16; ++sample) {
        firstFragments.push_back(FragmentDatagram(Datagram(sample, 8924), 1480)[0]);
    }
    const Outcome evicted = Feed(firstFragments, {.pendingBytes = 5000});
    EXPECT_EQ(evicted.stats[DropReason::evicted].firstFragments, Packets({1, 2, 3, 4}));
    EXPECT_EQ(evicted.stats[DropReason::incomplete].firstFragments, Packets({5, 6}));

    // The positions listed are bounded; the count is not.
    std::vector<Bytes> lonely;
    for (std::uint32_t sample = 100; sample < 130; ++sample) {
        lonely.push_back(Fragments(sample)[0]);
    }
    const Outcome many = Feed(lonely);
    EXPECT_EQ(many.stats[DropReason::incomplete].datagrams, 30u);
    EXPECT_EQ(many.stats[DropReason::incomplete].firstFragments.size(), ReassemblyStats::positionsKept);
}

TEST(Ipv4Reassembly, FragmentsAreCheckedLikeWholePackets) {
    const std::vector<Bytes> a = Fragments(1);

    // Ethernet pads short frames; the padding after a fragment's total length is not data.
    Bytes padded = a[4];
    padded.resize(padded.size() + 12, 0xEE);
    EXPECT_EQ(Feed({a[0], a[1], a[2], a[3], padded}).decoded, (std::vector<Decoded>{Expected(1, 5)}));

    // Fragments of other protocols are noted and skipped, whatever their size.
    std::vector<Bytes> icmp = a;
    for (Bytes& fragment : icmp) {
        fragment[9] = 1;
    }
    const Outcome notUdp = Feed(icmp);
    EXPECT_EQ(notUdp.error, "");
    EXPECT_TRUE(notUdp.decoded.empty());
    std::string fiveNotes;
    for (int i = 0; i < 5; ++i) {
        fiveNotes += "Found ip packet with protocol: 1\n";
    }
    EXPECT_EQ(notUdp.messages, fiveNotes);

    Bytes beyondCapture = a[2];
    beyondCapture[3] += 1;
    EXPECT_EQ(Feed({a[0], beyondCapture}).error,
              "packet 2 of the capture is inconsistent: its IPv4 fragment of 53 bytes reaches beyond the 52 bytes "
              "that were captured");
    Bytes shortHeader = a[2];
    shortHeader[0] = 0x44;
    EXPECT_EQ(Feed({shortHeader}).error,
              "packet 1 of the capture is inconsistent: its IPv4 header claims a fragment of 52 bytes with a header "
              "of 16 bytes");

    // Joined, a datagram is judged whole: too small to carry a TORVA block.
    Bytes tiny(20 + 8 + 30, 0);
    tiny[0] = 0x45;
    tiny[3] = static_cast<unsigned char>(tiny.size());
    tiny[9] = 17;
    EXPECT_EQ(Feed(FragmentDatagram(tiny, 16)).error, "packet too small");
}

}  // namespace
