// Feeds a run of arbitrary frames to one TORVA packet decoder, so that every link layer, VLAN tags and the
// joining of IPv4 fragments across frames are reached. The first byte chooses the link layer (in the
// order of zorix::extractor::LinkLayer); each frame follows as a two-byte big-endian length, a byte of
// flags (bit 0: the wire length claims one byte more than was captured; bit 1: nanosecond precision) and
// its bytes.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "packetDecoder.hpp"

namespace {

using namespace zorix::extractor;

constexpr std::size_t linkLayers = 5;
constexpr std::size_t frameHeader = 3;

void Touch(const PacketData& packet) {
    volatile unsigned sum = 0;
    for (const unsigned char byte : packet.payload) {
        sum = sum + byte;
    }
    volatile std::int64_t taiTime = packet.TaiTime();
    volatile std::int64_t captureTime = packet.captureTime;
    (void)taiTime;
    (void)captureTime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const auto link = static_cast<LinkLayer>(data[0] % linkLayers);
    std::ostringstream messages;
    // Small limits, so that expiry and eviction are reached as well.
    PacketDecoder decoder({}, messages, {.pendingBytes = 1 << 18, .pendingPackets = 64});
    std::uint64_t number = 0;
    for (std::size_t at = 1; at + frameHeader <= size;) {
        const std::size_t length = std::min<std::size_t>((data[at] << 8) | data[at + 1], size - at - frameHeader);
        const std::uint8_t flags = data[at + 2];
        // An exactly sized copy, so that a read past the captured bytes is caught.
        const std::vector<unsigned char> frame(data + at + frameHeader, data + at + frameHeader + length);
        at += frameHeader + length;
        const auto captured = static_cast<std::uint32_t>(frame.size());
        const CapturedFrame record{
            .bytes = frame.data(),
            .capturedLength = captured,
            .wireLength = captured + (flags & 1),
            .seconds = static_cast<std::int64_t>(number),
            .fraction = 999'999,
            .nanosecondPrecision = (flags & 2) != 0,
            .number = ++number,
            .link = link,
        };
        try {
            if (const auto packet = decoder.Decode(record)) {
                Touch(*packet);
            }
        } catch (const std::runtime_error&) {
        }
    }
    decoder.Finish();
    for (const auto& drops : decoder.Reassembly().dropped) {
        if (drops.firstFragments.size() > ReassemblyStats::positionsKept ||
            drops.firstFragments.size() > drops.datagrams) {
            __builtin_trap();
        }
    }
    return 0;
}
