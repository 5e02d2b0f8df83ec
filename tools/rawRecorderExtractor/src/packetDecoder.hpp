// Checks captured frames and decodes the TORVA blocks their UDP datagrams carry, joining IPv4 fragments
// into their datagrams on the way.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <stdexcept>

#include "byteReader.hpp"
#include "ipv4Reassembler.hpp"
#include "linkLayer.hpp"
#include "packetData.hpp"

namespace zorix::extractor {

// Which packets reach the camera writer; both ranges include their bounds.
struct PacketFilter {
    std::int32_t sampleIdStart = 0;
    std::int32_t sampleIdStop = std::numeric_limits<std::int32_t>::max();
    std::int64_t timestampStart = 0;
    std::int64_t timestampStop = std::numeric_limits<std::int64_t>::max();
};

// What the capture library says about one record of a capture file.
struct CapturedFrame {
    const unsigned char* bytes = nullptr;
    std::uint32_t capturedLength = 0;
    std::uint32_t wireLength = 0;
    std::int64_t seconds = 0;
    std::int64_t fraction = 0;  // microseconds, or nanoseconds with a nanosecond-precision capture
    bool nanosecondPrecision = false;
    std::uint64_t number = 0;  // position of the record in its input, counted from 1
    std::size_t input = 0;     // the input it was read from, counted from 0 in the order given
    LinkLayer link = LinkLayer::ethernet;
};

// What became of the packets read (the records of the captures). Every packet counts once: as decoded,
// as skipped for one reason, or as a UDP fragment (a datagram joined from fragments is then decoded or
// skipped as one more packet).
struct DecodeStats {
    std::uint64_t packetsRead = 0;
    std::uint64_t decoded = 0;            // TORVA packets handed on
    std::uint64_t notIpv4 = 0;            // skipped: no IPv4 after a link header other than Ethernet's
    std::uint64_t notUdp = 0;             // skipped: another IP protocol
    std::uint64_t outsideSampleIds = 0;   // skipped by the sample id range
    std::uint64_t outsideTimestamps = 0;  // skipped by the time range
    std::uint64_t udpFragments = 0;       // handed to the reassembly
};

class PacketDecoder {
public:
    // Notes about unusual packets go to `messages`.
    PacketDecoder(const PacketFilter& filter, std::ostream& messages, const ReassemblyLimits& limits = {});

    // Returns the decoded packet, or nothing when the frame is skipped: not UDP, filtered out, or a
    // fragment of a datagram that is not complete yet. The payload of a packet joined from fragments
    // stays valid until the next call. Throws std::runtime_error for a frame that cannot be decoded;
    // nothing beyond the captured bytes is ever read.
    std::optional<PacketData> Decode(const CapturedFrame& frame);

    // Ends the run: datagrams still incomplete count as dropped.
    void Finish() { reassembler.Finish(); }

    const ReassemblyStats& Reassembly() const { return reassembler.Stats(); }
    const DecodeStats& Stats() const { return stats; }

private:
    std::optional<PacketData> DecodeFragment(const ByteReader& ipv4Packet, const CapturedFrame& frame);
    std::optional<PacketData> DecodeDatagram(const ByteReader& ipv4Packet, const CapturedFrame& frame);
    // The UDP payload of an IPv4 packet, or nothing (and a note) for another protocol.
    std::optional<ByteReader> UdpPayload(const ByteReader& ipv4Packet);
    // Whether the filter lets the block through, by its sample id (compared as signed) and TAI timestamp.
    bool Selected(const ByteReader& block);

    PacketFilter filter;
    std::ostream& messages;
    Ipv4Reassembler reassembler;
    DecodeStats stats;
};

}  // namespace zorix::extractor
