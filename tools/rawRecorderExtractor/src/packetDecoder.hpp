// Checks a captured Ethernet frame and decodes the TORVA block it carries.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <stdexcept>

#include "packetData.hpp"

namespace zorix::extractor {

// Which packets reach the camera writer; both ranges include their bounds.
struct PacketFilter {
    std::int32_t sampleIdStart = 0;
    std::int32_t sampleIdStop = std::numeric_limits<std::int32_t>::max();
    std::int64_t timestampStart = 0;
    std::int64_t timestampStop = std::numeric_limits<std::int64_t>::max();
};

// What the capture library says about one record of the capture file.
struct CapturedFrame {
    const unsigned char* bytes = nullptr;
    std::uint32_t capturedLength = 0;
    std::uint32_t wireLength = 0;
    std::int64_t seconds = 0;
    std::int64_t fraction = 0;  // microseconds, or nanoseconds with a nanosecond-precision capture
    bool nanosecondPrecision = false;
    std::uint64_t number = 0;  // position of the record in the file, counted from 1
};

// Returns the decoded packet, or nothing when the packet is skipped (not UDP, or filtered out).
// Notes about unusual packets go to `messages`. Throws std::runtime_error for a packet that cannot be
// decoded; nothing beyond the captured bytes is ever read.
std::optional<PacketData> DecodePacket(const CapturedFrame& frame, const PacketFilter& filter,
                                       std::ostream& messages);

}  // namespace zorix::extractor
