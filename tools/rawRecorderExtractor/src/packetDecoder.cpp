#include "packetDecoder.hpp"

#include <ostream>

#include <fmt/format.h>

#include "byteReader.hpp"

namespace zorix::extractor {
namespace {

// The headers between the link layer and the TORVA block, as offsets from each header's first byte and
// widths. Multi-byte fields are big-endian.
namespace ipv4 {
constexpr std::size_t versionAndHeaderLength = 0;  // the low four bits count the header in 32-bit words
constexpr std::size_t totalLength = 2;
constexpr std::size_t identification = 4;
constexpr std::size_t flagsAndFragmentOffset = 6;
constexpr std::size_t protocol = 9;
constexpr std::size_t source = 12;
constexpr std::size_t destination = 16;
constexpr std::size_t smallestHeaderWidth = 20;
constexpr std::uint16_t moreFragments = 0x2000;
constexpr std::uint16_t fragmentOffset = 0x1FFF;  // in units of 8 bytes
constexpr std::size_t fragmentOffsetUnit = 8;
constexpr std::uint8_t protocolUdp = 17;
}  // namespace ipv4

namespace udp {
constexpr std::size_t headerWidth = 8;
}  // namespace udp

// The shortest datagram that can carry a TORVA block: the shortest IPv4 header, and a block up to its
// extension.
constexpr std::size_t smallestDatagram = ipv4::smallestHeaderWidth + udp::headerWidth + torva::extension;

void RequireLength(std::size_t length, std::size_t needed) {
    if (length < needed) {
        throw std::runtime_error("packet too small");
    }
}

std::size_t HeaderWidth(const ByteReader& ipv4Packet) {
    return (ipv4Packet.Byte(ipv4::versionAndHeaderLength) & 0x0F) * 4u;
}

void NoteProtocol(std::uint8_t protocol, std::ostream& messages) {
    messages << "Found ip packet with protocol: " << static_cast<unsigned>(protocol) << '\n';
}


bool IsFragment(const ByteReader& frame, std::size_t ipv4Offset) {
    constexpr std::uint16_t fragmentBits = ipv4::moreFragments | ipv4::fragmentOffset;
    return frame.Size() >= ipv4Offset + ipv4::smallestHeaderWidth &&
           (frame.Big16(ipv4Offset + ipv4::flagsAndFragmentOffset) & fragmentBits) != 0;
}

// A fragment's data is bounded by its total length, since a frame may carry padding after it.
Ipv4Fragment ReadFragment(const ByteReader& ipv4Packet, const CapturedFrame& frame) {
    const std::size_t headerWidth = HeaderWidth(ipv4Packet);
    const std::size_t totalLength = ipv4Packet.Big16(ipv4::totalLength);
    if (headerWidth < ipv4::smallestHeaderWidth || totalLength < headerWidth) {
        throw std::runtime_error(fmt::format(
            "packet {} of the capture is inconsistent: its IPv4 header claims a fragment of {} bytes with a "
            "header of {} bytes",
            frame.number, totalLength, headerWidth));
    }
    if (totalLength > ipv4Packet.Size()) {
        throw std::runtime_error(fmt::format(
            "packet {} of the capture is inconsistent: its IPv4 fragment of {} bytes reaches beyond the {} bytes "
            "that were captured",
            frame.number, totalLength, ipv4Packet.Size()));
    }
    const std::uint16_t flags = ipv4Packet.Big16(ipv4::flagsAndFragmentOffset);
    return {
        .key = {.source = ipv4Packet.Big32(ipv4::source),
                .destination = ipv4Packet.Big32(ipv4::destination),
                .identification = ipv4Packet.Big16(ipv4::identification),
                .protocol = ipv4Packet.Byte(ipv4::protocol)},
        .offset = (flags & ipv4::fragmentOffset) * ipv4::fragmentOffsetUnit,
        .moreFragments = (flags & ipv4::moreFragments) != 0,
        .header = ipv4Packet.View(0, headerWidth),
        .data = ipv4Packet.View(headerWidth, totalLength - headerWidth),
        .position = {.input = frame.input, .number = frame.number},
    };
}

// The extension and payload lengths come from the block itself, so a damaged block can claim bytes
// that were never captured: the reader refuses them, and the error names the packet.
template <std::size_t Width>
std::array<unsigned char, Width> ReadExtension(const ByteReader& block, std::uint64_t packetNumber) {
    try {
        return block.Copy<Width>(torva::extension);
    } catch (const ReadBeyondEnd& beyond) {
        throw std::runtime_error(fmt::format(
            "packet {} of the capture is inconsistent: its TORVA extension ends at block offset {}, beyond the {} "
            "bytes of the block that were captured",
            packetNumber, beyond.End(), beyond.Available()));
    }
}

std::span<const unsigned char> ReadPayload(const ByteReader& block, std::size_t start, std::uint16_t length,
                                           std::uint64_t packetNumber) {
    try {
        return block.View(start, length);
    } catch (const ReadBeyondEnd& beyond) {
        throw std::runtime_error(fmt::format(
            "packet {} of the capture is inconsistent: its TORVA payload of {} bytes at block offset {} reaches "
            "beyond the {} bytes of the block that were captured",
            packetNumber, beyond.Count(), beyond.Offset(), beyond.Available()));
    }
}

// The block length counts from the frame info to the end of the block. The difference is taken in
// 16-bit arithmetic, so a block that claims too few bytes wraps to a length beyond the capture.
std::uint16_t PayloadLength(const PacketData& packet, std::size_t payloadStart, std::uint8_t trailingGap) {
    return static_cast<std::uint16_t>(packet.BlockLength() - (payloadStart - torva::frameInfo) - trailingGap);
}

void ReadExtensionAndPayload(PacketData& packet, const ByteReader& block, std::uint64_t packetNumber) {
    switch (packet.Kind()) {
    case kindShortExtension: {
        packet.extension = ReadExtension<torva::shortExtensionWidth>(block, packetNumber);
        const std::size_t start = torva::extension + torva::shortExtensionWidth;
        packet.payload = ReadPayload(block, start, PayloadLength(packet, start, 0), packetNumber);
        break;
    }
    case kindNoPayload:
        packet.extension = std::monostate{};
        break;
    default: {
        packet.extension = ReadExtension<torva::longExtensionWidth>(block, packetNumber);
        const std::size_t start = torva::extension + torva::longExtensionWidth + block.Byte(torva::leadingGap);
        packet.payload =
            ReadPayload(block, start, PayloadLength(packet, start, block.Byte(torva::trailingGap)), packetNumber);
    }
    }
}

std::int64_t CaptureTime(const CapturedFrame& frame) {
    return frame.seconds * 1'000'000'000 + frame.fraction * (frame.nanosecondPrecision ? 1 : 1000);
}


void ReadTorvaBlock(const ByteReader& block, const CapturedFrame& frame, PacketData& packet) {
    packet.captureTime = CaptureTime(frame);
    packet.place = {frame.input, frame.number};
    packet.header = block.Copy<torva::headerWidth>(torva::header);
    packet.frameInfo = block.Copy<torva::frameInfoWidth>(torva::frameInfo);
    ReadExtensionAndPayload(packet, block, frame.number);
}

}  // namespace

PacketDecoder::PacketDecoder(const PacketFilter& filter, std::ostream& messages, const ReassemblyLimits& limits)
    : filter(filter), messages(messages), reassembler(limits) {}

std::optional<PacketData> PacketDecoder::Decode(const CapturedFrame& frame) {
    ++stats.packetsRead;
    reassembler.CountPacket();
    if (frame.capturedLength != frame.wireLength) {
        throw std::runtime_error(
            "raw converter does not handle incomplete captures, all bytes of each packet are needed");
    }
    const ByteReader captured({frame.bytes, frame.capturedLength});
    const NetworkLayer network = WalkLinkLayer(frame.link, captured);
    // A fragment is judged once its datagram is whole; until then it may be of any size.
    if (network.ipv4 && IsFragment(captured, network.offset)) {
        return DecodeFragment(captured.From(network.offset), frame);
    }
    RequireLength(captured.Size(), network.offset + smallestDatagram);
    if (!network.ipv4) {
        messages << "Found non ipv4 packet\n";
        // On Ethernet such a frame is judged by its protocol byte all the same, so that Ethernet captures
        // decode exactly as they always have; on the other link layers it is skipped.
        if (frame.link != LinkLayer::ethernet) {
            ++stats.notIpv4;
            return std::nullopt;
        }
    }
    return DecodeDatagram(captured.From(network.offset), frame);
}

std::optional<PacketData> PacketDecoder::DecodeFragment(const ByteReader& ipv4Packet, const CapturedFrame& frame) {
    const std::uint8_t protocol = ipv4Packet.Byte(ipv4::protocol);
    if (protocol != ipv4::protocolUdp) {
        NoteProtocol(protocol, messages);
        ++stats.notUdp;
        return std::nullopt;
    }
    ++stats.udpFragments;
    const std::optional<std::span<const unsigned char>> datagram = reassembler.Add(ReadFragment(ipv4Packet, frame));
    if (!datagram) {
        return std::nullopt;
    }
    return DecodeDatagram(ByteReader(*datagram), frame);
}

std::optional<PacketData> PacketDecoder::DecodeDatagram(const ByteReader& ipv4Packet, const CapturedFrame& frame) {
    const std::optional<ByteReader> block = UdpPayload(ipv4Packet);
    // Filled in place, with one return, so that the record is not copied on every packet.
    std::optional<PacketData> packet;
    if (block && Selected(*block)) {
        ReadTorvaBlock(*block, frame, packet.emplace());
        ++stats.decoded;
    }
    return packet;
}

std::optional<ByteReader> PacketDecoder::UdpPayload(const ByteReader& ipv4Packet) {
    const std::size_t payloadOffset = HeaderWidth(ipv4Packet) + udp::headerWidth;
    RequireLength(ipv4Packet.Size(), payloadOffset + torva::extension);
    const std::uint8_t protocol = ipv4Packet.Byte(ipv4::protocol);
    if (protocol != ipv4::protocolUdp) {
        NoteProtocol(protocol, messages);
        ++stats.notUdp;
        return std::nullopt;
    }
    return ipv4Packet.From(payloadOffset);
}

bool PacketDecoder::Selected(const ByteReader& block) {
    const auto sampleId = static_cast<std::int32_t>(block.Big32(torva::sampleId));
    if (sampleId < filter.sampleIdStart || sampleId > filter.sampleIdStop) {
        ++stats.outsideSampleIds;
        return false;
    }
    const std::int64_t taiTime = PacketData::TaiTimeOf(block.View(torva::timestamp, torva::timestampWidth).data());
    if (taiTime < filter.timestampStart || taiTime > filter.timestampStop) {
        ++stats.outsideTimestamps;
        return false;
    }
    return true;
}

}  // namespace zorix::extractor
