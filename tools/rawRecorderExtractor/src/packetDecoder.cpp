#include "packetDecoder.hpp"

#include <cstring>
#include <ostream>

#include <fmt/format.h>

namespace zorix::extractor {
namespace {

constexpr std::size_t ethernetHeaderLength = 14;
constexpr std::size_t udpHeaderLength = 8;
constexpr std::size_t torvaHeaderLength = 40;
constexpr std::size_t smallestPacket = ethernetHeaderLength + 20 + udpHeaderLength + torvaHeaderLength;
constexpr unsigned char udpProtocol = 17;

template <std::size_t N>
std::array<unsigned char, N> CopyBytes(const unsigned char* from) {
    std::array<unsigned char, N> to;
    std::memcpy(to.data(), from, N);
    return to;
}

// Hands the payload on as a view, after making sure it lies inside the captured block.
std::span<const unsigned char> PayloadView(const unsigned char* block, std::size_t blockBytes, std::size_t start,
                                           std::uint16_t length, const CapturedFrame& frame) {
    if (start > blockBytes || length > blockBytes - start) {
        throw std::runtime_error(fmt::format(
            "packet {} of the capture is inconsistent: its TORVA payload of {} bytes at block offset {} reaches "
            "beyond the {} bytes of the block that were captured",
            frame.number, length, start, blockBytes));
    }
    return {block + start, length};
}

void RequireExtension(std::size_t extensionEnd, std::size_t blockBytes, const CapturedFrame& frame) {
    if (extensionEnd > blockBytes) {
        throw std::runtime_error(fmt::format(
            "packet {} of the capture is inconsistent: its TORVA extension ends at block offset {}, beyond the {} "
            "bytes of the block that were captured",
            frame.number, extensionEnd, blockBytes));
    }
}

void FillExtensionAndPayload(PacketData& packet, const unsigned char* block, std::size_t blockBytes,
                             const CapturedFrame& frame) {
    const std::uint16_t blockLength = packet.BlockLength();
    switch (packet.Kind()) {
    case kindShortExtension:
        RequireExtension(44, blockBytes, frame);
        packet.extension = CopyBytes<4>(block + 40);
        packet.payload = PayloadView(block, blockBytes, 44, static_cast<std::uint16_t>(blockLength - 12), frame);
        break;
    case kindNoPayload:
        packet.extension = std::monostate{};
        break;
    default: {
        RequireExtension(48, blockBytes, frame);
        const auto extension = CopyBytes<8>(block + 40);
        packet.extension = extension;
        const std::uint8_t leadingGap = extension[2];
        const std::uint8_t trailingGap = extension[3];
        packet.payload = PayloadView(block, blockBytes, 48u + leadingGap,
                                     static_cast<std::uint16_t>(blockLength - 16 - leadingGap - trailingGap), frame);
    }
    }
}

}  // namespace

std::optional<PacketData> DecodePacket(const CapturedFrame& frame, const PacketFilter& filter,
                                       std::ostream& messages) {
    if (frame.capturedLength != frame.wireLength) {
        throw std::runtime_error(
            "raw converter does not handle incomplete captures, all bytes of each packet are needed");
    }
    const std::size_t length = frame.wireLength;
    const unsigned char* bytes = frame.bytes;
    if (length < smallestPacket) {
        throw std::runtime_error("packet too small");
    }
    if (bytes[12] != 0x08 || bytes[13] != 0x00) {
        messages << "Found non ipv4 packet\n";
    }
    const std::size_t ipHeaderLength = (bytes[14] & 0x0F) * 4u;
    if (length < ipHeaderLength + udpHeaderLength + torvaHeaderLength + ethernetHeaderLength) {
        throw std::runtime_error("packet too small");
    }
    if (bytes[23] != udpProtocol) {
        messages << "Found ip packet with protocol: " << static_cast<unsigned>(bytes[23]) << '\n';
        return std::nullopt;
    }

    const std::size_t blockStart = ethernetHeaderLength + ipHeaderLength + udpHeaderLength;
    const unsigned char* block = bytes + blockStart;
    const std::size_t blockBytes = length - blockStart;

    PacketData packet;
    packet.captureTime = frame.seconds * 1'000'000'000 + frame.fraction * (frame.nanosecondPrecision ? 1 : 1000);
    std::memcpy(packet.header.data(), block, packet.header.size());
    const auto sampleId = static_cast<std::int32_t>(packet.SampleId());
    if (sampleId < filter.sampleIdStart || sampleId > filter.sampleIdStop) {
        return std::nullopt;
    }
    const std::int64_t taiTime = packet.TaiTime();
    if (taiTime < filter.timestampStart || taiTime > filter.timestampStop) {
        return std::nullopt;
    }
    std::memcpy(packet.frameInfo.data(), block + 32, packet.frameInfo.size());
    FillExtensionAndPayload(packet, block, blockBytes, frame);
    return packet;
}

}  // namespace zorix::extractor
