// The link layers the extractor decodes, and how a frame of each is walked to its IPv4 header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "byteReader.hpp"

namespace zorix::extractor {

enum class LinkLayer : std::uint8_t {
    ethernet,      // Ethernet II, with up to two 802.1Q or 802.1ad tags
    linuxCooked,   // Linux cooked capture v1 (tcpdump -i any)
    linuxCooked2,  // Linux cooked capture v2 (tcpdump -i any since libpcap 1.10)
    rawIp,         // raw IP: IPv4 or IPv6, told apart by the version field
    rawIpv4,       // raw IPv4 only
};

// The link layer of a capture library link type (a DLT_ value), or nothing when the extractor does not
// decode that link type.
std::optional<LinkLayer> LinkLayerOf(int dataLinkType);

// A link type by the capture library's name and description, "EN10MB (Ethernet)", for messages.
std::string DescribeLinkType(int dataLinkType);

// The link types the extractor decodes, described that way and separated by commas.
std::string SupportedLinkTypes();

// Where a frame's network layer starts, and whether it is IPv4.
struct NetworkLayer {
    std::size_t offset = 0;
    bool ipv4 = false;
};

// Walks the link header of `frame` and its VLAN tags. Never reads beyond the frame: a frame too short
// for its link header yields an offset at or beyond its end, which the size checks then refuse.
NetworkLayer WalkLinkLayer(LinkLayer link, const ByteReader& frame);

}  // namespace zorix::extractor
