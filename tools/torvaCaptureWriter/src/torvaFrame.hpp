// Builds frames that carry TORVA blocks on the link layers a capture may have, their IPv4 fragments, and
// the non-TORVA frames found beside them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorix::capture {

using Bytes = std::vector<unsigned char>;

struct TorvaPacket {
    std::int32_t topic = 1;
    std::uint16_t component = 2;
    std::uint16_t applicationTag = 3;
    std::uint32_t sampleId = 0;
    std::int64_t taiTime = 0;  // nanoseconds TAI
    std::uint16_t frameId = 0;
    std::uint16_t frameCount = 1;
    std::uint8_t kind = 0x00;  // 0x00, 0x20, 0x80 or any other value of the top three bits
    bool simulated = false;
    bool littleEndian = false;
    std::int32_t status = 0;
    std::uint8_t leadingGap = 0;   // kinds with an 8-byte extension only
    std::uint8_t trailingGap = 0;  // likewise
    Bytes payload;
    // Written instead of the consistent value when set, to make blocks whose length lies.
    std::optional<std::uint16_t> blockLengthOverride;
};

// The TORVA block: 40 header bytes, the extension of the kind, the gaps and the payload.
Bytes EncodeTorvaBlock(const TorvaPacket& packet);

struct IpFraming {
    std::uint8_t ipHeaderWords = 5;  // IPv4 header length in 32-bit words (5 to 15)
    std::uint8_t protocol = 17;
    std::uint16_t etherType = 0x0800;
    std::uint16_t identification = 0;
};

// An IPv4 datagram: the header (options zero-filled, addresses 10.0.0.1 to 10.0.0.2), a UDP header and
// the payload.
Bytes MakeUdpDatagram(const Bytes& udpPayload, const IpFraming& framing = {});

// An Ethernet II frame with an IPv4 header and a UDP header around the payload.
Bytes WrapInUdp(const Bytes& udpPayload, const IpFraming& framing = {});

enum class Link {
    ethernet,      // Ethernet II
    linuxCooked,   // Linux cooked capture v1
    linuxCooked2,  // Linux cooked capture v2
    rawIp,         // no link header
};

struct LinkFraming {
    Link link = Link::ethernet;
    std::uint16_t etherType = 0x0800;  // of what the frame carries (raw IP has none)
    // The tag protocol identifiers of the VLAN tags in front of the EtherType, outermost first (0x8100
    // for 802.1Q, 0x88A8 for 802.1ad); Ethernet and Linux cooked captures only.
    std::vector<std::uint16_t> vlanTags{};
};

// The frame of the link layer around a network layer packet.
Bytes Encapsulate(const Bytes& packet, const LinkFraming& framing = {});

// The capture library's link type (a DLT_ value) of captures of that link layer.
int DataLinkType(Link link);

// The IPv4 fragments of a datagram, in order, each carrying `dataBytes` of its data (a multiple of 8) but
// the last, which carries the rest.
std::vector<Bytes> FragmentDatagram(const Bytes& datagram, std::size_t dataBytes);

// A TCP segment of the given payload size, and an ARP request padded to the given frame size.
Bytes MakeTcpFrame(std::size_t payloadBytes);
Bytes MakeArpFrame(std::size_t frameBytes);

}  // namespace zorix::capture
