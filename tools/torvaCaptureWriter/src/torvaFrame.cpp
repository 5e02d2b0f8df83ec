/*
 * Builds synthetic network frames byte by byte, from the inside out. The bytes from
 * EncodeTorvaBlock serve as the UDP payload for MakeUdpDatagram, whose datagram goes to
 * Encapsulate either whole or as the pieces from FragmentDatagram. WrapInUdp joins the datagram
 * and Ethernet steps for the plain case, and MakeTcpFrame reuses it with another protocol number.
 * The functions share no state and return new buffers, so equal input gives equal bytes.
 */
#include "torvaFrame.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/endian/conversion.hpp>
#include <pcap/dlt.h>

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

// Only the top three bits of kind count; 0x20 yields neither extension nor payload, even if the
// packet has one. The length field counts from byte 32, not from the end of the 40 header bytes:
// an 8-byte extension, gaps of 2 and 3 and a 10-byte payload make 63 bytes and a length of 31.
Bytes EncodeTorvaBlock(const TorvaPacket& packet) {
    const std::uint8_t kind = packet.kind & 0xE0;
    const std::size_t extensionBytes = kind == 0x20 ? 0 : kind == 0x80 ? 4 : 8;
    const std::size_t gapBytes = extensionBytes == 8 ? packet.leadingGap + packet.trailingGap : 0;
    const std::size_t payloadBytes = kind == 0x20 ? 0 : packet.payload.size();
    Bytes block(40 + extensionBytes + gapBytes + payloadBytes, 0);
    // Keeps the narrowing to 16 bits below lossless. It applies even when blockLengthOverride is
    // set, since the override changes the written field and not the block's size.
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
    // Unlike the other multi-byte fields, status is stored little-endian for both values of
    // littleEndian, which only sets bit 0x08 in byte 32.
    boost::endian::store_little_s32(&block[36], packet.status);

    const std::array<unsigned char, 8> extension{0xE1, 0xE2, packet.leadingGap, packet.trailingGap,
                                                 0xE5, 0xE6, 0xE7,              0xE8};
    std::copy_n(extension.begin(), extensionBytes, block.begin() + 40);
    auto payloadAt = block.begin() + static_cast<std::ptrdiff_t>(40 + extensionBytes);
    // With gaps of 2 and 3 and a 10-byte payload, 0xAA fills bytes 48 to 49, the payload 50 to 59
    // and 0xBB 60 to 62. payloadAt must move past the leading gap first, because the trailing gap
    // and the payload copy are both placed relative to it.
    if (extensionBytes == 8) {
        std::fill_n(payloadAt, packet.leadingGap, 0xAA);
        payloadAt += packet.leadingGap;
        std::fill_n(payloadAt + static_cast<std::ptrdiff_t>(payloadBytes), packet.trailingGap, 0xBB);
    }
    std::copy_n(packet.payload.begin(), payloadBytes, payloadAt);
    return block;
}

Bytes MakeUdpDatagram(const Bytes& udpPayload, const IpFraming& framing) {
    // The word count goes into the low four bits of the first byte, beside version 4, so 5 gives
    // 0x45; a value above 15 would spill into the version.
    if (framing.ipHeaderWords < 5 || framing.ipHeaderWords > 15) {
        throw std::invalid_argument("an IPv4 header has 5 to 15 words");
    }
    const std::size_t ipHeaderBytes = framing.ipHeaderWords * 4u;
    Bytes datagram(ipHeaderBytes + 8, 0);
    unsigned char* ip = datagram.data();
    ip[0] = static_cast<unsigned char>(0x40 | framing.ipHeaderWords);
    // Both length fields stop at 0xFFFF instead of wrapping, while the payload is still appended
    // in full.
    PutBig16(&ip[2], static_cast<std::uint16_t>(std::min<std::size_t>(0xFFFF, ipHeaderBytes + 8 + udpPayload.size())));
    PutBig16(&ip[4], framing.identification);
    ip[8] = 64;
    ip[9] = framing.protocol;
    PutBig32(&ip[12], 0x0A000001);
    PutBig32(&ip[16], 0x0A000002);
    unsigned char* udp = ip + ipHeaderBytes;
    PutBig16(&udp[0], 50000);
    PutBig16(&udp[2], 50001);
    PutBig16(&udp[4], static_cast<std::uint16_t>(std::min<std::size_t>(0xFFFF, 8 + udpPayload.size())));
    // Appending may reallocate the buffer and leave ip and udp dangling, so the headers are
    // written before this.
    datagram.insert(datagram.end(), udpPayload.begin(), udpPayload.end());
    return datagram;
}

Bytes WrapInUdp(const Bytes& udpPayload, const IpFraming& framing) {
    return Encapsulate(MakeUdpDatagram(udpPayload, framing), {.etherType = framing.etherType});
}

