#include "linkLayer.hpp"

#include <array>

#include <fmt/format.h>
#include <pcap/pcap.h>

namespace zorix::extractor {
namespace {

// Offsets from the first byte of the frame and widths; multi-byte fields are big-endian.
namespace ethernet {
constexpr std::size_t etherType = 12;
constexpr std::size_t headerWidth = 14;
}  // namespace ethernet

namespace linuxCooked {
constexpr std::size_t protocol = 14;  // an EtherType
constexpr std::size_t headerWidth = 16;
}  // namespace linuxCooked

namespace linuxCooked2 {
constexpr std::size_t protocol = 0;  // an EtherType
constexpr std::size_t headerWidth = 20;
}  // namespace linuxCooked2

// A tag sits where the network layer would start: two bytes of tag control, then the EtherType of what
// follows it.
namespace vlan {
constexpr std::size_t innerType = 2;
constexpr std::size_t tagWidth = 4;
constexpr int mostTags = 2;
constexpr std::uint16_t customerTag = 0x8100;  // 802.1Q
constexpr std::uint16_t serviceTag = 0x88A8;   // 802.1ad
}  // namespace vlan

constexpr std::uint16_t etherTypeIpv4 = 0x0800;

struct SupportedLinkType {
    int dataLinkType;
    LinkLayer link;
};

constexpr std::array<SupportedLinkType, 5> supportedLinkTypes{{
    {DLT_EN10MB, LinkLayer::ethernet},
    {DLT_LINUX_SLL, LinkLayer::linuxCooked},
    {DLT_LINUX_SLL2, LinkLayer::linuxCooked2},
    {DLT_RAW, LinkLayer::rawIp},
    {DLT_IPV4, LinkLayer::rawIpv4},
}};

// The link header ends at `headerEnd`; its EtherType field at `etherType` names what follows, possibly a
// tag, which then names what follows it.
NetworkLayer AfterTags(const ByteReader& frame, std::size_t etherType, std::size_t headerEnd) {
    if (frame.Size() < headerEnd) {
        return {headerEnd, false};
    }
    std::uint16_t type = frame.Big16(etherType);
    std::size_t offset = headerEnd;
    for (int tags = 0; tags < vlan::mostTags && (type == vlan::customerTag || type == vlan::serviceTag); ++tags) {
        if (frame.Size() < offset + vlan::tagWidth) {
            return {offset + vlan::tagWidth, false};
        }
        type = frame.Big16(offset + vlan::innerType);
        offset += vlan::tagWidth;
    }
    return {offset, type == etherTypeIpv4};
}

}  // namespace

std::optional<LinkLayer> LinkLayerOf(int dataLinkType) {
    for (const auto& supported : supportedLinkTypes) {
        if (supported.dataLinkType == dataLinkType) {
            return supported.link;
        }
    }
    return std::nullopt;
}

std::string DescribeLinkType(int dataLinkType) {
    const char* name = pcap_datalink_val_to_name(dataLinkType);
    const char* description = pcap_datalink_val_to_description_or_dlt(dataLinkType);
    return name != nullptr ? fmt::format("{} ({})", name, description) : std::string(description);
}

std::string SupportedLinkTypes() {
    std::string list;
    for (const auto& supported : supportedLinkTypes) {
        list += (list.empty() ? "" : ", ") + DescribeLinkType(supported.dataLinkType);
    }
    return list;
}

NetworkLayer WalkLinkLayer(LinkLayer link, const ByteReader& frame) {
    switch (link) {
    case LinkLayer::ethernet:
        return AfterTags(frame, ethernet::etherType, ethernet::headerWidth);
    case LinkLayer::linuxCooked:
        return AfterTags(frame, linuxCooked::protocol, linuxCooked::headerWidth);
    case LinkLayer::linuxCooked2:
        return AfterTags(frame, linuxCooked2::protocol, linuxCooked2::headerWidth);
    case LinkLayer::rawIp:
        return {0, frame.Size() > 0 && (frame.Byte(0) >> 4) == 4};
    case LinkLayer::rawIpv4:
        return {0, true};
    }
    return {0, false};
}

}  // namespace zorix::extractor
