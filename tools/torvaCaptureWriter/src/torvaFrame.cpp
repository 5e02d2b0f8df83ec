#include "torvaFrame.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/endian/conversion.hpp>

namespace zorix::capture {
namespace {

void PutBig16(unsigned char* at, std::uint16_t value) { boost::endian::store_big_u16(at, value); }
void PutBig32(unsigned char* at, std::uint32_t value) { boost::endian::store_big_u32(at, value); }

Bytes EthernetHeader(std::uint16_t etherType) {
    Bytes frame{0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0, 0};
    PutBig16(&frame[12], etherType);
    return frame;
}

}  // namespace

Bytes EncodeTorvaBlock(const TorvaPacket& packet) {
    const std::uint8_t kind = packet.kind & 0xE0;
    const std::size_t extensionBytes = kind == 0x20 ? 0 : kind == 0x80 ? 4 : 8;
    const std::size_t gapBytes = extensionBytes == 8 ? packet.leadingGap + packet.trailingGap : 0;
    const std::size_t payloadBytes = kind == 0x20 ? 0 : packet.payload.size();
    Bytes block(40 + extensionBytes + gapBytes + payloadBytes, 0);
    if (block.size() - 32 > 0xFFFF) {
        throw std::invalid_argument("a TORVA block holds at most 65535 bytes after its header");
    }

    PutBig32(&block[0], static_cast<std::uint32_t>(packet.topic));
    PutBig16(&block[4], packet.component);
    PutBig16(&block[6], packet.applicationTag);
    PutBig32(&block[12], packet.sampleId);
    boost::endian::store_big_s64(&block[16], packet.taiTime);
    PutBig16(&block[24], packet.frameId);
    PutBig16(&block[26], packet.frameCount);
    PutBig16(&block[28], packet.blockLengthOverride.value_or(static_cast<std::uint16_t>(block.size() - 32)));
    block[32] = static_cast<unsigned char>(kind | (packet.simulated ? 0x10 : 0) | (packet.littleEndian ? 0x08 : 0));
    boost::endian::store_little_s32(&block[36], packet.status);

    const std::array<unsigned char, 8> extension{0xE1, 0xE2, packet.leadingGap, packet.trailingGap,
                                                 0xE5, 0xE6, 0xE7,              0xE8};
    std::copy_n(extension.begin(), extensionBytes, block.begin() + 40);
    auto payloadAt = block.begin() + static_cast<std::ptrdiff_t>(40 + extensionBytes);
    if (extensionBytes == 8) {
        std::fill_n(payloadAt, packet.leadingGap, 0xAA);
        payloadAt += packet.leadingGap;
        std::fill_n(payloadAt + static_cast<std::ptrdiff_t>(payloadBytes), packet.trailingGap, 0xBB);
    }
    std::copy_n(packet.payload.begin(), payloadBytes, payloadAt);
    return block;
}

Bytes WrapInUdp(const Bytes& udpPayload, const IpFraming& framing) {
    if (framing.ipHeaderWords < 5 || framing.ipHeaderWords > 15) {
        throw std::invalid_argument("an IPv4 header has 5 to 15 words");
    }
    const std::size_t ipHeaderBytes = framing.ipHeaderWords * 4u;
    Bytes frame = EthernetHeader(framing.etherType);
    Bytes ip(ipHeaderBytes, 0);
    ip[0] = static_cast<unsigned char>(0x40 | framing.ipHeaderWords);
    PutBig16(&ip[2], static_cast<std::uint16_t>(std::min<std::size_t>(0xFFFF, ipHeaderBytes + 8 + udpPayload.size())));
    ip[8] = 64;
    ip[9] = framing.protocol;
    PutBig32(&ip[12], 0x0A000001);
    PutBig32(&ip[16], 0x0A000002);
    Bytes udp(8, 0);
    PutBig16(&udp[0], 50000);
    PutBig16(&udp[2], 50001);
    PutBig16(&udp[4], static_cast<std::uint16_t>(std::min<std::size_t>(0xFFFF, 8 + udpPayload.size())));
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), udp.begin(), udp.end());
    frame.insert(frame.end(), udpPayload.begin(), udpPayload.end());
    return frame;
}

Bytes MakeTcpFrame(std::size_t payloadBytes) {
    // A TCP header is 20 bytes; the UDP framing's 8 header bytes plus 12 of payload stand in for it.
    Bytes segment(12 + payloadBytes, 0x54);
    return WrapInUdp(segment, {.protocol = 6});
}

Bytes MakeArpFrame(std::size_t frameBytes) {
    Bytes frame = EthernetHeader(0x0806);
    const Bytes request{0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00,
                        0x00, 0x01, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x0A, 0x00, 0x00, 0x02};
    frame.insert(frame.end(), request.begin(), request.end());
    if (frame.size() < frameBytes) {
        frame.resize(frameBytes, 0);
    }
    return frame;
}

}  // namespace zorix::capture