Bytes Encapsulate(const Bytes& packet, const LinkFraming& framing) {
    // The EtherType field names the first tag, each tag the next one, the last tag what the frame carries.
    const std::uint16_t typeField = framing.vlanTags.empty() ? framing.etherType : framing.vlanTags.front();
    Bytes frame;
    switch (framing.link) {
    case Link::ethernet:
        frame = EthernetHeader(typeField);
        break;
    case Link::linuxCooked:
        // Sent to us, on a loopback device (ARPHRD 772), with a 6-byte address.
        frame = {0x00, 0x00, 0x03, 0x04, 0x00, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0, 0};
        PutBig16(&frame[14], typeField);
        break;
    case Link::linuxCooked2:
        // Interface 1, ARPHRD 772, sent to us, with a 6-byte address.
        frame = {0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x04,
                 0x00, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
        PutBig16(&frame[0], typeField);
        break;
    // The frame stays empty here, so the result is the packet alone and etherType goes unused.
    case Link::rawIp:
        if (!framing.vlanTags.empty()) {
            throw std::invalid_argument("raw IP frames have no VLAN tags");
        }
        break;
    }
    // Tags 0x88A8 and 0x8100 around 0x0800 put 0x88A8 in the link header, then append VLAN 100
    // with 0x8100 and VLAN 101 with 0x0800.
    for (std::size_t tag = 0; tag < framing.vlanTags.size(); ++tag) {
        const std::uint16_t next = tag + 1 < framing.vlanTags.size() ? framing.vlanTags[tag + 1] : framing.etherType;
        const std::uint16_t vlanId = static_cast<std::uint16_t>(100 + tag);
        frame.insert(frame.end(), {static_cast<unsigned char>(vlanId >> 8), static_cast<unsigned char>(vlanId & 0xFF),
                                   static_cast<unsigned char>(next >> 8), static_cast<unsigned char>(next & 0xFF)});
    }
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

int DataLinkType(Link link) {
    switch (link) {
    case Link::ethernet:
        return DLT_EN10MB;
    case Link::linuxCooked:
        return DLT_LINUX_SLL;
    case Link::linuxCooked2:
        return DLT_LINUX_SLL2;
    case Link::rawIp:
        return DLT_RAW;
    }
    throw std::invalid_argument("no such link layer");
}

// Each fragment repeats the whole IP header, options and identification included, while the UDP
// header travels as data in the first one. An empty datagram throws from at(), and one with
// nothing after its header gives no fragments.
std::vector<Bytes> FragmentDatagram(const Bytes& datagram, std::size_t dataBytes) {
    // The offset field counts units of 8 bytes, and a size of 0 would keep the loop from
    // advancing.
    if (dataBytes == 0 || dataBytes % 8 != 0) {
        throw std::invalid_argument("fragments carry a multiple of 8 data bytes");
    }
    const std::size_t headerBytes = (datagram.at(0) & 0x0F) * 4u;
    std::vector<Bytes> fragments;
    for (std::size_t offset = 0; offset + headerBytes < datagram.size(); offset += dataBytes) {
        const std::size_t data = std::min(dataBytes, datagram.size() - headerBytes - offset);
        const bool more = offset + data + headerBytes < datagram.size();
        Bytes fragment(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(headerBytes));
        const auto from = datagram.begin() + static_cast<std::ptrdiff_t>(headerBytes + offset);
        fragment.insert(fragment.end(), from, from + static_cast<std::ptrdiff_t>(data));
        PutBig16(&fragment[2], static_cast<std::uint16_t>(fragment.size()));
        // With 108 data bytes split by 48, the fields are 0x2000, 0x2006 and 0x000C: 0x2000 marks
        // that more follow, and the rest is the offset divided by 8.
        PutBig16(&fragment[6], static_cast<std::uint16_t>((more ? 0x2000 : 0) | offset / 8));
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

Bytes MakeTcpFrame(std::size_t payloadBytes) {
    // A TCP header is 20 bytes; the UDP framing's 8 header bytes plus 12 of payload stand in for it.
    Bytes segment(12 + payloadBytes, 0x54);
    // The fill byte 0x54 also lands on byte 12 of the TCP header, where its high nibble 5 gives a
    // header of 5 words, or 20 bytes.
    return WrapInUdp(segment, {.protocol = 6});
}

Bytes MakeArpFrame(std::size_t frameBytes) {
    Bytes frame = EthernetHeader(0x0806);
    const Bytes request{0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00,
                        0x00, 0x01, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x0A, 0x00, 0x00, 0x02};
    frame.insert(frame.end(), request.begin(), request.end());
    // The unpadded frame has 14 + 28 = 42 bytes, so 60 adds 18 zeros, and a smaller request never
    // truncates it.
    if (frame.size() < frameBytes) {
        frame.resize(frameBytes, 0);
    }
    return frame;
}

}  // namespace zorix::capture
