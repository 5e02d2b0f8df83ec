#include "packetDecoder.hpp"

#include <ostream>

#include <fmt/format.h>

#include "byteReader.hpp"

namespace zorix::extractor {
namespace {

// The headers in front of the TORVA block, as offsets from each header's first byte and widths.
// Multi-byte fields are big-endian.
namespace ethernet {
constexpr std::size_t etherType = 12;
constexpr std::size_t headerWidth = 14;
constexpr std::uint16_t etherTypeIpv4 = 0x0800;
}  // namespace ethernet

namespace ipv4 {
constexpr std::size_t versionAndHeaderLength = 0;  // the low four bits count the header in 32-bit words
constexpr std::size_t protocol = 9;
constexpr std::size_t smallestHeaderWidth = 20;
constexpr std::uint8_t protocolUdp = 17;
}  // namespace ipv4

namespace udp {
constexpr std::size_t headerWidth = 8;
}  // namespace udp

// The shortest frame that can carry a TORVA block: the shortest IPv4 header, and a block up to its extension.
constexpr std::size_t smallestPacket =
    ethernet::headerWidth + ipv4::smallestHeaderWidth + udp::headerWidth + torva::extension;

void RequireLength(std::size_t length, std::size_t needed) {
    if (length < needed) {
        throw std::runtime_error("packet too small");
    }
}

// Ethernet II: returns the offset of the IPv4 header. A frame of another EtherType is noted and then
// read as IPv4 all the same: its protocol byte decides whether it is used.
std::size_t Ipv4HeaderOffset(const ByteReader& frame, std::ostream& messages) {
    if (frame.Big16(ethernet::etherType) != ethernet::etherTypeIpv4) {
        messages << "Found non ipv4 packet\n";
    }
    return ethernet::headerWidth;
}

// Returns the UDP payload of an IPv4 packet, or nothing (and a note) for another protocol.
std::optional<ByteReader> UdpPayload(const ByteReader& ipv4Packet, std::ostream& messages) {
    const std::size_t headerWidth = (ipv4Packet.Byte(ipv4::versionAndHeaderLength) & 0x0F) * 4u;
    const std::size_t payloadOffset = headerWidth + udp::headerWidth;
    RequireLength(ipv4Packet.Size(), payloadOffset + torva::extension);
    const std::uint8_t protocol = ipv4Packet.Byte(ipv4::protocol);
    if (protocol != ipv4::protocolUdp) {
        messages << "Found ip packet with protocol: " << static_cast<unsigned>(protocol) << '\n';
        return std::nullopt;
    }
    return ipv4Packet.From(payloadOffset);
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

// Whether the filter lets the block through, by its sample id (compared as signed) and TAI timestamp.
bool Selected(const ByteReader& block, const PacketFilter& filter) {
    const auto sampleId = static_cast<std::int32_t>(block.Big32(torva::sampleId));
    if (sampleId < filter.sampleIdStart || sampleId > filter.sampleIdStop) {
        return false;
    }
    const std::int64_t taiTime = PacketData::TaiTimeOf(block.View(torva::timestamp, torva::timestampWidth).data());
    return taiTime >= filter.timestampStart && taiTime <= filter.timestampStop;
}

void ReadTorvaBlock(const ByteReader& block, const CapturedFrame& frame, PacketData& packet) {
    packet.captureTime = CaptureTime(frame);
    packet.header = block.Copy<torva::headerWidth>(torva::header);
    packet.frameInfo = block.Copy<torva::frameInfoWidth>(torva::frameInfo);
    ReadExtensionAndPayload(packet, block, frame.number);
}

}  // namespace

std::optional<PacketData> DecodePacket(const CapturedFrame& frame, const PacketFilter& filter,
                                       std::ostream& messages) {
    if (frame.capturedLength != frame.wireLength) {
        throw std::runtime_error(
            "raw converter does not handle incomplete captures, all bytes of each packet are needed");
    }
    const ByteReader captured({frame.bytes, frame.capturedLength});
    RequireLength(captured.Size(), smallestPacket);
    const ByteReader ipv4Packet = captured.From(Ipv4HeaderOffset(captured, messages));
    const std::optional<ByteReader> block = UdpPayload(ipv4Packet, messages);
    // Filled in place, with one return, so that the record is not copied on every packet.
    std::optional<PacketData> packet;
    if (block && Selected(*block, filter)) {
        ReadTorvaBlock(*block, frame, packet.emplace());
    }
    return packet;
}

}  // namespace zorix::extractor
